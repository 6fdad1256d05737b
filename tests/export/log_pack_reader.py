#!/usr/bin/python3
"""Reads a compressed log export (".DAT") with independent tools and prints JSON.

Usage: log_pack_reader.py DAT KEYTEXT [OUT]

The file is inflated with Python's zlib and cut into its records (283-byte headers). Every text
entry (mark 0xA4, its data led by the marker 2d21eada) is checked with md5sum over its bytes against the header's digest, and its text
is deciphered with `openssl enc -d -aes-256-ecb -nopad` under the key text padded with "_" to 32
bytes; the text is what precedes the zero padding of the last data block.

Output: {"records": [{"mark", "name", "length", "md5", "digest_ok", "text"?, "file"?}], "inflated_md5"};
with OUT, each record's data is also written to OUT/<n> (n its position from 0), named by "file".
"""
import hashlib
import json
import os
import struct
import subprocess
import sys
import tempfile
import zlib


TEXT_MARKER = bytes.fromhex("2d21eada")


def main():
    dat, key = sys.argv[1], sys.argv[2].encode()
    out_dir = sys.argv[3] if len(sys.argv) > 3 else None
    blob = zlib.decompress(open(dat, "rb").read())
    keyhex = (key[:32] + b"_" * (32 - len(key[:32]))).hex()
    out, pos = [], 0
    with tempfile.TemporaryDirectory() as work:
        while pos < len(blob):
            mark, length = struct.unpack_from("<BI", blob, pos)
            name = blob[pos + 7:pos + 267].split(b"\0", 1)[0].decode("utf-8")
            digest = blob[pos + 267:pos + 283].hex()
            data = blob[pos + 283:pos + 283 + length]
            record = {"mark": mark, "name": name, "length": length, "md5": hashlib.md5(data).hexdigest()}
            # Text entries carry the mark 0xA4 and the marker 2d21eada before whole cipher blocks; a
            # pack whose own mark is 0xA4 holds the device's files under that mark as well.
            if mark == 0xA4 and data[:4] == TEXT_MARKER and (len(data) - 4) % 16 == 0:
                path = os.path.join(work, "entry")
                with open(path, "wb") as f:
                    f.write(data)
                summed = subprocess.run(["md5sum", path], capture_output=True, check=True).stdout.split()[0].decode()
                record["digest_ok"] = summed == digest
                cipher = os.path.join(work, "cipher")
                with open(cipher, "wb") as f:
                    f.write(data[4:])
                plain = subprocess.run(["openssl", "enc", "-d", "-aes-256-ecb", "-nopad", "-K", keyhex, "-in", cipher],
                                       capture_output=True, check=True).stdout
                # The last block holds the tail's length; the text is before the zero fill.
                tail = plain[-16]
                keep = (tail & 0x0F)
                body = plain[:-16]
                if keep:
                    body = body[:len(body) - keep]
                record["marker"] = data[:4].hex()
                record["text"] = body.decode("utf-8", "replace")
            else:
                record["digest_ok"] = hashlib.md5(data).hexdigest() == digest
            if out_dir is not None:
                record["file"] = os.path.join(out_dir, str(len(out)))
                with open(record["file"], "wb") as f:
                    f.write(data)
            out.append(record)
            pos += 283 + length
    print(json.dumps({"records": out, "inflated_md5": hashlib.md5(blob).hexdigest()}))


if __name__ == "__main__":
    main()
