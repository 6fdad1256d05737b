#!/usr/bin/python3
"""Writes first-generation firmware big packages for the tests, independently of the service.

Usage: big_package.py --out FILE [--module T:I:KIND:SIZE[:enc]]... [--fault NAME] [--seed N]
                      [--pad N]

Layout (little-endian): a 64-byte fixed block (magic 0x12345678 at 0, header length at 6, the
maker text "ZAV" NUL-terminated at 12, module count at 44), one 52-byte entry per module (module
byte = type | index << 5 at 0, kind at 3, data offset at 8, data size at 12, first digest at 20,
second digest at 36), then the CRC16 of all header bytes before it, low byte first: the reflected
0x1021 polynomial computed bit by bit, seed 0x3692, no final XOR. The module images follow,
in reverse order of their entries and with --pad bytes between them, so that a reader must
honour the offsets.

The second digest is the MD5 of the module's bytes; an ":enc" module gets a different first
digest (the MD5 of its bytes reversed).

Faults (the CRC is recomputed unless the fault is about the CRC or the bytes after it):
  short63       only the first 63 bytes
  magic         magic 0x12345679
  maker4        maker text "ZAVX"
  maker2        maker text "ZA"
  length_plus1  header length one more than 66 + 52 * count
  crc           the stored CRC's low byte flipped
  entry_tamper  one byte of the first entry's size changed after the CRC was written
  header_cut    the package ends inside the module table
  truncated     the package ends one byte before the end of the last image
  offset_wrap   the first module's offset 0xFFFFFFF0 and size 0x20 (their sum wraps 32 bits)

Prints one JSON object: {"size": package bytes, "modules": [{"type", "index", "kind", "offset",
"size", "digest", "encrypted", "sha256"}]} (the "sha256" of each module's bytes).
"""
import argparse
import hashlib
import json
import random
import struct
import sys

MAGIC = 0x12345678
FIXED = 64
ENTRY = 52


def crc16(data, seed=0x3692):
    crc = seed
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return crc & 0xFFFF


def parse_module(text):
    fields = text.split(":")
    if len(fields) not in (4, 5) or (len(fields) == 5 and fields[4] != "enc"):
        raise SystemExit("bad --module " + text)
    return {"type": int(fields[0]), "index": int(fields[1]), "kind": int(fields[2]),
            "size": int(fields[3]), "encrypted": len(fields) == 5}


def build(modules, fault, rng, pad):
    count = len(modules)
    header_length = FIXED + ENTRY * count + 2
    for m in modules:
        m["data"] = rng.randbytes(m["size"])
    # Images in reverse order behind the header, with gaps.
    offset = header_length + pad
    for m in reversed(modules):
        m["offset"] = offset
        offset += m["size"] + pad
    total = offset

    fixed = bytearray(FIXED)
    magic = MAGIC + 1 if fault == "magic" else MAGIC
    struct.pack_into("<I", fixed, 0, magic)
    struct.pack_into("<H", fixed, 4, 0xBEEF)
    length_field = header_length + 1 if fault == "length_plus1" else header_length
    struct.pack_into("<H", fixed, 6, length_field)
    maker = {"maker4": b"ZAVX", "maker2": b"ZA"}.get(fault, b"ZAV")
    fixed[12:12 + len(maker)] = maker
    struct.pack_into("<H", fixed, 44, count)

    entries = bytearray()
    for i, m in enumerate(modules):
        e = bytearray(ENTRY)
        e[0] = (m["type"] & 0x1F) | ((m["index"] & 0x7) << 5)
        e[3] = m["kind"]
        data_offset, data_size = m["offset"], m["size"]
        if fault == "offset_wrap" and i == 0:
            data_offset, data_size = 0xFFFFFFF0, 0x20
        struct.pack_into("<II", e, 8, data_offset, data_size)
        second = hashlib.md5(m["data"]).digest()
        first = hashlib.md5(m["data"][::-1]).digest() if m["encrypted"] else second
        e[20:36] = first
        e[36:52] = second
        m["digest"] = second.hex()
        entries += e

    head = bytes(fixed) + bytes(entries)
    crc = crc16(head)
    if fault == "crc":
        crc ^= 0x00FF
    package = bytearray(head + struct.pack("<H", crc))
    if fault == "entry_tamper":
        package[FIXED + 12] ^= 0x01
    package += bytes(total - len(package))
    for m in modules:
        package[m["offset"]:m["offset"] + m["size"]] = m["data"]

    if fault == "short63":
        package = package[:63]
    elif fault == "header_cut":
        package = package[:FIXED + ENTRY * count // 2]
    elif fault == "truncated":
        end = max(m["offset"] + m["size"] for m in modules)
        package = package[:end - 1]
    return bytes(package)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--module", action="append", default=[])
    ap.add_argument("--fault", default="none")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--pad", type=int, default=7)
    args = ap.parse_args()
    modules = [parse_module(t) for t in args.module]
    package = build(modules, args.fault, random.Random(args.seed), args.pad)
    with open(args.out, "wb") as f:
        f.write(package)
    json.dump({"size": len(package),
               "modules": [{"type": m["type"], "index": m["index"], "kind": m["kind"],
                            "offset": m["offset"], "size": m["size"], "digest": m["digest"],
                            "encrypted": m["encrypted"],
                            "sha256": hashlib.sha256(m["data"]).hexdigest()} for m in modules]},
              sys.stdout)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
