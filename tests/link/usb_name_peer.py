#!/usr/bin/env python3
"""Device file names of USB devices, computed independently of the service: SHA-1 of the
indented JSON text of {"bcdDevice", "pid", "vid"} (sorted keys, four-blank indent, a line feed
after the closing brace). Arguments: vid:pid:bcd triples in decimal; one name per line."""
import hashlib
import json
import sys

for triple in sys.argv[1:]:
    vid, pid, bcd = (int(x) for x in triple.split(":"))
    text = json.dumps({"vid": vid, "pid": pid, "bcdDevice": bcd}, indent=4, sort_keys=True) + "\n"
    print("USB_" + hashlib.sha1(text.encode("ascii")).hexdigest())
