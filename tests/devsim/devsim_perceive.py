"""Perception processor's command set (command set 0x24), for devsim.py --handlers perceive.

Takes vision calibration blocks (0x55: 4 zero bytes, uint32 position, uint32 length, the data)
into a file image, and answers the distance test (0x25, no reply) with the push 0x24 that ends
it. Facts, changed and read with the control command "perceive":

    {"cmd": "perceive", "module": [18, 4]}  -> {"module": {"file": "...", ...}}

Facts (and their defaults):
    file             hex of the file image the blocks wrote ("")
    distance_result  hex of the 0x24 push that answers a distance test ("21000000aa"); "" sends
                     none
    fail_XX          a return code with which command XX (hex) fails instead
    received         every request as {"cmd_id", "payload"}

Block replies are the return code 0 and seven bytes 0x55 .. 0x5B; a block whose length runs past
its payload is refused with return code 1.
"""

import struct

import devsim
from devsim import handler

CMD_SET = 0x24

facts = devsim.Endpoints("perceive", lambda: {"file": "", "distance_result": "21000000aa", "received": []})
_request = facts.request


@handler(CMD_SET, 0x55)
def write_data(sim, req):
    m, payload, failure = _request(req)
    if failure:
        return failure
    if len(payload) < 12:
        return b"\x01"
    position, length = struct.unpack_from("<II", payload, 4)
    if 12 + length > len(payload):
        return b"\x01"
    image = bytearray(bytes.fromhex(m["file"]))
    if len(image) < position + length:
        image.extend(bytes(position + length - len(image)))
    image[position:position + length] = payload[12:12 + length]
    m["file"] = image.hex()
    return b"\x00" + bytes(range(0x55, 0x5C))


@handler(CMD_SET, 0x25)
def distance_test(sim, req):
    m, _, _ = _request(req)
    if not m["distance_result"]:
        return None
    return {"ack": False, "ack_type": 0, "seq": (req["seq"] + 1) & 0xFFFF, "cmd_id": 0x24,
            "payload": m["distance_result"]}
