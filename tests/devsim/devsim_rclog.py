"""A controller's log folder over file pushes, for devsim.py --handlers rclog (load it after
general: it answers general commands 0x20 and 0x1F in place of the general module's forms).

Every module [type, index] keeps a "/log" folder of its own, changed and read with the control
command "rclog":

    {"cmd": "rclog", "module": [6, 0], "files": {"a.log": "<hex>"}, "chunk": 200}

The folder list (0x20) answers return code 0, a 32-bit count and per file a length byte, the name
and one byte 0. A file request (0x1F: 03, u32 offset, u32 ffffffff, name length + 1, name, 00) is
answered with return code 0 and one byte 0; then the module pushes the file from the offset as
0x1F frames of its own, each: result byte 0, the u32 offset of its data, the u32 bytes still to
come after it, the u32 length of its data, the data.

By default the module does what the protocol asks and no more: it answers each request, streams
the file at the line's pace (one push ahead of the line), and a new request ends the stream
running (the new one starts where it asks). Richer or broken modules are facts (defaults):

    files         name -> hex of the file ({}); the listing gives them in insertion order
    names_hex     names of the listing as hex, in place of those of "files" (a name that is no
                  file name, a name of 255 bytes, ...); requests still look names up in "files"
    list_count    the count the listing states, in place of the number of names (None)
    list_cut      bytes cut off the end of the listing's answer (0)
    chunk         data bytes of a push (200)
    gap_ms        wait between two pushes: a module slower than the line (0)
    parallel      a new request starts another stream and leaves the running one on (false)
    silent        requests are answered, nothing is pushed (false)
    stall_after   the first stream of each file stops after that many pushes (None)
    stall_again   every later stream of a file stops after that many pushes (None: they finish)
    error_at      the push of that number (from 1, per file) carries result "error_code" (5) and
                  no data (None)
    short_at      the push of that number states its length but carries 3 bytes less (None)
    oversize_at   the push of that number carries 7 bytes more than it states (None)
    drop_at       the push of that number is lost on the way (None)
    fail_1f, fail_20   return code with which that request fails instead
    received      every request as {"cmd_id", "payload"}
    streams       the streams started so far, each {"name", "offset"}
    first_streams the names whose first stream has started (set [] to start over)
"""

import struct
import time

import devsim
from devsim import handler


def _defaults():
    return {
        "files": {},
        "names_hex": None,
        "list_count": None,
        "list_cut": 0,
        "chunk": 200,
        "gap_ms": 0,
        "parallel": False,
        "silent": False,
        "stall_after": None,
        "stall_again": None,
        "error_at": None,
        "error_code": 5,
        "short_at": None,
        "oversize_at": None,
        "drop_at": None,
        "received": [],
        "streams": [],
        "_gen": 0,
        "_seq": 0x5000,
        "first_streams": [],
    }


facts = devsim.Endpoints("rclog", _defaults)


@handler(0x00, 0x20)
def listing(sim, req):
    if req.get("ack"):
        return None
    m, payload, failure = facts.request(req)
    if failure:
        return failure
    if m["names_hex"] is not None:
        names = [bytes.fromhex(n) for n in m["names_hex"]]
    else:
        names = [n.encode("utf-8") for n in m["files"]]
    count = len(names) if m["list_count"] is None else int(m["list_count"])
    body = struct.pack("<I", count) + b"".join(bytes([len(n)]) + n + b"\x00" for n in names)
    if m["list_cut"]:
        body = body[:max(0, len(body) - int(m["list_cut"]))]
    return b"\x00" + body


def _push(sim, req, m, data, offset, remaining, result=0, stated=None):
    m["_seq"] = (m["_seq"] + 1) & 0xFFFF
    length = len(data) if stated is None else stated
    payload = struct.pack("<BIII", result, offset, remaining, length) + data
    sim.send_frame(sim.build_reply(req, {"seq": m["_seq"], "ack": False, "payload": payload.hex()}))


def _stream(sim, req, m, name, offset, gen):
    data = bytes.fromhex(m["files"].get(name, ""))
    first = name not in m["first_streams"]
    if first:
        m["first_streams"].append(name)
    stall = m["stall_after"] if first else m["stall_again"]
    state = {"at": offset, "n": 0}
    size = max(1, int(m["chunk"]))

    def step():
        if not m["parallel"] and m["_gen"] != gen:
            return
        if sim.vanished:
            return
        at = state["at"]
        state["n"] += 1
        n = state["n"]
        if stall is not None and n > stall:
            return
        chunk = data[at:at + size]
        remaining = len(data) - at - len(chunk)
        if m["error_at"] is not None and n == int(m["error_at"]):
            _push(sim, req, m, b"", at, remaining + len(chunk), result=int(m["error_code"]))
            return
        if m["short_at"] is not None and n == int(m["short_at"]):
            _push(sim, req, m, chunk[:max(0, len(chunk) - 3)], at, remaining, stated=len(chunk))
        elif m["oversize_at"] is not None and n == int(m["oversize_at"]):
            _push(sim, req, m, chunk + b"\xEE" * 7, at, remaining, stated=len(chunk))
        elif m["drop_at"] is not None and n == int(m["drop_at"]):
            m["_seq"] = (m["_seq"] + 1) & 0xFFFF
        else:
            _push(sim, req, m, chunk, at, remaining)
        state["at"] = at + len(chunk)
        if remaining <= 0:
            return
        # One push ahead of the line: a new request can still end the stream.
        if m["gap_ms"]:
            sim.later(int(m["gap_ms"]), step)
        elif sim.baud:
            sim.later_at(sim.tx_busy, step)
        else:
            sim.later_at(time.monotonic(), step)

    step()


@handler(0x00, 0x1F)
def file_request(sim, req):
    if req.get("ack"):
        return None
    m, payload, failure = facts.request(req)
    if failure:
        return failure
    if len(payload) < 11 or payload[0] != 0x03:
        return b"\x02"
    offset = struct.unpack("<I", payload[1:5])[0]
    length = payload[9]
    name = payload[10:10 + max(0, length - 1)].decode("utf-8", "replace")
    m["_gen"] += 1
    m["streams"].append({"name": name, "offset": offset})
    gen = m["_gen"]
    if not m["silent"]:
        # Behind the answer.
        sim.later(1, lambda: _stream(sim, req, m, name, offset, gen))
    return b"\x00\x00"
