#!/usr/bin/env python3
"""Writes the seeds of fuzz_cloud_recv (fuzz/cloud/seeds): real request frames
as the cloud sends them, in the target's input form (topic length, form byte,
topic, payload hex text)."""
import os
import struct
import sys

IMEI = "860123456789012"
here = os.path.dirname(os.path.abspath(__file__))
out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "seeds")


def cmd_frame(msg_id, target, cmd, body):
    return struct.pack("<IIBHH", 1, msg_id, target, cmd, len(body)) + bytes(body)


def ota_frame(msg_id, target, body):
    return struct.pack("<IIBH", 1, msg_id, target, len(body)) + bytes(body)


def seed(name, topic, payload, prefixed=False, form=0):
    """topic: the whole topic, or the part after ".../cmd/request/" when prefixed."""
    tb = topic.encode()
    if len(tb) > 255:
        raise SystemExit(f"{name}: topic too long")
    text = payload.hex().upper().encode() if isinstance(payload, (bytes, bytearray)) else payload.encode()
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes([len(tb), form | (1 if prefixed else 0)]) + tb + text)


os.makedirs(out, exist_ok=True)
dev = f"tl/ebike/devices/{IMEI}"
switch = b"mqtt.example.org:1883,unit-7,pw-Seed"[::-1]
cases = {
    "power_on": (1, [0x01]),
    "power_off": (1, [0x00]),
    "lock": (2, [0x01, 0x00]),
    "unlock": (2, [0x00, 0x00]),
    "light": (3, [0x01, 0x01]),
    "speaker": (4, [0x01, 0x00]),
    "diagnosis": (1001, [0xA1, 0xB2, 0xC3]),
    "report_interval": (1002, [0x3C, 0x00]),
    "tidy_interval": (1003, [0x1E, 0x00]),
    "switch_servers": (1004, list(switch)),
    "switch_port_only": (1004, list(b"h.example:8883"[::-1])),
    "sleep_interval": (1005, [0x14, 0x00]),
    "battery_interval": (1006, [0x58, 0x02]),
}
for i, (name, (cmd, body)) in enumerate(cases.items()):
    seed("cmd_" + name, f"r{i}", cmd_frame(0x12345678 + i, 0x06, cmd, body), prefixed=True)
seed("cmd_full_topic", f"{dev}/cmd/request/abc", cmd_frame(7, 0, 1001, [0x55]))
seed("cmd_lower_hex", "lc", cmd_frame(8, 0, 1001, [0xAB, 0xCD]).hex(), prefixed=True)
seed("cmd_topic_len_zero", "z1", cmd_frame(9, 0, 1002, [0x0A, 0x00]), prefixed=True, form=2)
seed("cmd_no_payload", "np", b"", prefixed=True, form=4)
seed("extra_data", f"{dev}/extra_data/request/e1", cmd_frame(10, 0, 0, []))
seed("battery", f"{dev}/battery/request/b1", cmd_frame(11, 0, 0, []))
seed("battery_in_cmd_topic", f"{dev}/cmd/request/battery7", cmd_frame(12, 0, 1001, [0x01]))
seed("ota", f"{dev}/ota/request/o1", ota_frame(13, 0x01, list(b"http://127.0.0.1/fw.bin")))
print(f"{len(os.listdir(out))} seeds in {out}")
