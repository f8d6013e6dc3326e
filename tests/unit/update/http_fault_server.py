#!/usr/bin/env python3
"""Scripted HTTP(S) peer for the download tests, on 127.0.0.1 only.

Usage: http_fault_server.py SCRIPT.json [--cert PEM --key PEM]
       http_fault_server.py --directory DIR [--cert PEM --key PEM]
Prints its port, then answers every connection with the script's steps once
the request has arrived: ["send", "text"], ["sendhex", "hex"], ["body", n]
(n bytes of the repeating pattern i % 251), ["sleep", seconds], ["close"].
With --directory it is python's http.server for DIR instead (under TLS with --cert).
"""
import functools
import http.server
import json
import socket
import ssl
import sys
import threading
import time


def pattern(n):
    return bytes(i % 251 for i in range(n))


def serve(conn, steps):
    try:
        conn.settimeout(3)
        got = b""
        while b"\n\n" not in got and b"\r\n\r\n" not in got:
            chunk = conn.recv(4096)
            if not chunk:
                return
            got += chunk
        for step in steps:
            kind = step[0]
            if kind == "send":
                conn.sendall(step[1].encode())
            elif kind == "sendhex":
                conn.sendall(bytes.fromhex(step[1]))
            elif kind == "body":
                conn.sendall(pattern(step[1]))
            elif kind == "sleep":
                time.sleep(step[1])
            elif kind == "close":
                break
    except (OSError, ssl.SSLError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def main():
    ctx = None
    if "--cert" in sys.argv:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[sys.argv.index("--cert") + 1], sys.argv[sys.argv.index("--key") + 1])
    if sys.argv[1] == "--directory":
        handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[2])
        httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        if ctx:
            httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
        print(httpd.server_address[1], flush=True)
        httpd.serve_forever()
        return
    steps = json.load(open(sys.argv[1]))
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(8)
    print(srv.getsockname()[1], flush=True)
    while True:
        conn, _ = srv.accept()
        if ctx:
            try:
                conn.settimeout(3)
                conn = ctx.wrap_socket(conn, server_side=True)
            except (OSError, ssl.SSLError):
                conn.close()
                continue
        threading.Thread(target=serve, args=(conn, steps), daemon=True).start()


if __name__ == "__main__":
    main()
