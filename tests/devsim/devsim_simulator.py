"""Flight controller's simulator command set (command set 0x0B), for devsim.py --handlers simulator.

The flight controller (3, 0) keeps its facts, changed and read with the control command
"simulator":

    {"cmd": "simulator", "module": [3, 0], "para": 33}  -> {"module": {...}}

Facts (and their defaults):
    para        the 0x02 reply byte: product type low 4 bits, aircraft type high 4 (0x21)
    running     whether a run is started (0x04 with command 0) and not stopped (command 2)
    heartbeats  the 0x01 values received, in order
    wind        the last 0x07 record, hex
    fail_XX     a return code with which command XX (hex) fails instead (0x1A and 0x1B only:
                the others carry no return code)
    received    every request as {"cmd_id", "payload"}

Replies of 0x1A and 0x1B lead with a return code (0x1A: the integer 0x1A; 0x1B: the mode bytes
01 02 03 04); all others are the bare record: 0x01, 0x04, 0x07 and the model setters echo their
request, 0x0D and 0x15 answer the byte 1, 0x14 the 16-bit value 0x1400.
"""

import struct

import devsim
from devsim import handler

CMD_SET = 0x0B

facts = devsim.Endpoints("simulator", lambda: {"para": 0x21, "running": False, "heartbeats": [],
                                               "wind": "", "received": []})
_request = facts.request


@handler(CMD_SET, 0x01)
def heartbeat(sim, req):
    m, payload, _ = _request(req)
    m["heartbeats"].append(struct.unpack("<I", payload[:4].ljust(4, b"\x00"))[0])
    return payload


@handler(CMD_SET, 0x02)
def sim_para(sim, req):
    m, _, _ = _request(req)
    return bytes([m["para"]])


@handler(CMD_SET, 0x04)
def fly_cmd(sim, req):
    m, payload, _ = _request(req)
    if payload[:1] == b"\x00":
        m["running"] = True
    elif payload[:1] == b"\x02":
        m["running"] = False
    return payload


@handler(CMD_SET, 0x07)
def wind(sim, req):
    m, payload, _ = _request(req)
    m["wind"] = payload.hex()
    return payload


def _echo(cmd_id):
    @handler(CMD_SET, cmd_id)
    def answer(sim, req):
        _, payload, _ = _request(req)
        return payload
    return answer


for _cmd in (0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0F, 0x10, 0x11, 0x16, 0x17, 0x18):
    _echo(_cmd)


@handler(CMD_SET, 0x0D)
def cmd_0d(sim, req):
    _request(req)
    return b"\x01"


@handler(CMD_SET, 0x15)
def cmd_15(sim, req):
    _request(req)
    return b"\x01"


@handler(CMD_SET, 0x14)
def cmd_14(sim, req):
    _request(req)
    return struct.pack("<H", 0x1400)


@handler(CMD_SET, 0x1A)
def cmd_1a(sim, req):
    _, _, failure = _request(req)
    return failure or b"\x00" + struct.pack("<i", 0x1A)


@handler(CMD_SET, 0x1B)
def simulate_mode(sim, req):
    _, _, failure = _request(req)
    return failure or b"\x00\x01\x02\x03\x04"
