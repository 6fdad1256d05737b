"""Payload kit's command set (command set 0x3C), for devsim.py --handlers modkit.

Answers the adapter board and every payload behind it alike; each endpoint keeps facts of its
own, changed and read with the control command "modkit":

    {"cmd": "modkit", "module": [4, 0], "pack_version": 16909060}  -> {"module": {...}}

Facts (and their defaults):
    pack_version     the firmware package version of 0x26 (0x01020304)
    channel          serial channel of 0x15, written by 0x14 (1)
    baud_rate        baud rate of 0x15, written by 0x14 (115200)
    push_freq        the nine push frequencies of 0x17 ([1, 2, ..., 9]); 0x16 writes those whose
                     mask bit is set
    product_name     name leading the 151-byte product information of 0x36 ("Test payload")
    upgrade_service  the byte of 0x45 (0x80: local upgrade offered)
    product_phase    written by 0x34 (0)
    fail_XX          a return code with which command XX (hex) fails instead
    received         every request as {"cmd_id", "payload"}

Replies lead with a one-byte return code; the writes answer a 4-byte integer 0.
"""

import struct

import devsim
from devsim import handler

CMD_SET = 0x3C


def _defaults():
    return {
        "pack_version": 0x01020304,
        "channel": 1,
        "baud_rate": 115200,
        "push_freq": list(range(1, 10)),
        "product_name": "Test payload",
        "upgrade_service": 0x80,
        "product_phase": 0,
        "received": [],
    }


facts = devsim.Endpoints("modkit", _defaults)
_request = facts.request
_DONE = b"\x00" + struct.pack("<i", 0)


@handler(CMD_SET, 0x26)
def pack_version(sim, req):
    m, _, failure = _request(req)
    return failure or b"\x00" + struct.pack("<I", m["pack_version"])


@handler(CMD_SET, 0x15)
def get_baud_rate(sim, req):
    m, _, failure = _request(req)
    return failure or b"\x00" + struct.pack("<Bi", m["channel"], m["baud_rate"]) + bytes(12)


@handler(CMD_SET, 0x14)
def set_baud_rate(sim, req):
    m, payload, failure = _request(req)
    if failure:
        return failure
    if len(payload) < 5:
        return b"\x01"
    m["channel"], m["baud_rate"] = struct.unpack_from("<Bi", payload)
    return _DONE


@handler(CMD_SET, 0x17)
def get_push_cfg(sim, req):
    m, _, failure = _request(req)
    return failure or b"\x00" + bytes(m["push_freq"]) + bytes(23)


@handler(CMD_SET, 0x16)
def set_push_cfg(sim, req):
    m, payload, failure = _request(req)
    if failure:
        return failure
    if len(payload) < 13:
        return b"\x01"
    (mask,) = struct.unpack_from("<I", payload)
    freq = list(m["push_freq"])
    for n in range(9):
        if mask & (1 << n):
            freq[n] = payload[4 + n]
    m["push_freq"] = freq
    return _DONE


@handler(CMD_SET, 0x36)
def product_info(sim, req):
    m, _, failure = _request(req)
    if failure:
        return failure
    return b"\x00" + m["product_name"].encode("utf-8")[:150].ljust(151, b"\x00")


@handler(CMD_SET, 0x45)
def upgrade_service(sim, req):
    m, _, failure = _request(req)
    return failure or bytes([0, m["upgrade_service"]])


@handler(CMD_SET, 0x34)
def product_phase(sim, req):
    m, payload, failure = _request(req)
    if failure:
        return failure
    m["product_phase"] = payload[0] if payload else 0
    return _DONE
