"""Battery's command set (command set 0x0D), for devsim.py --handlers battery.

Answers the battery (11, 0) and the power station (11, 5) alike; each endpoint keeps facts of its
own, changed and read with the control command "battery":

    {"cmd": "battery", "module": [11, 0], "soc": 37}  -> {"module": {...}}

Facts (and their defaults):
    info_size     record bytes of the 0x02 reply: 33 for the dynamic record, 30 for the short
                  one that the upgrade's battery gate reads (33)
    voltage, current, temperature, soc
                  the 0x02 record: thousandths of a volt (15400), thousandths of an ampere
                  (-1200), tenths of a degree (-55), percent (80)
    ports         the 0x82 power-station record as hex (59 bytes, byte i = 0x82 + i)
    date          bytes 0-2 of the 0x81 machine information ([15, 6, 21])
    board         bytes 50-53 of the 0x81 machine information ([4, 3, 2, 1])
    fail_XX       a return code with which command XX (hex) fails instead
    received      every request as {"cmd_id", "payload"}

Replies lead with a one-byte return code. The 0x01 static record is 44 bytes, byte i = 1 + i.
"""

import struct

import devsim
from devsim import handler

CMD_SET = 0x0D


def _pattern(first, size):
    return bytes((first + i) & 0xFF for i in range(size))


def _defaults():
    return {
        "info_size": 33,
        "voltage": 15400,
        "current": -1200,
        "temperature": -55,
        "soc": 80,
        "ports": _pattern(0x82, 59).hex(),
        "date": [15, 6, 21],
        "board": [4, 3, 2, 1],
        "received": [],
    }


facts = devsim.Endpoints("battery", _defaults)
_request = facts.request


@handler(CMD_SET, 0x02)
def dynamic_info(sim, req):
    m, _, failure = _request(req)
    if failure:
        return failure
    record = bytearray(_pattern(0x02, 33))
    struct.pack_into("<ii", record, 1, m["voltage"], m["current"])
    struct.pack_into("<h", record, 17, m["temperature"])
    record[20] = m["soc"]
    return b"\x00" + bytes(record[:m["info_size"]])


@handler(CMD_SET, 0x82)
def power_info(sim, req):
    m, _, failure = _request(req)
    return failure or b"\x00" + bytes.fromhex(m["ports"])


@handler(CMD_SET, 0x81)
def static_info(sim, req):
    m, _, failure = _request(req)
    if failure:
        return failure
    record = bytearray(_pattern(0x81, 62))
    record[0:3] = bytes(m["date"])
    record[50:54] = bytes(m["board"])
    return b"\x00" + bytes(record)


@handler(CMD_SET, 0x01)
def ky_static_info(sim, req):
    _, _, failure = _request(req)
    return failure or b"\x00" + _pattern(0x01, 44)
