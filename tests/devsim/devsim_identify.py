"""Video processor of a simulated remote controller (command set 0x08), for devsim.py
--handlers identify.

The controller answers the set-up question 0x02 with three bytes behind return code 0; the third
is 1 once it has finished setting up. Each endpoint keeps facts of its own, changed and read with
the control command "dm368":

    {"cmd": "dm368", "module": [13, 0], "setup_after": 2}   -> {"module": {...}}

Facts (and their defaults):
    setup_after   how many questions it answers "not set up" (third byte 0) before it answers
                  "set up" (0: set up from the start; -1: never)
    fail_02       a return code with which the question fails instead
    received      every request as {"cmd_id", "payload"}
"""

import devsim
from devsim import handler

CMD_SET = 0x08


def _defaults():
    return {"setup_after": 0, "received": []}


facts = devsim.Endpoints("dm368", _defaults)


@handler(CMD_SET, 0x02)
def setup_status(sim, req):
    m, _payload, failure = facts.request(req)
    if failure:
        return failure
    after = int(m["setup_after"])
    done = after >= 0 and len(m["received"]) > after
    return bytes([0x00, 0x5A, 0xA5, 0x01 if done else 0x00])
