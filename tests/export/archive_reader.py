#!/usr/bin/python3
"""Reads what the export code writes with Python's own readers and prints JSON.

  archive_reader.py tar FILE      members of a tar archive: name, size, mode, type, uname/gname,
                                  mtime and the hex MD5 of the contents (tarfile checks the
                                  header checksums as it reads)
  archive_reader.py inflate FILE  the zlib stream in FILE: {"size": n, "md5": hex}
  archive_reader.py inflate-pack FILE [OUT]  the records of the export pack compressed in FILE;
                                  with OUT, each record's data is also written to OUT/<n> (n its
                                  position from 0) and named by the record's "file"
  archive_reader.py pack FILE     the records of an export pack: mark, length, header check (and
                                  whether it matches CRC-16 over the first five bytes), name,
                                  digest and whether it matches the data
  archive_reader.py zip OUT SPEC  writes a zip archive OUT from SPEC (JSON list of
                                  {"name", "data" (text), "dir": bool, "attr": int,
                                  "claim": decimal text}); "claim" is the uncompressed size the
                                  central directory states in place of the true one (a hostile
                                  archive)
"""
import hashlib
import json
import os
import struct
import sys
import tarfile
import zipfile
import zlib

import crcmod


def read_tar(path):
    members = []
    with tarfile.open(path, "r:") as archive:
        for m in archive.getmembers():
            data = archive.extractfile(m).read() if m.isfile() else b""
            members.append({"name": m.name, "size": m.size, "mode": m.mode, "type": m.type.decode(),
                            "uname": m.uname, "gname": m.gname, "mtime": m.mtime,
                            "md5": hashlib.md5(data).hexdigest()})
    return members


def read_pack(path, out_dir=None):
    # The CRC-16 of the device link: reflected 0x1021, initial 0x3692.
    crc16 = crcmod.mkCrcFun(0x11021, initCrc=0x3692, rev=True, xorOut=0)
    blob = open(path, "rb").read()
    out, pos = [], 0
    while pos < len(blob):
        if len(blob) - pos < 283:
            out.append({"error": "short header at %d" % pos})
            break
        mark, length, check = struct.unpack_from("<BIH", blob, pos)
        name = blob[pos + 7:pos + 267].split(b"\0", 1)[0].decode("utf-8")
        digest = blob[pos + 267:pos + 283]
        data = blob[pos + 283:pos + 283 + length]
        out.append({"mark": mark, "length": length, "check": check,
                    "check_ok": crc16(blob[pos:pos + 5]) == check, "name": name,
                    "name_field_zero": blob[pos + 7 + len(name.encode()):pos + 267] == b"\0" * (260 - len(name.encode())),
                    "digest_ok": hashlib.md5(data).digest() == digest and len(data) == length,
                    "md5": hashlib.md5(data).hexdigest()})
        if out_dir is not None:
            out[-1]["file"] = os.path.join(out_dir, str(len(out) - 1))
            with open(out[-1]["file"], "wb") as f:
                f.write(data)
        pos += 283 + length
    return out


class Unseekable:
    def __init__(self, out):
        self.out = out

    def write(self, data):
        return self.out.write(data)

    def flush(self):
        self.out.flush()


def main():
    kind, path = sys.argv[1], sys.argv[2]
    if kind == "tar":
        print(json.dumps(read_tar(path)))
    elif kind == "inflate":
        data = zlib.decompress(open(path, "rb").read())
        print(json.dumps({"size": len(data), "md5": hashlib.md5(data).hexdigest()}))
    elif kind == "pack":
        print(json.dumps(read_pack(path)))
    elif kind == "inflate-pack":
        import tempfile
        with tempfile.NamedTemporaryFile() as tmp:
            tmp.write(zlib.decompress(open(path, "rb").read()))
            tmp.flush()
            print(json.dumps(read_pack(tmp.name, sys.argv[3] if len(sys.argv) > 3 else None)))
    elif kind == "zip":
        spec = json.loads(sys.argv[3])
        claims = any("claim" in entry for entry in spec)
        with open(path, "wb") as out:
            # A stream that cannot seek makes zipfile put zeros in the local headers and the true
            # sizes in data descriptors after the data, so that the central directory alone states
            # the sizes: there a claim replaces the true size when the archive is closed.
            sink = Unseekable(out) if claims else out
            with zipfile.ZipFile(sink, "w") as archive:
                for entry in spec:
                    info = zipfile.ZipInfo(entry["name"])
                    if "attr" in entry:
                        info.external_attr = entry["attr"]
                    archive.writestr(info, entry.get("data", "").encode())
                    if "claim" in entry:
                        archive.getinfo(entry["name"]).file_size = int(entry["claim"])
        if claims:
            with zipfile.ZipFile(path) as check:
                stated = [i.file_size for i in check.infolist()]
            want = [int(e.get("claim", len(e.get("data", "").encode()))) for e in spec]
            if stated != want:
                sys.exit("the central directory states %r, not %r" % (stated, want))
    else:
        sys.exit("unknown kind")


if __name__ == "__main__":
    main()
