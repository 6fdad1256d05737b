"""Charging hub's work-parameter set (command set 29, 0x1D), for devsim.py --handlers hub.

Each endpoint (the hub's charger module (5, 7), ...) keeps facts of its own, changed and read with
the control command "hub":

    {"cmd": "hub", "module": [5, 7], "params": {"3": 1200}}  -> {"module": {...}}

Facts (and their defaults):
    params     work parameters by type (the type as decimal text) and their 32-bit value ({}; a type
               never written reads 0)
    fail_XX    a return code with which command XX (hex) fails instead
    received   every request as {"cmd_id", "payload"}

0x82 reads one parameter (request: type byte, u32 count): return code 0, the value as a signed
32-bit number and four bytes 0. 0x81 writes one (request: type byte, u32 value, four bytes): it
keeps the value and answers return code 0 and four bytes 0. Replies lead with a one-byte return
code; a request too short for its record is refused with return code 1.
"""

import struct

import devsim
from devsim import handler

CMD_SET = 0x1D


def _defaults():
    return {"params": {}, "received": []}


facts = devsim.Endpoints("hub", _defaults)


@handler(CMD_SET, 0x82)
def get_work_param(sim, req):
    m, payload, failure = facts.request(req)
    if failure:
        return failure
    if len(payload) < 5:
        return b"\x01"
    value = int(m["params"].get(str(payload[0]), 0)) & 0xFFFFFFFF
    return b"\x00" + struct.pack("<I", value) + b"\x00" * 4


@handler(CMD_SET, 0x81)
def set_work_param(sim, req):
    m, payload, failure = facts.request(req)
    if failure:
        return failure
    if len(payload) < 9:
        return b"\x01"
    m["params"][str(payload[0])] = struct.unpack_from("<I", payload, 1)[0]
    return b"\x00" + b"\x00" * 4
