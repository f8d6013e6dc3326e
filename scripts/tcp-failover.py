#!/usr/bin/python3
"""A TCP front for a broker cluster on 127.0.0.1: each connection goes to the
first backend that accepts it, in the order given, so clients that know one
address reach another node while their node is down (what a load balancer in
front of a real cluster does). Runs until SIGTERM.

usage: tcp-failover.py LISTEN_PORT BACKEND_PORT [BACKEND_PORT...]
exit: 0 stopped by SIGTERM/SIGINT, 2 bad arguments, 3 the listening port is taken
"""
import asyncio
import signal
import sys


async def pipe(r, w):
    try:
        while True:
            data = await r.read(65536)
            if not data:
                break
            w.write(data)
            await w.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        try:
            w.close()
        except OSError:
            pass


async def main(listen, backends):
    async def serve(cr, cw):
        for port in backends:
            try:
                br, bw = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), 2)
            except (OSError, asyncio.TimeoutError):
                continue
            print("connection to %d" % port, flush=True)
            await asyncio.gather(pipe(cr, bw), pipe(br, cw))
            return
        cw.close()  # no node accepts: the client sees the connection closed

    try:
        server = await asyncio.start_server(serve, "127.0.0.1", listen)
    except OSError as e:
        print("tcp-failover.py: cannot listen on 127.0.0.1:%d: %s" % (listen, e), file=sys.stderr)
        sys.exit(3)
    stop = asyncio.Event()
    for s in (signal.SIGTERM, signal.SIGINT):
        asyncio.get_running_loop().add_signal_handler(s, stop.set)
    print("listening on 127.0.0.1:%d -> %s" % (listen, ",".join(map(str, backends))), flush=True)
    async with server:
        await stop.wait()


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        sys.exit(0)
    try:
        ports = [int(x) for x in sys.argv[1:]]
        if len(ports) < 2 or not all(0 < p < 65536 for p in ports):
            raise ValueError
    except ValueError:
        print("tcp-failover.py: wants LISTEN_PORT BACKEND_PORT [BACKEND_PORT...], ports 1-65535", file=sys.stderr)
        sys.exit(2)
    asyncio.run(main(ports[0], ports[1:]))
