#!/usr/bin/env python3
"""Independent reader of the service's enciphered log files (python3-cryptography).

    read_zavlog.py --key KEYTEXT FILE [FILE...]
    read_zavlog.py --keys-file INI FILE...         (the key "log_key" of the [keys] group)

Prints one JSON object per file on stdout: {"file": ..., "records": [hex of each line, ...]}
in one JSON list. Exits 1 with a message on stderr when a file is not a clean sequence of
records.

A file is a plain sequence of records, nothing before, between or after them:
    u16 LE plain length | u16 LE cipher length | cipher text
The cipher text is AES-256 (ECB, block by block) of the line zero-filled to whole blocks,
followed by one trailer block whose first four bytes are the little-endian number of bytes to
drop from the end of the deciphered text. The key is the key text's UTF-8 bytes, cut at 32 and
filled up to 32 with '_'.
"""
import argparse
import configparser
import json
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


class BadLog(Exception):
    pass


def form_key(text):
    raw = text.encode("utf-8")[:32]
    return raw + b"_" * (32 - len(raw))


def decipher(key, cipher):
    dec = Cipher(algorithms.AES(key), modes.ECB()).decryptor()
    plain = dec.update(cipher) + dec.finalize()
    (drop,) = struct.unpack("<I", plain[-16:-12])
    if drop > len(plain):
        raise BadLog("drop count %d larger than the record (%d bytes)" % (drop, len(plain)))
    if plain[-12:] != b"\0" * 12:
        raise BadLog("trailer block is not zero after its count (wrong key?)")
    return plain[: len(plain) - drop]


def read_records(data, key):
    records = []
    pos = 0
    while pos < len(data):
        if len(data) - pos < 4:
            raise BadLog("truncated record header at offset %d" % pos)
        plain_len, cipher_len = struct.unpack_from("<HH", data, pos)
        pos += 4
        if cipher_len == 0 or cipher_len % 16:
            raise BadLog("cipher length %d at offset %d is not a positive multiple of 16" % (cipher_len, pos - 4))
        if len(data) - pos < cipher_len:
            raise BadLog("record at offset %d is cut short" % (pos - 4))
        line = decipher(key, data[pos : pos + cipher_len])
        pos += cipher_len
        if len(line) != plain_len:
            raise BadLog("plain length %d but %d bytes deciphered at record %d" % (plain_len, len(line), len(records)))
        if cipher_len != (plain_len + 15) // 16 * 16 + 16:
            raise BadLog("cipher length %d does not fit plain length %d" % (cipher_len, plain_len))
        records.append(line)
    return records


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--key")
    ap.add_argument("--keys-file")
    ap.add_argument("files", nargs="+")
    args = ap.parse_args()
    if args.key is not None:
        key_text = args.key
    elif args.keys_file:
        ini = configparser.ConfigParser(interpolation=None)
        ini.read(args.keys_file, encoding="utf-8")
        key_text = ini["keys"]["log_key"]
    else:
        ap.error("give --key or --keys-file")
    key = form_key(key_text)
    out = []
    for name in args.files:
        with open(name, "rb") as f:
            data = f.read()
        try:
            records = read_records(data, key)
        except BadLog as e:
            sys.stderr.write("%s: %s\n" % (name, e))
            return 1
        out.append({"file": name, "records": [r.hex() for r in records]})
    json.dump(out, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
