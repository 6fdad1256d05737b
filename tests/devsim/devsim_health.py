"""Health system's command set (command set 0x21), for devsim.py --handlers health.

The subscription 0x05 is answered with return code 0 and a 4-byte integer (the value written);
once subscribed, the module sends its report (push 0x06) right behind the reply when one is set.
Facts, changed and read with the control command "health":

    {"cmd": "health", "module": [29, 0], "report": "000000" "0502001c0000"}

Facts (and their defaults):
    subscribed  the last subscription value (none)
    report      hex of the 0x06 report sent after a subscription ("": none)
    fail_XX     a return code with which command XX (hex) fails instead
    received    every request as {"cmd_id", "payload"}
"""

import struct

import devsim
from devsim import handler

CMD_SET = 0x21

facts = devsim.Endpoints("health", lambda: {"subscribed": None, "report": "", "received": []})
_request = facts.request


@handler(CMD_SET, 0x05)
def subscribe(sim, req):
    m, payload, failure = _request(req)
    if failure:
        return failure
    m["subscribed"] = payload[0] if payload else None
    out = [{"payload": (b"\x00" + struct.pack("<i", m["subscribed"] or 0)).hex()}]
    if m["report"]:
        out.append({"ack": False, "ack_type": 0, "seq": (req["seq"] + 1) & 0xFFFF, "cmd_id": 0x06,
                    "payload": m["report"]})
    return out
