#!/usr/bin/env python3
"""Independent peer of the AesContext buffer format, built on python3-cryptography.

    aes_context_peer.py encrypt KEYHEX   < plain  > cipher
    aes_context_peer.py decrypt KEYHEX   < cipher > plain
    aes_context_peer.py textkey TEXT                 (prints the 32-byte key formed from TEXT, hex)
    aes_context_peer.py encrypt-many KEYHEX < JSON list of hex plains > JSON list of hex ciphers

Format: each 16-byte block enciphered on its own (AES-ECB); a partial last block is zero-filled;
then a trailer block whose first four bytes are the little-endian count of bytes to drop from
the end of the deciphered output (16, or 16 + the zero fill).
"""
import json
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def ecb(key, data, decrypt=False):
    c = Cipher(algorithms.AES(key), modes.ECB())
    op = c.decryptor() if decrypt else c.encryptor()
    return op.update(data) + op.finalize()


def encrypt(key, plain):
    rest = len(plain) % 16
    body = plain + b"\0" * ((16 - rest) % 16)
    drop = 16 if rest == 0 else 16 + (16 - rest)
    trailer = struct.pack("<I", drop) + b"\0" * 12
    return ecb(key, body + trailer)


def decrypt(key, cipher):
    if not cipher or len(cipher) % 16:
        raise SystemExit("cipher length %d is not a positive multiple of 16" % len(cipher))
    plain = ecb(key, cipher, decrypt=True)
    (drop,) = struct.unpack("<I", plain[-16:-12])
    if drop > len(plain):
        return b""
    return plain[: len(plain) - drop]


def text_key(text):
    raw = text.encode("utf-8")[:32]
    return raw + b"_" * (32 - len(raw))


def main():
    cmd = sys.argv[1]
    if cmd == "textkey":
        sys.stdout.write(text_key(sys.argv[2]).hex())
        return
    key = bytes.fromhex(sys.argv[2])
    if cmd == "encrypt-many":
        plains = json.load(sys.stdin)
        json.dump([encrypt(key, bytes.fromhex(p)).hex() for p in plains], sys.stdout)
        return
    data = sys.stdin.buffer.read()
    out = encrypt(key, data) if cmd == "encrypt" else decrypt(key, data)
    sys.stdout.buffer.write(out)


if __name__ == "__main__":
    main()
