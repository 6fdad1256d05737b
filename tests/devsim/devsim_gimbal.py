"""Gimbal's command set (command set 0x04), for devsim.py --handlers gimbal.

Each gimbal endpoint ((4, 0), (4, 2), ... one per payload position) keeps facts of its own,
changed and read with the control command "gimbal":

    {"cmd": "gimbal", "module": [4, 2], "fail_0a": 5}  -> {"module": {...}}

Facts (and their defaults):
    subscribed  whether the status push is booked: 0x12 with a non-zero record books it, nine
                zero bytes end it (false)
    return_center  byte 1 of the last 0x4C work-mode write (0)
    no_ack      the commands sent without acknowledgement (0x35, 0x68, 0xF1) as {"cmd_id",
                "payload"}; they are never answered
    fail_XX     a return code with which command XX (hex) fails instead
    received    every request as {"cmd_id", "payload"}

Replies lead with a one-byte return code. Commands with an integer reply (0x08, 0x0A, 0x0C,
0x12, 0x13, 0x4C) answer their command id as a 32-bit integer; those with a byte-vector reply
(0x07, 0x0F, 0x10, 0x1F, 0x31, 0x32, 0x40, 0x6A) answer the command id, 0xAA, 0x55.
"""

import struct

import devsim
from devsim import handler

CMD_SET = 0x04

facts = devsim.Endpoints("gimbal", lambda: {"subscribed": False, "return_center": 0, "no_ack": [],
                                            "received": []})
_request = facts.request


def _integer(cmd_id, effect=None):
    @handler(CMD_SET, cmd_id)
    def answer(sim, req):
        m, payload, failure = _request(req)
        if failure:
            return failure
        if effect:
            effect(m, payload)
        return b"\x00" + struct.pack("<i", cmd_id)
    return answer


def _bytes(cmd_id):
    @handler(CMD_SET, cmd_id)
    def answer(sim, req):
        _, _, failure = _request(req)
        return failure or b"\x00" + bytes([cmd_id, 0xAA, 0x55])
    return answer


def _no_ack(cmd_id):
    @handler(CMD_SET, cmd_id)
    def answer(sim, req):
        m, payload, _ = _request(req)
        m["no_ack"].append({"cmd_id": cmd_id, "payload": payload.hex()})
        return None
    return answer


def _subscribe(m, payload):
    m["subscribed"] = any(payload)


def _work_mode(m, payload):
    m["return_center"] = payload[1] if len(payload) > 1 else 0


for _cmd in (0x08, 0x0A, 0x0C, 0x13):
    _integer(_cmd)
_integer(0x12, _subscribe)
_integer(0x4C, _work_mode)
for _cmd in (0x07, 0x0F, 0x10, 0x1F, 0x31, 0x32, 0x40, 0x6A):
    _bytes(_cmd)
for _cmd in (0x35, 0x68, 0xF1):
    _no_ack(_cmd)
