#!/usr/bin/python3
"""Reads (or writes) the upload records file as an independent reader: Qt 5.14 QDataStream,
big-endian, nine fields per record, the progress before the state.

read_records.py read FILE           prints a JSON list of the records
read_records.py write FILE < JSON   writes the records of the JSON list (a "truncate" key on
                                    the last record cuts that many bytes off the end)
"""
import json
import struct
import sys

FIELDS = ["upload_time", "case_id", "user_account", "file_path", "file_name", "file_size",
          "upload_message", "upload_progress", "upload_state"]


def read_string(data, pos):
    (n,) = struct.unpack_from(">I", data, pos)
    pos += 4
    if n == 0xFFFFFFFF:
        return None, pos
    return data[pos:pos + n].decode("utf-16-be"), pos + n


def write_string(text):
    if text is None:
        return struct.pack(">I", 0xFFFFFFFF)
    raw = text.encode("utf-16-be")
    return struct.pack(">I", len(raw)) + raw


def main():
    mode, path = sys.argv[1], sys.argv[2]
    if mode == "read":
        data = open(path, "rb").read()
        pos, out = 0, []
        while pos < len(data):
            rec = {}
            (rec["upload_time"],) = struct.unpack_from(">q", data, pos)
            pos += 8
            for name in ("case_id", "user_account", "file_path", "file_name"):
                rec[name], pos = read_string(data, pos)
            (rec["file_size"],) = struct.unpack_from(">q", data, pos)
            pos += 8
            rec["upload_message"], pos = read_string(data, pos)
            rec["upload_progress"], rec["upload_state"] = struct.unpack_from(">ii", data, pos)
            pos += 8
            out.append(rec)
        print(json.dumps(out))
    else:
        blob = b""
        cut = 0
        for rec in json.load(sys.stdin):
            blob += struct.pack(">q", rec["upload_time"])
            for name in ("case_id", "user_account", "file_path", "file_name"):
                blob += write_string(rec[name])
            blob += struct.pack(">q", rec["file_size"])
            blob += write_string(rec["upload_message"])
            blob += struct.pack(">ii", rec["upload_progress"], rec["upload_state"])
            cut = rec.get("truncate", 0)
        open(path, "wb").write(blob[:len(blob) - cut] if cut else blob)


if __name__ == "__main__":
    main()
