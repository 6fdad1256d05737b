#!/usr/bin/env python3
"""HMAC reference: reads lines "<sha1|sha256> <key hex> <message hex>" from stdin and writes the
HMAC of each as lower-case hexadecimal, one line per input line."""
import hashlib
import hmac
import sys

for line in sys.stdin:
    line = line.strip()
    if not line:
        continue
    algorithm, key_hex, message_hex = (line.split(" ") + ["", ""])[:3]
    digest = getattr(hashlib, algorithm)
    print(hmac.new(bytes.fromhex(key_hex), bytes.fromhex(message_hex), digest).hexdigest())
