"""Camera's command set (command set 0x02), for devsim.py --handlers camera.

Each camera endpoint ((1, 0) as the upgraders address it) keeps facts of its own, changed and read
with the control command "camera":

    {"cmd": "camera", "module": [1, 0], "sensor_id": "CAM0042"}  -> {"module": {...}}

Facts (and their defaults):
    sensor_id   the text of the 0xB5 sensor-id reply ("SN1234567")
    silent_b5   true: the sensor-id request is never answered
    id_first    the first record byte of that reply, which the host does not read (0x11)
    clock       the last 0x54 date and time as the camera read it: year, month, day, hour,
                minute, second, zone_minutes (none before the first)
    fail_XX     a return code with which command XX (hex) fails instead
    received    every request as {"cmd_id", "payload"}

Replies lead with a one-byte return code. 0x54 answers the 32-bit integer 0x54.
"""

import struct

import devsim
from devsim import handler

CMD_SET = 0x02

facts = devsim.Endpoints("camera", lambda: {"sensor_id": "SN1234567", "id_first": 0x11, "clock": None,
                                            "received": []})
_request = facts.request


@handler(CMD_SET, 0xB5)
def get_sensor_id(sim, req):
    m, _, failure = _request(req)
    if failure:
        return failure
    if m.get("silent_b5"):
        return None
    text = m["sensor_id"].encode("latin-1")
    return bytes([0, m["id_first"], len(text)]) + text


@handler(CMD_SET, 0x54)
def set_date_time(sim, req):
    m, payload, failure = _request(req)
    if failure:
        return failure
    if len(payload) < 9:
        return b"\x01"
    year, month, day, hour, minute, second, zone = struct.unpack("<HBBBBBh", payload[:9])
    m["clock"] = {"year": year, "month": month, "day": day, "hour": hour, "minute": minute,
                  "second": second, "zone_minutes": zone}
    return b"\x00" + struct.pack("<i", 0x54)
