"""Flight controller (command set 0x03) of a simulated aircraft, for devsim.py --handlers fc.

Each controller endpoint [type, index] ((3, 0), (3, 6), the RTK module (26, 6), ...) keeps facts
of its own, made up on first use; the control command "fc" changes and reads them:

    {"cmd": "fc", "module": [3, 6], "country": "US", "power_level": 3}  -> {"module": {...}}

Facts (and their defaults):
    country          region code of 0xAF operations 4 (read) and 3 (write) ("CN"); a number is
                     kept as the numeric country code, eight little-endian bytes on the wire
    controller_type  byte 1 of the 0xAF operation 2 reply (5)
    power_level      disk-mode value of 0xFD, answered without return code (1)
    unlock           last value of 0xDF (null until one came)
    params           parameter table 0, one entry per item: {"name", "value", "default"} (hex
                     values); 0xE0 to 0xE4 read, write and reset it
    push_items       push table 0, item names; 0xE7 bookings go to "booked" ([table, item, period])
    commands         command table item names; 0xE9 with an item index records it in "ran"
    flight_data_mode 0x39 requests taken; formatted: 0x3A requests taken; reset: 0xF3 requests
    received         every request as {"cmd_id", "payload"}

A table index other than 0 is answered with the 16-bit return code 0x0001. Replies of the commands
that no host part interprets are return code 0 (one byte) and a record of the command's size
filled with PATTERN: byte i is (command id + i) & 0xFF. 0xC6 answers its payload unchanged and
without return code, 0xDA and 0xF9 the return code (two bytes for 0xDA) and the payload.
"""

import struct

import devsim
from devsim import handler

CMD_SET = 0x03

# Command id -> record size after a one-byte return code, for the commands answered by PATTERN.
RECORD_SIZES = {
    0x02: 49, 0x06: 4, 0x07: 9, 0x08: 4, 0x09: 20, 0x0A: 16, 0x2A: 4, 0x31: 4, 0x6B: 4, 0x6D: 1,
    0x6E: 23, 0x70: 51, 0x71: 51, 0x72: 4, 0x73: 16, 0x74: 16, 0x80: 4, 0x82: 4, 0x83: 51,
    0x84: 1, 0x85: 90, 0x86: 4, 0x87: 4, 0x9C: 4, 0x9D: 4, 0xA3: 23,
}


def pattern(cmd_id, n):
    return bytes((cmd_id + i) & 0xFF for i in range(n))


def _defaults():
    return {
        "country": "CN",
        "controller_type": 5,
        "power_level": 1,
        "unlock": None,
        "params": [
            {"name": "height_limit", "value": "f4010000", "default": "f4010000"},
            {"name": "return_height", "value": "3c00", "default": "3c00"},
            {"name": "beginner", "value": "00", "default": "00"},
        ],
        "push_items": ["attitude", "battery"],
        "booked": [],
        "commands": ["calibrate_imu", "reboot"],
        "ran": [],
        "flight_data_mode": 0,
        "formatted": 0,
        "reset": 0,
        "received": [],
    }


facts = devsim.Endpoints("fc", _defaults)


def ok(data=b""):
    return b"\x00" + bytes(data)


def ok2(data=b""):
    return b"\x00\x00" + bytes(data)


NO_TABLE = b"\x01\x00"


def table_hash(names):
    h = 0
    for n in names:
        for c in n.encode("ascii"):
            h = (h * 31 + c) & 0xFFFFFFFF
    return h


def _request(req):
    m, payload, _ = facts.request(req)
    return m, payload


def _patterned(cmd_id, size):
    @handler(CMD_SET, cmd_id)
    def answer(sim, req):
        _request(req)
        return ok(pattern(cmd_id, size))
    return answer


for _cmd, _size in RECORD_SIZES.items():
    _patterned(_cmd, _size)


@handler(CMD_SET, 0x39)
def flight_data_mode(sim, req):
    m, _ = _request(req)
    m["flight_data_mode"] += 1
    return ok(struct.pack("<i", 0))


@handler(CMD_SET, 0x3A)
def format_logfile(sim, req):
    m, _ = _request(req)
    m["formatted"] += 1
    return ok(b"\x00")


@handler(CMD_SET, 0xF3)
def reset_all(sim, req):
    m, _ = _request(req)
    m["reset"] += 1
    for item in m["params"]:
        item["value"] = item["default"]
    return ok(struct.pack("<i", 0))


@handler(CMD_SET, 0xAF)
def ag_request(sim, req):
    # No return code: the reply is the record alone.
    m, payload = _request(req)
    op = payload[0] if payload else 0
    if op == 2:
        return bytes([2, m["controller_type"]])
    numeric = isinstance(m["country"], int)
    if op == 3:
        field = payload[1:9].ljust(8, b"\x00")
        m["country"] = struct.unpack("<Q", field)[0] if numeric else field.split(b"\x00", 1)[0].decode("latin-1")
    if numeric:
        return bytes([op]) + struct.pack("<Q", m["country"])
    return bytes([op]) + m["country"].encode("latin-1")[:8].ljust(8, b"\x00")


