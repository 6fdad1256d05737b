"""Device-described tables of a simulated flight controller, for devsim.py --handlers fctables.

The controller (command set 0x03, any receiver) describes its parameters, its pushed records and
its commands with the table commands 0xDF to 0xE9, and pushes booked records with 0xBF. The
control command "fctables" builds and changes the model and reads it back:

    {"cmd": "fctables", "params": 300, "tables": 2, "push": 6, "commands": 4}
        -> {"model": {...counts, unlock values, bookings, commands run, requests seen...}}

Fields of the command (each optional; "params", "tables", "push" or "commands" rebuilds the model):
    params       parameters in all (default 30), of every type 0-9 in turn, spread over "tables"
                 device tables (default 1). Parameter i is named "p<i>_<type name>"; every fifth
                 one carries an alias ("p<i>_<type>|a<i>"); the IMU values of the polled pushes
                 ("imu0_acc_x", ...) follow when "imu" is true. Values start at their default.
    push         pushed records (default 3): record i is named "rec<i>" and holds a uint16 counter,
                 an int16 and a float (8 bytes); its pushes count up.
    commands     command table items (default 3), "cmd<i>" with command id 0x100 + i.
    pace_baud    writes every reply as a UART at this baud rate would (10 bits a byte, one frame
                 after the other); 0 (default) writes at once.
    fault        one named failure mode at a time ("" for none):
                   short_attr    the item attribute of item "at" is cut to 12 bytes
                   short_value   the value replies of item "at" lose their last byte
                   long_value    the value replies of item "at" carry one byte more
                   out_of_order  item attribute and value replies are held and sent in reverse
                                 order, "batch" at a time (default 16)
                   vanish        the controller hangs up at its "at"-th item attribute request
                   silent        requests of command "command" (an id) get no answer
                   error         requests of command "command" answer the 16-bit code "code"
                   locked        value, write and reset answer 12 until an unlock comes
                   short_push    pushed records lose their last byte
    at, batch, command, code      the fault's parameters.
    push_from    endpoint [type, index] that pushes come from (default: the booked module).

Bookings (0xE7) with a period p > 0 push the record every p milliseconds; 0 stops it. Commands
that run (0xE9 with a command id) are recorded in "ran"; unlock values (0xDF) in "unlocks".
The answer's "bytes_out" counts the bytes of every reply and push written so far, for the line
time of a read (the simulator's "stats" command gives the bytes received).
"""

import struct

import devsim
import zavframes
from devsim import control, handler

CMD_SET = 0x03
NO_TABLE = b"\x01\x00"
TYPE_NAMES = ["uint8_t", "uint16_t", "uint32_t", "uint64_t", "int8_t", "int16_t", "int32_t",
              "int64_t", "float", "double"]
TYPE_FORMATS = ["<B", "<H", "<I", "<Q", "<b", "<h", "<i", "<q", "<f", "<d"]
IMU_NAMES = ["imu%d_acc_%s" % (i, a) for i in range(3) for a in "xyz"] + \
            ["imu%d_cali_status_state" % i for i in range(3)]


def ok2(data=b""):
    return b"\x00\x00" + bytes(data)


def table_hash(names):
    h = 0
    for n in names:
        for c in n.encode("utf-8"):
            h = (h * 31 + c) & 0xFFFFFFFF
    return h


def _limits(t, i):
    """Default, minimum and maximum of parameter i of type t as 32-bit limit fields."""
    if t <= 3:
        return struct.pack("<III", i % 200, 0, 250)
    if t <= 7:
        return struct.pack("<iii", -(i % 100), -120, 120)
    return struct.pack("<fff", 1.5, -1000.0, 1000.0)


def _default_value(t, i):
    if t <= 3:
        return struct.pack(TYPE_FORMATS[t], i % 200)
    if t <= 7:
        return struct.pack(TYPE_FORMATS[t], -(i % 100))
    return struct.pack(TYPE_FORMATS[t], 1.5)


