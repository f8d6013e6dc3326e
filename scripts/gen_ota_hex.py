#!/usr/bin/env python3
"""Intel HEX firmware files for the peripheral updates, and the flat images
(with the CRC-32/MPEG-2 where the unit's loader places it) they must flash to.

  scripts/gen_ota_hex.py OUT_DIR [--seed N]

Writes GD32.hex, DC35_CAN.hex, CW40.hex (byte addresses) and C20.hex (16-bit
word addresses, each word's first byte high), each with some blank blocks,
and TARGET.image: the image in HEX file order, CRC included.
"""
import random
import sys

# name: (first address, image units, block units, word addressed, CRC offset in bytes)
TARGETS = {
    "GD32": (0x08004000, 114688, 0x400, False, 114684),
    "DC35_CAN": (0x08004000, 245760, 0x800, False, 245756),
    "CW40": (0x08005000, 225280, 0x800, False, 225276),
    "C20": (0x3E8000, 57344, 0x400, True, 114684),
}


def crc32_mpeg2(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) if crc & 0x80000000 else (crc << 1)
            crc &= 0xFFFFFFFF
    return crc


def record(rtype, addr, data):
    body = bytes([len(data), (addr >> 8) & 0xFF, addr & 0xFF, rtype]) + bytes(data)
    return ":" + body.hex().upper() + "%02X" % ((-sum(body)) & 0xFF) + "\n"


def generate(name, rng):
    base, units, block, words, crc_at = TARGETS[name]
    nbytes = units * 2 if words else units
    bpb = block * 2 if words else block  # bytes per block
    image = bytearray(b"\xff" * nbytes)
    # Application data over the first 60 % of the image, every fifth block left blank.
    for blk in range(int(crc_at * 0.6) // bpb):
        if blk % 5 == 3:
            continue
        image[blk * bpb:(blk + 1) * bpb] = bytes(rng.getrandbits(8) for _ in range(bpb))
    crc = crc32_mpeg2(image[:crc_at])
    if words:  # word 57342 = low 16 bits, word 57343 = high 16 bits, high byte first
        image[crc_at:crc_at + 4] = bytes([(crc >> 8) & 0xFF, crc & 0xFF, crc >> 24, (crc >> 16) & 0xFF])
    else:
        image[crc_at:crc_at + 4] = crc.to_bytes(4, "little")
    # The file carries the data without the CRC (the loader computes it).
    lines, upper = [], -1
    step = 16
    for off in range(0, crc_at, step):
        chunk = image[off:min(off + step, crc_at)]
        if chunk == b"\xff" * len(chunk):
            continue
        addr = base + (off // 2 if words else off)
        if addr >> 16 != upper:
            upper = addr >> 16
            lines.append(record(4, 0, [upper >> 8, upper & 0xFF]))
        lines.append(record(0, addr & 0xFFFF, chunk))
    lines.append(":00000001FF\n")
    return "".join(lines), bytes(image)


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    out = sys.argv[1]
    seed = int(sys.argv[sys.argv.index("--seed") + 1]) if "--seed" in sys.argv else 1
    rng = random.Random(seed)
    for name in TARGETS:
        text, image = generate(name, rng)
        with open(f"{out}/{name}.hex", "w") as f:
            f.write(text)
        with open(f"{out}/{name}.image", "wb") as f:
            f.write(image)
    return 0


if __name__ == "__main__":
    sys.exit(main())
