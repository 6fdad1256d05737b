#!/usr/bin/env python3
"""Writes a module firmware image the way the firmware packer does, independently of the service.

    module_image.py OUT PAYLOAD_FILE [--encrypt N] [--firm-type N] [--md5 HEX] [--bad-crc]
                                     [--marker HEX8]

The image is a 41-byte package header, the payload and a 16-byte trailer. Header: byte 0 a
version (1), bytes 1-4 the marker (u32 0x01000001, little-endian), byte 9 the encryption type,
byte 14 the firmware type, bytes 23-38 the MD5 of the payload (or --md5), bytes 39-40 the CRC16
(link CRC, seed 0x3692) of bytes 0-38, little-endian. --bad-crc flips the stored CRC.
"""

import argparse
import hashlib
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "devsim"))
import zavframes  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("payload")
    ap.add_argument("--encrypt", type=int, default=0)
    ap.add_argument("--firm-type", type=int, default=0)
    ap.add_argument("--md5", default="")
    ap.add_argument("--bad-crc", action="store_true")
    ap.add_argument("--marker", default="01000001")
    a = ap.parse_args()

    with open(a.payload, "rb") as f:
        payload = f.read()
    header = bytearray(41)
    header[0] = 1
    header[1:5] = struct.pack("<I", int(a.marker, 16))
    header[9] = a.encrypt & 0xFF
    header[14] = a.firm_type & 0xFF
    header[23:39] = bytes.fromhex(a.md5) if a.md5 else hashlib.md5(payload).digest()
    crc = zavframes.crc16(header[:39])
    if a.bad_crc:
        crc ^= 0x0101
    header[39:41] = struct.pack("<H", crc)
    trailer = bytes(range(0xE0, 0xF0))
    with open(a.out, "wb") as f:
        f.write(bytes(header) + payload + trailer)


if __name__ == "__main__":
    main()
