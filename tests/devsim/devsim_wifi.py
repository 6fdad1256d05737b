"""Radio module's Wi-Fi command set (command set 0x07), for devsim.py --handlers wifi.

Answers the Wi-Fi module (7, 0) and the image-transmission modules (9, 0), (9, 4) alike; each
endpoint keeps facts of its own, changed and read with the control command "wifi":

    {"cmd": "wifi", "module": [7, 0], "country": "US", "fail_18": 224}  -> {"module": {...}}

Facts (and their defaults):
    country   the region code that 0x19 reports and 0x18 and 0x30 write ("CN")
    cur_mode  hex of the two bytes of 0xFF ("0102")
    fail_XX   a return code with which command XX (hex) fails instead (a module that does not
              know the newer region-code write answers 0x18 so)
    received  every request as {"cmd_id", "payload"}

Replies lead with a one-byte return code. The commands without a host user answer a 4-byte
integer (0x08, 0x0B, 0x0D, 0x0F, 0x15: the command id) or, for the byte-vector ones (0x07, 0x0C,
0x0E), three bytes: the command id, 0xAA, 0x55.
"""

import struct

import devsim
from devsim import handler

CMD_SET = 0x07

facts = devsim.Endpoints("wifi", lambda: {"country": "CN", "cur_mode": "0102", "received": []})
_request = facts.request


def _letters(field):
    return field.split(b"\x00", 1)[0].decode("latin-1")


@handler(CMD_SET, 0x19)
def get_country_code(sim, req):
    m, _, failure = _request(req)
    if failure:
        return failure
    return b"\x00" + m["country"].encode("latin-1")[:2].ljust(2, b"\x00")


@handler(CMD_SET, 0x18)
def set_new_country_code(sim, req):
    m, payload, failure = _request(req)
    if failure:
        return failure
    m["country"] = _letters(payload[:3])
    return b"\x00\x00"


@handler(CMD_SET, 0x30)
def set_country_code(sim, req):
    m, payload, failure = _request(req)
    if failure:
        return failure
    m["country"] = _letters(payload[:4])
    return b"\x00\x00"


@handler(CMD_SET, 0xFF)
def cur_mode(sim, req):
    m, _, failure = _request(req)
    if failure:
        return failure
    return b"\x00" + bytes.fromhex(m["cur_mode"])


def _integer(cmd_id):
    @handler(CMD_SET, cmd_id)
    def answer(sim, req):
        _, _, failure = _request(req)
        return failure or b"\x00" + struct.pack("<i", cmd_id)
    return answer


def _bytes(cmd_id):
    @handler(CMD_SET, cmd_id)
    def answer(sim, req):
        _, _, failure = _request(req)
        return failure or b"\x00" + bytes([cmd_id, 0xAA, 0x55])
    return answer


for _cmd in (0x08, 0x0B, 0x0D, 0x0F, 0x15):
    _integer(_cmd)
for _cmd in (0x07, 0x0C, 0x0E):
    _bytes(_cmd)
