"""Packs general-command reply records with Python's struct module, an encoder independent of
ours, from a JSON list of cases on stdin; prints one hex line per case."""
import json
import struct
import sys

LAYOUTS = {
    # name: (struct format, field order)
    "version_info": "<B16sIII",
    "version_info2": "<47sI9s",
    "upgrade_mode": "<BB",
    "status": "<BB3s",
    "file_transfer": "<HHB",
    "cfg_ack2": "<II",
    "pack_version": "<8sI4s",
    "log_export": "<B32s",
    "log_export_common": "<4s128s",
    "reboot_notification": "<HB",
}


def field(value):
    if isinstance(value, str):
        return bytes.fromhex(value)
    return value


def main():
    cases = json.load(sys.stdin)
    for case in cases:
        data = struct.pack(LAYOUTS[case["layout"]], *[field(v) for v in case["fields"]])
        data += bytes.fromhex(case.get("tail", ""))
        print(data.hex())


if __name__ == "__main__":
    main()
