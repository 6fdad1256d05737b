#!/usr/bin/env python3
"""CRC oracle built on crcmod (python3-crcmod), independent of both our C++ and our Python codec.

Reads one hexadecimal byte string per line on stdin and writes, per line, the CRC8 (reflected
0x31, initial 0x77), the CRC16 (reflected 0x1021, initial 0x3692) and the CRC-32 of zlib, as
three decimal numbers.
"""
import sys

import crcmod
import crcmod.predefined

crc8 = crcmod.mkCrcFun(0x131, initCrc=0x77, rev=True, xorOut=0)
crc16 = crcmod.mkCrcFun(0x11021, initCrc=0x3692, rev=True, xorOut=0)
crc32 = crcmod.predefined.mkPredefinedCrcFun("crc-32")

for line in sys.stdin:
    data = bytes.fromhex(line.strip())
    print(crc8(data), crc16(data), crc32(data))
