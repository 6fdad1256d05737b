#!/usr/bin/env python3
"""Writes a firmware package the way a user would get one: a zip archive made by Python's zipfile.

  make_package.py --out FILE [--file NAME=PATH ...] [--text NAME=TEXT ...]
                  [--link NAME=TARGET ...] [--many COUNT]

--link writes a symbolic-link entry (Unix mode bits) pointing at TARGET; --many adds COUNT empty
entries "e<i>.txt".

Entry names are written exactly as given, so a test can put hostile names ("../x", "/abs",
"a/../../x") into the archive beside the real files.
"""
import argparse
import stat
import zipfile


def entry(name, compress_type=zipfile.ZIP_DEFLATED):
    info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
    info.compress_type = compress_type
    # ZipInfo cleans nothing but the separator; keep the name as the test wrote it.
    info.filename = name
    return info


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--file", action="append", default=[])
    parser.add_argument("--text", action="append", default=[])
    parser.add_argument("--link", action="append", default=[])
    parser.add_argument("--many", type=int, default=0)
    a = parser.parse_args()
    with zipfile.ZipFile(a.out, "w") as z:
        for item in a.file:
            name, path = item.split("=", 1)
            with open(path, "rb") as f:
                z.writestr(entry(name), f.read())
        for item in a.text:
            name, text = item.split("=", 1)
            z.writestr(entry(name), text.encode("utf-8"))
        for item in a.link:
            name, target = item.split("=", 1)
            info = entry(name)
            info.create_system = 3
            info.external_attr = (stat.S_IFLNK | 0o777) << 16
            z.writestr(info, target.encode("utf-8"))
        for i in range(a.many):
            # Stored: a deflate state per empty entry made ten thousand of them take seconds.
            z.writestr(entry("e%d.txt" % i, zipfile.ZIP_STORED), b"")


if __name__ == "__main__":
    main()