class Model:
    def __init__(self):
        self.fault = ""
        self.at = 0
        self.batch = 16
        self.command = None
        self.code = 1
        self.pace_baud = 0
        self.line_free = 0.0
        self.push_from = None
        self.unlocks = []
        self.unlocked = False
        self.ran = []
        self.booked = {}
        self.held = []
        self.attr_requests = 0
        self.seen = {}
        self.bytes_out = 0
        self.build(30, 1, 3, 3, False)

    def build(self, params, tables, push, commands, imu):
        names = []
        for i in range(params):
            t = i % 10
            name = "p%04d_%s" % (i, TYPE_NAMES[t])
            names.append((name + ("|a%04d" % i if i % 5 == 0 else ""), t))
        if imu:
            names += [(n, 8) for n in IMU_NAMES]
        per = max(1, -(-len(names) // max(1, tables)))
        self.tables = [names[k:k + per] for k in range(0, len(names), per)] or [[]]
        self.params = {}
        for ti, items in enumerate(self.tables):
            for ii, (name, t) in enumerate(items):
                n = ti * 1000 + ii
                self.params[(ti, ii)] = {"name": name, "type": t, "limits": _limits(t, n),
                                         "default": _default_value(t, n), "value": _default_value(t, n)}
        self.push = ["rec%d" % i for i in range(push)]
        self.push_counts = [0] * push
        self.commands = ["cmd%d" % i for i in range(commands)]

    def info(self):
        return {"params": len(self.params), "tables": len(self.tables), "push": len(self.push),
                "commands": len(self.commands), "pushes": sum(self.push_counts), "bytes_out": self.bytes_out, "unlocks": self.unlocks, "ran": self.ran,
                "booked": {"%d:%d" % k: v for k, v in self.booked.items()},
                "values": {"%d:%d" % k: p["value"].hex() for k, p in self.params.items()},
                "seen": {"%02x" % k: v for k, v in self.seen.items()}}


MODEL = Model()


def _u16s(payload, n):
    return struct.unpack("<" + "H" * n, payload[:2 * n].ljust(2 * n, b"\x00"))


def _send(sim, req, payload):
    """Sends one reply, paced as a UART at pace_baud would write it."""
    frame = sim.build_reply(req, {"payload": bytes(payload).hex()})
    _paced(sim, frame)


def _paced(sim, frame):
    MODEL.bytes_out += len(frame)
    if not MODEL.pace_baud:
        sim.send_frame(frame)
        return
    now = devsim.time.monotonic()
    start = max(now, MODEL.line_free)
    MODEL.line_free = start + len(frame) * 10.0 / MODEL.pace_baud
    sim.later((MODEL.line_free - now) * 1000.0, lambda: sim.write(frame))


def _answer(sim, req, payload, hold=False):
    """The reply of a request after the fault modes: None when it is held or dropped."""
    cmd = req["cmd_id"]
    if MODEL.fault == "silent" and MODEL.command == cmd:
        return None
    if MODEL.fault == "error" and MODEL.command == cmd:
        payload = struct.pack("<H", MODEL.code)
    if hold and MODEL.fault == "out_of_order":
        MODEL.held.append((req, payload))
        if len(MODEL.held) >= MODEL.batch:
            _release(sim)
        else:
            sim.later(50, lambda: _release(sim))
        return None
    _send(sim, req, payload)
    return None


def _release(sim):
    held, MODEL.held = MODEL.held, []
    for req, payload in reversed(held):
        _send(sim, req, payload)


def _count(req):
    MODEL.seen[req["cmd_id"]] = MODEL.seen.get(req["cmd_id"], 0) + 1


@handler(CMD_SET, 0xDF)
def unlock(sim, req):
    _count(req)
    payload = bytes.fromhex(req["payload"])
    MODEL.unlocks.append(struct.unpack("<I", payload[:4].ljust(4, b"\x00"))[0])
    MODEL.unlocked = True
    return _answer(sim, req, b"\x00" + struct.pack("<i", 0))


@handler(CMD_SET, 0xE0)
def table_attribute(sim, req):
    _count(req)
    (table,) = _u16s(bytes.fromhex(req["payload"]), 1)
    if table >= len(MODEL.tables):
        return _answer(sim, req, NO_TABLE)
    names = [n for n, _ in MODEL.tables[table]]
    return _answer(sim, req, ok2(struct.pack("<HII", table, table_hash(names), len(names))))


@handler(CMD_SET, 0xE1)
def item_attribute(sim, req):
    _count(req)
    table, item = _u16s(bytes.fromhex(req["payload"]), 2)
    MODEL.attr_requests += 1
    if MODEL.fault == "vanish" and MODEL.attr_requests >= MODEL.at:
        sim.vanish()
        return None
    p = MODEL.params.get((table, item))
    if p is None:
        return _answer(sim, req, NO_TABLE)
    record = struct.pack("<HHHH", table, item, p["type"], 0) + p["limits"] + p["name"].encode("utf-8") + b"\x00"
    if MODEL.fault == "short_attr" and item == MODEL.at:
        record = record[:12]
    return _answer(sim, req, ok2(record), hold=True)


def _value_reply(p, item):
    value = p["value"]
    if MODEL.fault == "short_value" and item == MODEL.at:
        value = value[:-1]
    if MODEL.fault == "long_value" and item == MODEL.at:
        value = value + b"\x00"
    return ok2(b"\x01\x00\x00\x00" + value)


def _locked(sim, req):
    if MODEL.fault == "locked" and not MODEL.unlocked:
        _answer(sim, req, b"\x0c\x00")
        return True
    return False


@handler(CMD_SET, 0xE2)
def item_value(sim, req):
    _count(req)
    table, _n, item = _u16s(bytes.fromhex(req["payload"]), 3)
    p = MODEL.params.get((table, item))
    if p is None:
        return _answer(sim, req, NO_TABLE)
    if _locked(sim, req):
        return None
    return _answer(sim, req, _value_reply(p, item), hold=True)


@handler(CMD_SET, 0xE3)
def write_value(sim, req):
    _count(req)
    payload = bytes.fromhex(req["payload"])
    table, _n, item = _u16s(payload, 3)
    p = MODEL.params.get((table, item))
    if p is None:
        return _answer(sim, req, NO_TABLE)
    if _locked(sim, req):
        return None
    if len(payload) - 6 != len(p["value"]):
        return _answer(sim, req, b"\x02\x00")
    # A write the controller refuses leaves its value.
    if not (MODEL.fault == "error" and MODEL.command == req["cmd_id"]):
        p["value"] = payload[6:]
    return _answer(sim, req, _value_reply(p, item))


@handler(CMD_SET, 0xE4)
def reset_value(sim, req):
    _count(req)
    table, _n, item = _u16s(bytes.fromhex(req["payload"]), 3)
    p = MODEL.params.get((table, item))
    if p is None:
        return _answer(sim, req, NO_TABLE)
    if _locked(sim, req):
        return None
    p["value"] = p["default"]
    return _answer(sim, req, _value_reply(p, item))


@handler(CMD_SET, 0xE5)
def push_attribute(sim, req):
    _count(req)
    (table,) = _u16s(bytes.fromhex(req["payload"]), 1)
    if table != 0:
        return _answer(sim, req, NO_TABLE)
    return _answer(sim, req, ok2(struct.pack("<HII", 0, table_hash(MODEL.push), len(MODEL.push))))


@handler(CMD_SET, 0xE6)
def push_item_attribute(sim, req):
    _count(req)
    table, item = _u16s(bytes.fromhex(req["payload"]), 2)
    if table != 0 or item >= len(MODEL.push):
        return _answer(sim, req, NO_TABLE)
    return _answer(sim, req, ok2(struct.pack("<HHH", 0, item, 8) + MODEL.push[item].encode() + b"\x00"))


def _push_once(sim, key, host, module):
    if key not in MODEL.booked or sim.vanished:
        return
    item = key[1]
    MODEL.push_counts[item] += 1
    n = MODEL.push_counts[item]
    record = struct.pack("<HHHhf", 0, item, n & 0xFFFF, -n, n / 2.0)
    if MODEL.fault == "short_push":
        record = record[:-1]
    frame = zavframes.pack({"version": 1, "sender": MODEL.push_from or module, "receiver": host,
                            "seq": 0x7000 + (n & 0xFFF), "cmd_set": CMD_SET, "cmd_id": 0xBF,
                            "ack": False, "payload": record.hex()}, sim.keys)
    _paced(sim, frame)
    sim.later(MODEL.booked[key], lambda: _push_once(sim, key, host, module))


@handler(CMD_SET, 0xE7)
def book(sim, req):
    _count(req)
    table, item, period = _u16s(bytes.fromhex(req["payload"]), 3)
    if table != 0 or item >= len(MODEL.push):
        return _answer(sim, req, NO_TABLE)
    if _locked(sim, req):
        return None
    key = (table, item)
    was = key in MODEL.booked
    if period:
        MODEL.booked[key] = period
        if not was:
            sim.later(period, lambda: _push_once(sim, key, list(req["sender"]), list(req["receiver"])))
    else:
        MODEL.booked.pop(key, None)
    return _answer(sim, req, ok2(bytes.fromhex(req["payload"])[:6]))


@handler(CMD_SET, 0xE9)
def command_table(sim, req):
    _count(req)
    (selector,) = _u16s(bytes.fromhex(req["payload"]), 1)
    if selector == 0xFFFF:
        return _answer(sim, req, ok2(struct.pack("<II", table_hash(MODEL.commands), len(MODEL.commands))))
    i = 0xFFFE - selector
    if 0 <= i < len(MODEL.commands):
        return _answer(sim, req, ok2(struct.pack("<H", 0x100 + i) + MODEL.commands[i].encode() + b"\x00"))
    if 0x100 <= selector < 0x100 + len(MODEL.commands):
        MODEL.ran.append(selector)
        return _answer(sim, req, ok2())
    return _answer(sim, req, NO_TABLE)


@control("fctables")
def configure(sim, cmd, out):
    if any(k in cmd for k in ("params", "tables", "push", "commands", "imu")):
        MODEL.build(int(cmd.get("params", 30)), int(cmd.get("tables", 1)), int(cmd.get("push", 3)),
                    int(cmd.get("commands", 3)), bool(cmd.get("imu", False)))
    for k in ("fault", "at", "batch", "command", "code", "pace_baud", "push_from"):
        if k in cmd:
            setattr(MODEL, k, cmd[k])
    if "fault" in cmd:
        MODEL.unlocked = False
        MODEL.attr_requests = 0
    out["model"] = MODEL.info()
