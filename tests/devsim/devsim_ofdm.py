"""Image link's command set (command set 0x09), for devsim.py --handlers ofdm.

Each image-link endpoint ((9, 0), (14, 0) as the upgrader addresses it) keeps facts of its own,
changed and read with the control command "ofdm":

    {"cmd": "ofdm", "module": [14, 0], "role_push": false}  -> {"module": {...}}

Facts (and their defaults):
    mode       the SDR role mode, written by 0x44 (0)
    role_push  after a 0x44 write, the link reports its new mode in push 0x43 to the writer (true)
    fail_XX    a return code with which command XX (hex) fails instead
    received   every request as {"cmd_id", "payload"}

0x2C (frequency scan) answers without return code: 812 bytes, byte i = (0x2C + i) & 0xFF, except
bytes 2-3, which carry request bytes 2-3 plus 80 (16 bits, low byte first): the host pairs the
reply with its request by them.
0x44 answers the return code 0 and the mode written, as a 32-bit integer.
"""

import struct

import devsim
from devsim import handler

CMD_SET = 0x09
PUSH_ROLE_MODE = 0x43

facts = devsim.Endpoints("ofdm", lambda: {"mode": 0, "role_push": True, "received": []})
_request = facts.request


@handler(CMD_SET, 0x2C)
def scan_freq(sim, req):
    _, payload, failure = _request(req)
    if failure:
        return failure
    reply = bytearray((0x2C + i) & 0xFF for i in range(812))
    echo = struct.unpack("<H", payload[2:4].ljust(2, b"\x00"))[0] + 80
    reply[2:4] = struct.pack("<H", echo & 0xFFFF)
    return bytes(reply)


@handler(CMD_SET, 0x44)
def set_sdr_mode(sim, req):
    m, payload, failure = _request(req)
    if failure:
        return failure
    mode = struct.unpack("<b", payload[:1])[0] if payload else 0
    m["mode"] = mode
    reply = {"payload": (b"\x00" + struct.pack("<i", mode)).hex()}
    if not m["role_push"]:
        return reply
    push = {"cmd_id": PUSH_ROLE_MODE, "ack": False, "ack_type": 0, "seq": (req["seq"] + 1) & 0xFFFF,
            "payload": struct.pack("<b", mode).hex()}
    return [reply, push]
