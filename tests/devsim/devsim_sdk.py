"""SDK command set (command set 0x49), for devsim.py --handlers sdk.

The aircraft's SDK channel: the user's consent status for event collection. Each endpoint keeps
facts of its own, changed and read with the control command "sdk":

    {"cmd": "sdk", "module": [17, 4], "auth_status": 1}  -> {"module": {...}}

Facts (and their defaults):
    auth_status  the consent status that 0x0D reads (request 01 00) and writes (00, status) (0)
    fail_XX      a return code with which command XX (hex) fails instead
    received     every request as {"cmd_id", "payload"}

Replies lead with a one-byte return code, then the status byte. The pushes of the set (file
chunks 0x0E, event batches 0x0F) are sent by the tests; their acknowledgements are in "rx".
"""

import devsim
from devsim import handler

CMD_SET = 0x49

facts = devsim.Endpoints("sdk", lambda: {"auth_status": 0, "received": []})
_request = facts.request


@handler(CMD_SET, 0x0D)
def auth_status(sim, req):
    m, payload, failure = _request(req)
    if failure:
        return failure
    if payload[:1] == b"\x00" and len(payload) >= 2:
        m["auth_status"] = payload[1]
    return bytes([0, m["auth_status"]])