@handler(CMD_SET, 0xC6)
def shell(sim, req):
    _, payload = _request(req)
    return payload


@handler(CMD_SET, 0xDA)
def cmd_da(sim, req):
    _, payload = _request(req)
    return ok2(payload)


@handler(CMD_SET, 0xF9)
def cmd_f9(sim, req):
    _, payload = _request(req)
    return ok(payload)


@handler(CMD_SET, 0xF8)
def value_by_hash(sim, req):
    # Every 4-byte hash asked for is answered with itself and a 4-byte value of 1.
    _, payload = _request(req)
    out = b""
    for i in range(0, len(payload) - len(payload) % 4, 4):
        out += payload[i:i + 4] + struct.pack("<I", 1)
    return ok(out)


@handler(CMD_SET, 0xFD)
def power_level(sim, req):
    m, _ = _request(req)
    return bytes([m["power_level"] & 0xFF])


@handler(CMD_SET, 0xFE)
def cmd_fe(sim, req):
    _, payload = _request(req)
    return ok(payload[:1] or b"\x00")


@handler(CMD_SET, 0xDF)
def unlock(sim, req):
    m, payload = _request(req)
    m["unlock"] = struct.unpack("<I", payload[:4].ljust(4, b"\x00"))[0]
    return ok(struct.pack("<i", 0))


def _u16s(payload, n):
    return struct.unpack("<" + "H" * n, payload[:2 * n].ljust(2 * n, b"\x00"))


@handler(CMD_SET, 0xE0)
def table_attribute(sim, req):
    m, payload = _request(req)
    (table,) = _u16s(payload, 1)
    if table != 0:
        return NO_TABLE
    names = [p["name"] for p in m["params"]]
    return ok2(struct.pack("<HII", table, table_hash(names), len(names)))


def item_attribute(index, name, size):
    return struct.pack("<HB", index, size) + name.encode("ascii")


@handler(CMD_SET, 0xE1)
def table_item_attribute(sim, req):
    m, payload = _request(req)
    table, item = _u16s(payload, 2)
    if table != 0 or item >= len(m["params"]):
        return NO_TABLE
    p = m["params"][item]
    return ok2(item_attribute(item, p["name"], len(bytes.fromhex(p["value"]))))


@handler(CMD_SET, 0xE2)
def table_item_value(sim, req):
    m, payload = _request(req)
    table, _count, item = _u16s(payload, 3)
    if table != 0 or item >= len(m["params"]):
        return NO_TABLE
    return ok2(bytes.fromhex(m["params"][item]["value"]))


@handler(CMD_SET, 0xE3)
def set_table_item_value(sim, req):
    m, payload = _request(req)
    table, _count, item = _u16s(payload, 3)
    if table != 0 or item >= len(m["params"]):
        return NO_TABLE
    m["params"][item]["value"] = payload[6:].hex()
    return ok2(payload[6:])


@handler(CMD_SET, 0xE4)
def reset_table_item_value(sim, req):
    m, payload = _request(req)
    table, _count, item = _u16s(payload, 3)
    if table != 0 or item >= len(m["params"]):
        return NO_TABLE
    p = m["params"][item]
    p["value"] = p["default"]
    return ok2(bytes.fromhex(p["value"]))


@handler(CMD_SET, 0xE5)
def push_table_attribute(sim, req):
    m, payload = _request(req)
    (table,) = _u16s(payload, 1)
    if table != 0:
        return NO_TABLE
    return ok2(struct.pack("<HII", table, table_hash(m["push_items"]), len(m["push_items"])))


@handler(CMD_SET, 0xE6)
def push_table_item_attribute(sim, req):
    m, payload = _request(req)
    table, item = _u16s(payload, 2)
    if table != 0 or item >= len(m["push_items"]):
        return NO_TABLE
    return ok2(item_attribute(item, m["push_items"][item], 4))


@handler(CMD_SET, 0xE7)
def book_push_item(sim, req):
    m, payload = _request(req)
    table, item, period = _u16s(payload, 3)
    if table != 0 or item >= len(m["push_items"]):
        return NO_TABLE
    m["booked"].append([table, item, period])
    return ok2(payload[:6])


@handler(CMD_SET, 0xE9)
def command_table(sim, req):
    m, payload = _request(req)
    (selector,) = _u16s(payload, 1)
    if selector == 0xFFFF:
        return ok2(struct.pack("<II", table_hash(m["commands"]), len(m["commands"])))
    if selector == 0xFFFE:
        return ok2(b"".join(item_attribute(i, n, 0) for i, n in enumerate(m["commands"])))
    if selector >= len(m["commands"]):
        return NO_TABLE
    m["ran"].append(m["commands"][selector])
    return ok2(struct.pack("<H", selector))
