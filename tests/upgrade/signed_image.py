#!/usr/bin/env python3
"""Independent writer of signed firmware containers ("IM*H") and pack configurations for the
tests. The layout is written from the format description, not from our C++ code; signatures
come from the openssl command line.

  build   --key PEM --out FILE [--auth ID] [--name TEXT] --chunk FILE [--chunk FILE ...]
          [--header-size N] [--sig-size N] [--sig-block N] [--payload-size N] [--total N] [--chunk-count N]
          [--first-chunk-size N] [--header-pad N] [--magic HEX]
  config  --spec JSON --out FILE          (pack configuration XML)
  sign-digest --key PEM --digest HEX --variant pkcs1|no-null|raw --out FILE
  key-record --pub DER --out FILE        (the 524-byte stored key record)
"""
import argparse
import hashlib
import json
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET

MAGIC = 0x482A4D49
FIXED = 192
ENTRY = 32
SIG = 256
SHA256_INFO = bytes.fromhex("3031300d060960864801650304020105000420")
SHA256_INFO_NO_NULL = bytes.fromhex("302f300b0609608648016503040201" "0420")


def openssl(args, data):
    return subprocess.run(["openssl"] + args, input=data, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, check=True).stdout


def build(a):
    chunks = []
    for path in a.chunk:
        with open(path, "rb") as f:
            chunks.append(f.read())
    payload = b"".join(chunks)
    count = len(chunks) if a.chunk_count is None else a.chunk_count
    natural = FIXED + ENTRY * len(chunks) + a.header_pad
    header_size = natural if a.header_size is None else a.header_size
    sig_size = SIG if a.sig_size is None else a.sig_size
    payload_size = len(payload) if a.payload_size is None else a.payload_size
    # The signature block is as long as its field says, unless the field is made to lie.
    block_size = a.sig_block if a.sig_block is not None else (sig_size if sig_size < 65536 else SIG)
    total = header_size + block_size + len(payload) if a.total is None else a.total

    header = bytearray(max(natural, header_size))
    struct.pack_into("<I", header, 0, int(a.magic, 16))
    struct.pack_into("<I", header, 8, total)
    struct.pack_into("<I", header, 16, header_size)
    struct.pack_into("<I", header, 20, sig_size & 0xFFFFFFFF)
    struct.pack_into("<I", header, 24, payload_size & 0xFFFFFFFF)
    header[40:44] = a.auth.encode("ascii")
    name = a.name.encode("ascii")[:91]
    header[64:64 + len(name)] = name
    struct.pack_into("<i", header, 156, count)
    header[160:192] = hashlib.sha256(payload).digest()
    offset = 0
    for i, c in enumerate(chunks):
        size = len(c)
        if i == 0 and a.first_chunk_size is not None:
            size = a.first_chunk_size
        struct.pack_into("<III", header, FIXED + ENTRY * i, 0x100 + i, offset, size)
        offset += len(c)
    signed = bytes(header[:header_size])
    signature = openssl(["dgst", "-sha256", "-sign", a.key], signed)
    assert len(signature) == SIG
    block = (signature + bytes(max(0, block_size - SIG)))[:block_size]
    with open(a.out, "wb") as f:
        f.write(signed + block + payload)


def config(a):
    spec = json.loads(a.spec)
    # The reader finds the release element by position: three levels below the root.
    root = ET.Element("pack")
    device = ET.SubElement(root, "device", {"id": "test"})
    firmware = ET.SubElement(device, "firmware")
    release = ET.SubElement(firmware, "release", spec.get("release", {}))
    for m in spec.get("modules", []):
        e = ET.SubElement(release, "module", m.get("attrs", {}))
        e.text = m.get("text", "")
    data = ET.tostring(root, encoding="utf-8", xml_declaration=True)
    with open(a.out, "wb") as f:
        f.write(data)


def sign_digest(a):
    digest = bytes.fromhex(a.digest)
    if a.variant == "pkcs1":
        # openssl's own DigestInfo encoding
        sig = openssl(["pkeyutl", "-sign", "-inkey", a.key, "-pkeyopt", "digest:sha256"], digest)
    elif a.variant == "raw":
        # type 1 padding around the bare digest, no DigestInfo
        sig = openssl(["pkeyutl", "-sign", "-inkey", a.key], digest)
    else:
        info = SHA256_INFO_NO_NULL + digest
        block = b"\x00\x01" + b"\xff" * (SIG - 3 - len(info)) + b"\x00" + info
        # openssl signs no hand-made block, so the private operation is done here
        from cryptography.hazmat.primitives.serialization import load_pem_private_key
        with open(a.key, "rb") as f:
            key = load_pem_private_key(f.read(), password=None)
        n = key.public_key().public_numbers().n
        d = key.private_numbers().d
        sig = pow(int.from_bytes(block, "big"), d, n).to_bytes(SIG, "big")
    with open(a.out, "wb") as f:
        f.write(sig)


def key_record(a):
    with open(a.pub, "rb") as f:
        der = f.read()
    text = openssl(["rsa", "-pubin", "-inform", "DER", "-noout", "-modulus"], der).decode()
    n = int(text.strip().split("=", 1)[1], 16)
    text = openssl(["rsa", "-pubin", "-inform", "DER", "-noout", "-text"], der).decode()
    e = int(text.split("Exponent:")[1].split()[0])
    n0inv = (-pow(n, -1, 1 << 32)) % (1 << 32)
    rr = pow(2, 4096, n)
    record = struct.pack("<iI", 64, n0inv) + n.to_bytes(256, "little") + rr.to_bytes(256, "little")
    record += struct.pack("<i", e)
    with open(a.out, "wb") as f:
        f.write(record)


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    b = sub.add_parser("build")
    b.add_argument("--key", required=True)
    b.add_argument("--out", required=True)
    b.add_argument("--auth", default="PRAK")
    b.add_argument("--name", default="")
    b.add_argument("--chunk", action="append", default=[])
    b.add_argument("--header-size", type=int)
    b.add_argument("--header-pad", type=int, default=0)
    b.add_argument("--sig-size", type=int)
    b.add_argument("--sig-block", type=int)
    b.add_argument("--payload-size", type=int)
    b.add_argument("--total", type=int)
    b.add_argument("--chunk-count", type=int)
    b.add_argument("--first-chunk-size", type=int)
    b.add_argument("--magic", default="482A4D49")
    c = sub.add_parser("config")
    c.add_argument("--spec", required=True)
    c.add_argument("--out", required=True)
    s = sub.add_parser("sign-digest")
    s.add_argument("--key", required=True)
    s.add_argument("--digest", required=True)
    s.add_argument("--variant", choices=["pkcs1", "no-null", "raw"], required=True)
    s.add_argument("--out", required=True)
    k = sub.add_parser("key-record")
    k.add_argument("--pub", required=True)
    k.add_argument("--out", required=True)
    a = p.parse_args()
    {"build": build, "config": config, "sign-digest": sign_digest, "key-record": key_record}[a.cmd](a)
    return 0


if __name__ == "__main__":
    sys.exit(main())
