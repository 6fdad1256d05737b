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
    repeat_at     the push of that number is sent twice in a row (None)
    restate_at    the push of that number states a file 100 bytes larger than the others do (None)
    fail_1f, fail_20   return code with which that request fails instead
    generated     name -> size of files whose bytes are made, not given: byte i is i % 251 (a device
                  with a file far larger than a test holds, up to 4 GiB); listed after "files"
    chaos         a line that does what it likes with pushes, drawn from a generator seeded with
                  "seed" (one per module and chaos object, so that a run repeats): each push is
                  lost with probability "lose", cut short under its 13-byte head (a push the host
                  cannot read) with "shorten", cut inside its data (it carries less than it states)
                  with "cut", sent twice in a row with "repeat", or held back and sent after the
                  next push with "reorder" (all 0 when not given; None: no chaos)
    received      every request as {"cmd_id", "payload"}
    streams       the streams started so far, each {"name", "offset"}
    first_streams the names whose first stream has started (set [] to start over)
"""

import json
import random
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
        "repeat_at": None,
        "restate_at": None,
        "generated": {},
        "chaos": None,
        "received": [],
        "streams": [],
        "_gen": 0,
        "_seq": 0x5000,
        "first_streams": [],
    }


facts = devsim.Endpoints("rclog", _defaults)

# The generators of "chaos", by module and chaos object (not among the facts, which are answered
# as JSON).
_chaos_rngs = {}
_PATTERN = bytes(range(251)) * 64


def _names(m):
    return list(m["files"]) + [n for n in m["generated"] if n not in m["files"]]


class _FileBytes:
    """A file's bytes: given in "files", or made for "generated"."""

    def __init__(self, m, name):
        self.size = int(m["generated"][name]) if name in m["generated"] and name not in m["files"] else None
        self.data = None if self.size is not None else bytes.fromhex(m["files"].get(name, ""))
        if self.data is not None:
            self.size = len(self.data)

    def __len__(self):
        return self.size

    def chunk(self, at, n):
        n = max(0, min(n, self.size - at))
        if self.data is not None:
            return self.data[at:at + n]
        out = bytearray()
        while len(out) < n:
            start = (at + len(out)) % 251
            out += _PATTERN[start:start + min(n - len(out), len(_PATTERN) - start)]
        return bytes(out)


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
        names = [n.encode("utf-8") for n in _names(m)]
    count = len(names) if m["list_count"] is None else int(m["list_count"])
    body = struct.pack("<I", count) + b"".join(bytes([len(n)]) + n + b"\x00" for n in names)
    if m["list_cut"]:
        body = body[:max(0, len(body) - int(m["list_cut"]))]
    return b"\x00" + body


def _frame(sim, req, m, payload):
    m["_seq"] = (m["_seq"] + 1) & 0xFFFF
    sim.send_frame(sim.build_reply(req, {"seq": m["_seq"], "ack": False, "payload": payload.hex()}))


def _chaos(m, receiver):
    key = (tuple(receiver), json.dumps(m["chaos"], sort_keys=True))
    if key not in _chaos_rngs:
        _chaos_rngs[key] = random.Random(int(m["chaos"].get("seed", 0)))
    return _chaos_rngs[key]


def _push(sim, req, m, state, data, offset, remaining, result=0, stated=None):
    length = len(data) if stated is None else stated
    payload = struct.pack("<BIII", result, offset, remaining, length) + data
    if not m["chaos"]:
        _frame(sim, req, m, payload)
        return
    c = m["chaos"]
    rng = _chaos(m, req["receiver"])
    held, state["held"] = state.get("held"), None
    r = rng.random()
    edges = []
    for k in ("lose", "shorten", "cut", "repeat", "reorder"):
        edges.append((k, (edges[-1][1] if edges else 0.0) + float(c.get(k, 0) or 0)))
    what = next((k for k, edge in edges if r < edge), None)
    if what == "lose":
        m["_seq"] = (m["_seq"] + 1) & 0xFFFF
    elif what == "shorten":
        _frame(sim, req, m, payload[:rng.randrange(0, 13)])
    elif what == "cut" and len(payload) > 13:
        _frame(sim, req, m, payload[:rng.randrange(13, len(payload))])
    elif what == "repeat":
        _frame(sim, req, m, payload)
        _frame(sim, req, m, payload)
    elif what == "reorder" and held is None:
        state["held"] = payload
    else:
        _frame(sim, req, m, payload)
    if held is not None:
        _frame(sim, req, m, held)


def _stream(sim, req, m, name, offset, gen):
    data = _FileBytes(m, name)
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
        chunk = data.chunk(at, size)
        remaining = len(data) - at - len(chunk)
        if m["error_at"] is not None and n == int(m["error_at"]):
            _push(sim, req, m, state, b"", at, remaining + len(chunk), result=int(m["error_code"]))
            return
        if m["short_at"] is not None and n == int(m["short_at"]):
            _push(sim, req, m, state, chunk[:max(0, len(chunk) - 3)], at, remaining, stated=len(chunk))
        elif m["oversize_at"] is not None and n == int(m["oversize_at"]):
            _push(sim, req, m, state, chunk + b"\xEE" * 7, at, remaining, stated=len(chunk))
        elif m["drop_at"] is not None and n == int(m["drop_at"]):
            m["_seq"] = (m["_seq"] + 1) & 0xFFFF
        elif m["repeat_at"] is not None and n == int(m["repeat_at"]):
            _push(sim, req, m, state, chunk, at, remaining)
            _push(sim, req, m, state, chunk, at, remaining)
        elif m["restate_at"] is not None and n == int(m["restate_at"]):
            _push(sim, req, m, state, chunk, at, remaining + 100)
        else:
            _push(sim, req, m, state, chunk, at, remaining)
        state["at"] = at + len(chunk)
        if remaining <= 0:
            if state.get("held") is not None:
                _frame(sim, req, m, state["held"])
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
        # Behind the answer: due at once, the stream starts on the simulator's next pass, once the
        # answer has gone. A wait of its own would leave the stream to come after a host that saw
        # the answer and nothing more had moved its clock on.
        sim.later_at(time.monotonic(), lambda: _stream(sim, req, m, name, offset, gen))
    return b"\x00\x00"
