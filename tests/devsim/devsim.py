#!/usr/bin/env python3
"""Scripted device on the far side of a pseudo-terminal.

The simulator opens a pseudo-terminal pair, keeps the master side, and prints the path of the
slave side; the program under test opens that path as its serial port. Everything the program
writes is cut into V1 and V3 frames (zavframes.StreamDecoder); each request is answered by the
first matching rule that the test has set, else by a handler of the module it is addressed to,
else not at all.

Control: one JSON object per line on stdin; every command may carry "id", and is answered on
stdout by {"event": "done", "id": ..., ...}. Events on stdout, one JSON object per line:
    {"event": "ready", "pty": "/dev/pts/N"}
    {"event": "rx", ...parsed frame (zavframes.parse)...}      every frame received
    {"event": "tx", "hex": ...}                                every block written
    {"event": "hangup"}                                        after a vanish
    {"event": "back", "pty": "/dev/pts/M"}                     the device is back on a new
                                                               terminal (after "reappear")
    {"event": "held", "sent": n}                               a stream's push was not taken
                                                               whole: the line pushes back
    {"event": "streamed", "sent": n}                           a counted stream is all on the line

Commands:
    rule        add a rule: "match" (fields a request must have: version, cmd_set, cmd_id,
                sender, receiver, ack, payload), "times" (how many requests it takes; default
                for ever), and what to do: "reply" (fields over the default reply, see below;
                null for none), "fault" (see FAULTS), "delay_ms", "extra" (frames sent after the
                reply). Returns {"rule": n}.
    clear       remove every rule.
    send        send one frame: "frame" (zavframes.pack fields), optional "fault", "delay_ms".
    send_hex    write raw bytes ("hex"), optional "delay_ms".
    vanish      hang up now: the slave side sees the terminal go away.
    reappear    after a vanish, come back on a new pseudo-terminal (as a rebooted device comes
                back on a new port); "delay_ms" to wait first.
    termios     the line settings of the terminal as the program left them.
    stats       counters: frames received, frames sent, requests unanswered, bytes received, bytes
                sent (written to the terminal; with --baud, once the line has carried them).
                With "marker": seq, held until that marker frame has come in on the current
                terminal (as for "idle", but whatever the device still has scheduled), so one
                round trip says that everything written before the marker has reached the
                device and what it had answered by then; "marked" as for "idle".
    idle        answered once the device has nothing scheduled: every delayed answer, push,
                vanish and return it had planned has happened (a barrier in time, not a wait);
                with the counters of "stats" as they are then. With "marker": seq, held until the
                marker frame of that seq (BARRIER_SET, MARKER_ID) has come in on the current
                terminal as well, so that one round trip says both that everything written
                before the marker has reached the device and that the device is done with it;
                "marked" says whether it came (false once the terminal went away first).
    rx          every frame received so far (optionally "clear": true).
    echo        "on": write every byte received straight back (raw echo, no decoding).
    quiet       "on": no rx/tx events (for benchmarks).
    stream      push for ever (or "count" pushes) as fast as the line takes them: each push is
                "frame" (pack fields) with the sequence number going up by one from its "seq"
                and the push's number (u32, little-endian, from 0) after its payload. The next
                pushes go out only once the line has taken those before whole (with --baud, once
                the paced line has carried them), so a program that stops reading holds the
                device back, as a real device's full buffer would. Stream pushes make no "tx"
                events; the "held" and "streamed" events above report on them; "stats" counts
                them ("stream_sent") and the times the line held them back ("stream_held").
                "on": false ends the stream; a new stream replaces the one running. The device
                is not idle while a stream has pushes left to send.
    stall       "on": stop reading the terminal (a device that takes no more input).
    canned      "size", "hex": write the given bytes for every "size" bytes received, without
                decoding anything (a device whose answers cost no more than an echo); size 0 ends it.
    quit        end the simulator.

Line options of the process: --baud N paces both directions as a serial line of N baud would
(10 bits a byte: bytes reach the handlers and the program once the line has carried them, those
of a long write to the device in short slices as they come, not all at the end of the write;
what the device sends in answer starts on the line when the frame it answers was whole, however
late this process woke to take it);
--loss P drops each whole frame in either direction with probability P, drawn from --seed S,
so that a run can be repeated exactly; frames of command set 0xEE (a test's barriers, no traffic
of the device) and their answers are never lost. "stats" then also counts the frames the line lost.

Default reply to a request: the same version, sender and receiver swapped, the request's sequence
number, command set and command id, the ack bit set, payload "00" (return code 0). A rule's
"reply" may override any of: version, seq, seq_delta, sender, receiver, cmd_set, cmd_id, ack,
ack_type, encrypt, payload, sender_ext, receiver_ext.

Handlers: modules register Python functions with @handler(cmd_set, cmd_id, module=None); a
handler gets the simulator and the parsed request and returns a reply payload (bytes), a dict of
reply fields, a list of such dicts (several frames), or None (no answer). Load handler modules
with --handlers name (a file devsim_<name>.py beside this one); a handler module may add control
commands of its own with @control(name), a function(sim, cmd, out) that fills the answer, and
keep facts per endpoint in an Endpoints table, whose control command sets and reads them.
"""

import argparse
import errno
import fcntl
import heapq
import importlib
import json
import os
import random
import select
import struct
import sys
import termios
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zavframes  # noqa: E402

FAULTS = {
    "none": "send the frame as built",
    "drop": "send nothing",
    "dup": "send the frame twice",
    "corrupt": "flip one payload (or header) bit after the CRCs are computed",
    "short": "cut the frame's last bytes off",
    "garbage": "send line noise (with stray start bytes) before the frame",
    "split": "write the frame one byte at a time",
    "vanish": "hang up instead of answering",
}

# A test's barrier frames (markers and settling questions): no device speaks this set, and a lossy
# line loses neither them nor their answers, so a barrier never waits on a frame that is gone.
BARRIER_SET = 0xEE
MARKER_ID = 0xED
# A test's settling question: answered with return code 0 (unless a rule says otherwise), so its
# answer comes back behind every answer given before it.
QUESTION_ID = 0xEE

# (cmd_set, cmd_id, module or None) -> function(sim, request) -> payload | fields | [fields] | None
HANDLERS = {}


# name -> function(sim, cmd, out): control commands added by handler modules; out is the answer.
CONTROLS = {}


def control(name):
    """Registers a control command of a handler module (for example the facts of its modules)."""
    def wrap(fn):
        CONTROLS[name] = fn
        return fn
    return wrap


def handler(cmd_set, cmd_id, module=None):
    """Registers a request handler; module is [type, index] or None for any receiver."""
    def wrap(fn):
        key = (cmd_set, cmd_id, tuple(module) if module is not None else None)
        HANDLERS[key] = fn
        return fn
    return wrap


class Endpoints:
    """Facts of a handler module's endpoints, one dict per receiver [type, index], made by
    defaults() on first use. Registers the control command name, which sets an endpoint's facts
    from the command's other fields and answers all of them in "module"."""

    def __init__(self, name, defaults):
        self._defaults = defaults
        self._state = {}
        control(name)(self._configure)

    def __call__(self, receiver):
        key = tuple(receiver)
        if key not in self._state:
            self._state[key] = self._defaults()
        return self._state[key]

    def _configure(self, sim, cmd, out):
        m = self(cmd["module"])
        for k, v in cmd.items():
            if k not in ("cmd", "id", "module"):
                m[k] = v
        out["module"] = dict(m)

    def request(self, req):
        """Appends the request to its endpoint's "received" facts. Returns the facts, the payload
        and, when the facts hold "fail_XX" for the command id (hex), the one-byte return code to
        fail with (else None)."""
        m = self(req["receiver"])
        m["received"].append({"cmd_id": req["cmd_id"], "payload": req["payload"]})
        failure = m.get("fail_%02x" % req["cmd_id"])
        return m, bytes.fromhex(req["payload"]), (bytes([int(failure)]) if failure else None)


class Simulator:
    def __init__(self, keys, baud=0, loss=0.0, seed=0):
        self.keys = keys
        self.baud = int(baud or 0)
        self.loss = float(loss or 0.0)
        self.line_rng = random.Random(seed)
        self.rx_busy = 0.0        # when the paced line has carried everything read so far
        self.tx_busy = 0.0
        # While a timer runs: when it was due. What it sends starts on the line from then, as a
        # device would answer a frame whose last byte came then, however late this process woke.
        self.timer_due = None
        # Paced writes still waiting for the line (timers of write not yet run).
        self.tx_waiting = 0
        self.lost_rx = 0
        self.lost_tx = 0
        self.master, self.slave = os.openpty()
        self.path = os.ttyname(self.slave)
        self._make_line_hostile()
        os.set_blocking(self.master, False)
        self.decoder = zavframes.StreamDecoder(self.keys, on_tunnel=self._on_tunnel)
        self.rules = []
        self.next_rule = 1
        self.timers = []          # heap of (due, n, callable)
        self.timer_n = 0
        self.received = []
        self.sent = 0
        self.unanswered = 0
        self.quiet = False
        self.echo = False
        self.vanished = False
        self.stalled = False
        self.canned = None        # (size, answer bytes)
        self.canned_pending = 0
        self.stream = None        # the running stream (see _stream_more)
        self.bytes_in = 0
        self.bytes_out = 0
        self.out_queue = bytearray()
        self.old_slaves = []
        self.line_number = 0      # counts the terminals after reappear
        self.idle_waiters = []    # answers of "idle" held until nothing is scheduled
        self.last_marker = None   # (terminal number, seq) of the last marker frame received

    def _make_line_hostile(self):
        # Leave the terminal the way a fresh port may be found: canonical input, echo, CR/LF
        # translation, XON/XOFF, 7 data bits with parity and two stop bits. The program under test
        # must undo all of it.
        a = termios.tcgetattr(self.slave)
        a[0] |= termios.ICRNL | termios.IXON | termios.IXOFF | termios.IXANY
        a[1] |= termios.OPOST | termios.ONLCR
        a[2] = (a[2] & ~termios.CSIZE) | termios.CS7 | termios.PARENB | termios.CSTOPB | termios.CRTSCTS
        a[2] &= ~termios.CLOCAL
        a[3] |= termios.ICANON | termios.ECHO | termios.ISIG | termios.IEXTEN
        termios.tcsetattr(self.slave, termios.TCSANOW, a)

    # --- output -----------------------------------------------------------------------------

    def emit(self, obj):
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()

    def _line_time(self, n):
        return n * 10.0 / self.baud

    def write(self, data, report=True):
        if self.vanished or not data:
            return
        if self.baud:
            # The bytes leave once the line has carried them and everything before them.
            now = time.monotonic() if self.timer_due is None else self.timer_due
            self.tx_busy = max(now, self.tx_busy) + self._line_time(len(data))
            data = bytes(data)
            line = self.line_number
            if not self.tx_waiting and self.tx_busy <= time.monotonic():
                # The line has carried it while the answer was being worked out: it goes now,
                # not one pass of the loop later.
                self._write_now(data, line, report)
                return
            self.tx_waiting += 1
            self.later_at(self.tx_busy, lambda: self._write_paced(data, line, report))
            return
        self._write_now(data, report=report)

    def _write_paced(self, data, line, report=True):
        self.tx_waiting -= 1
        self._write_now(data, line, report)

    # Pushes of a stream packed at a time: packing is the slow part here, and one write of a few
    # of them lets the line take what it can.
    STREAM_BATCH_BYTES = 4096

    def start_stream(self, cmd):
        frame = dict(cmd.get("frame", {}))
        count = cmd.get("count")
        self.stream = {
            "frame": frame,
            "payload": frame.get("payload", ""),
            "seq": int(frame.get("seq", 0)),
            "count": None if count is None else int(count),
            "n": 0,
            "held": 0,         # times the line held the stream back
            "holding": False,
            "done": False,
        }

    def _streaming(self):
        s = self.stream
        return s is not None and not s["done"] and not self.vanished

    def _stream_more(self):
        """Puts the stream's next pushes on the line once it has taken those before."""
        s = self.stream
        if not self._streaming():
            return
        if self.out_queue:
            self._note_hold()
            return
        if self.tx_waiting:
            return
        s["holding"] = False
        if s["count"] is not None and s["n"] >= s["count"]:
            s["done"] = True
            self.emit({"event": "streamed", "sent": s["n"]})
            return
        batch = bytearray()
        while len(batch) < self.STREAM_BATCH_BYTES and (s["count"] is None or s["n"] < s["count"]):
            f = dict(s["frame"])
            f["seq"] = (s["seq"] + s["n"]) & 0xFFFF
            f["payload"] = s["payload"] + struct.pack("<I", s["n"] & 0xFFFFFFFF).hex()
            s["n"] += 1
            if self.line_drops():
                self.lost_tx += 1
                continue
            batch += zavframes.pack(f, self.keys)
        self.write(bytes(batch), report=False)
        if self.out_queue:
            self._note_hold()

    def _note_hold(self):
        # The terminal took less than it was given: the program's reader has fallen behind.
        s = self.stream
        if not s["holding"]:
            s["holding"] = True
            s["held"] += 1
            if s["held"] == 1:
                self.emit({"event": "held", "sent": s["n"]})

    def _write_now(self, data, line=None, report=True):
        # Bytes meant for a terminal that has since gone are lost with it.
        if self.vanished or (line is not None and line != self.line_number):
            return
        self.out_queue += data
        self.bytes_out += len(data)
        self.sent += 1
        if report and not self.quiet:
            self.emit({"event": "tx", "hex": bytes(data).hex()})
        self._flush()

    def _flush(self):
        while self.out_queue and not self.vanished:
            try:
                n = os.write(self.master, self.out_queue)
            except BlockingIOError:
                return
            except OSError:
                return
            del self.out_queue[:n]

    def later(self, delay_ms, fn):
        """Runs fn after delay_ms; returns what cancel takes (None when it ran at once)."""
        if delay_ms and delay_ms > 0:
            self.timer_n += 1
            heapq.heappush(self.timers, (time.monotonic() + delay_ms / 1000.0, self.timer_n, fn))
            return self.timer_n
        fn()
        return None

    def cancel(self, n):
        """Drops a timer of later that has nothing left to do, so that "idle" does not wait for it."""
        kept = [t for t in self.timers if t[1] != n]
        if len(kept) != len(self.timers):
            self.timers = kept
            heapq.heapify(self.timers)

    def later_at(self, due, fn):
        self.timer_n += 1
        heapq.heappush(self.timers, (due, self.timer_n, fn))

    def line_drops(self):
        """True when the line loses the next frame (seeded, so a run repeats exactly)."""
        return self.loss > 0 and self.line_rng.random() < self.loss

    def send_frame(self, data, fault="none", delay_ms=0, lossless=False):
        data = bytearray(data)
        if fault == "drop":
            return
        if fault != "vanish" and not lossless and self.line_drops():
            self.lost_tx += 1
            return
        if fault == "vanish":
            self.later(delay_ms, self.vanish)
            return
        if fault == "corrupt":
            at = 11 if len(data) > 13 else len(data) // 2
            data[at] ^= 0x10
        elif fault == "short":
            data = data[:max(1, len(data) - 3)]
        elif fault == "garbage":
            noise = bytearray(random.Random(len(data)).randrange(256) for _ in range(23))
            noise[3] = 0x55
            noise[11] = 0x55
            data = noise + data
        if fault == "split":
            for i, b in enumerate(bytes(data)):
                self.later(delay_ms + i, lambda b=b: self.write(bytes([b])))
            return
        self.later(delay_ms, lambda: self.write(bytes(data)))
        if fault == "dup":
            self.later(delay_ms, lambda: self.write(bytes(data)))

    def vanish(self):
        if self.vanished:
            return
        self.vanished = True
        # Closing the master hangs the terminal up for whoever has the slave side open. Our own
        # slave descriptor stays open until this process ends, so the terminal's number is not
        # handed to another simulator while a test may still point at it (a link to this path
        # would otherwise come back to life as somebody else's device).
        try:
            os.close(self.master)
        except OSError:
            pass
        self.emit({"event": "hangup"})

    def vanish_once_read(self, then=None, give_up=None):
        """Vanishes once the program has read every byte written to it, then calls then: a device
        that answers and then goes away (a reboot) does not take its answer with it, however late
        the program reads. A program that has stopped reading loses the bytes after two seconds."""
        if self.vanished:
            return
        give_up = give_up or time.monotonic() + 2.0
        if (self.out_queue or self._unread()) and time.monotonic() < give_up:
            self.later(1, lambda: self.vanish_once_read(then, give_up))
            return
        self.vanish()
        if then:
            then()

    def _unread(self):
        try:
            return struct.unpack("i", fcntl.ioctl(self.slave, termios.FIONREAD, b"\0\0\0\0"))[0]
        except OSError:
            return 0

    def reappear(self):
        """Comes back after a vanish on a fresh pseudo-terminal, with an empty line: the old
        terminal stays held (see vanish), so the new one has another number."""
        if not self.vanished:
            return
        self.old_slaves.append(self.slave)
        self.master, self.slave = os.openpty()
        self.path = os.ttyname(self.slave)
        self._make_line_hostile()
        os.set_blocking(self.master, False)
        self.decoder = zavframes.StreamDecoder(self.keys, on_tunnel=self._on_tunnel)
        self.out_queue = bytearray()
        self.rx_busy = self.tx_busy = 0.0
        self.line_number += 1
        self.vanished = False
        self.emit({"event": "back", "pty": self.path})

    # --- input ------------------------------------------------------------------------------

    def _on_tunnel(self, payload):
        # Frames carried inside a V3 general-file-transfer frame run through the decoder again.
        self._frames(self.decoder.feed(payload))

    # Bytes read at once reach the device in slices of this size, each when the line has carried
    # it: a frame is whole when its last byte has come, not when the last byte of a long write has.
    RX_SLICE = 64

    def on_bytes(self, data):
        if self.baud:
            # Bytes the program wrote reach the device at the line's pace.
            self.rx_busy = max(time.monotonic(), self.rx_busy)
            for at in range(0, len(data), self.RX_SLICE):
                chunk = data[at:at + self.RX_SLICE]
                self.rx_busy += self._line_time(len(chunk))
                self.later_at(self.rx_busy, lambda chunk=chunk: self._on_bytes_now(chunk))
            return
        self._on_bytes_now(data)

    def _on_bytes_now(self, data):
        self.bytes_in += len(data)
        if self.canned:
            size, answer = self.canned
            self.canned_pending += len(data)
            while self.canned_pending >= size:
                self.canned_pending -= size
                self.write(answer)
            return
        if self.echo:
            self.write(data)
            return
        self._frames(self.decoder.feed(data))

    def _frames(self, frames):
        for version, f in frames:
            req = zavframes.parse(f, version)
            if req["cmd_set"] != BARRIER_SET and self.line_drops():
                self.lost_rx += 1
                continue
            self.received.append(req)
            if req["cmd_set"] == BARRIER_SET and req["cmd_id"] == MARKER_ID:
                self.last_marker = (self.line_number, req["seq"])
            if not self.quiet:
                ev = dict(req)
                ev["event"] = "rx"
                self.emit(ev)
            self.on_request(req)

    def on_request(self, req):
        for rule in self.rules:
            if rule["times"] is not None and rule["times"] <= 0:
                continue
            if not matches(rule["match"], req):
                continue
            if rule["times"] is not None:
                rule["times"] -= 1
            self.apply(rule, req)
            return
        if req["cmd_set"] == BARRIER_SET and req["cmd_id"] == QUESTION_ID:
            self.send_frame(self.build_reply(req, {"payload": "00"}), "none", 0, True)
            return
        fn = HANDLERS.get((req["cmd_set"], req["cmd_id"], tuple(req["receiver"]))) \
            or HANDLERS.get((req["cmd_set"], req["cmd_id"], None))
        if fn is None:
            self.unanswered += 1
            return
        out = fn(self, req)
        if out is None:
            self.unanswered += 1
            return
        if isinstance(out, (bytes, bytearray)):
            out = {"payload": bytes(out).hex()}
        for fields in out if isinstance(out, list) else [out]:
            self.send_frame(self.build_reply(req, fields))

    def apply(self, rule, req):
        fault = rule.get("fault", "none")
        delay = int(rule.get("delay_ms", 0))
        if fault == "vanish":
            self.later(delay, self.vanish)
            return
        if rule.get("reply", {}) is not None:
            self.send_frame(self.build_reply(req, rule.get("reply") or {}), fault, delay,
                            req["cmd_set"] == BARRIER_SET)
        else:
            self.unanswered += 1
        for extra in rule.get("extra", []):
            self.send_frame(zavframes.pack(extra, self.keys), "none", delay)

    def build_reply(self, req, over):
        f = {
            "version": req["version"],
            "sender": req["receiver"],
            "receiver": req["sender"],
            "seq": req["seq"],
            "cmd_set": req["cmd_set"],
            "cmd_id": req["cmd_id"],
            "ack": True,
            "ack_type": 0,
            "encrypt": 0,
            "payload": "00",
        }
        if req["version"] == 3:
            f["sender_ext"] = req.get("receiver_ext", 0)
        f.update({k: v for k, v in over.items() if k != "seq_delta"})
        if "seq_delta" in over:
            f["seq"] = (req["seq"] + int(over["seq_delta"])) & 0xFFFF
        return zavframes.pack(f, self.keys)

    # --- control ----------------------------------------------------------------------------

    def command(self, cmd):
        name = cmd.get("cmd")
        out = {"event": "done", "id": cmd.get("id"), "cmd": name}
        if name == "rule":
            rule = {
                "n": self.next_rule,
                "match": cmd.get("match", {}),
                "times": cmd.get("times"),
                "reply": cmd.get("reply", {}),
                "fault": cmd.get("fault", "none"),
                "delay_ms": cmd.get("delay_ms", 0),
                "extra": cmd.get("extra", []),
            }
            if rule["fault"] not in FAULTS:
                out["error"] = "unknown fault %r" % rule["fault"]
            else:
                self.rules.append(rule)
                out["rule"] = self.next_rule
                self.next_rule += 1
        elif name == "clear":
            self.rules = []
        elif name == "send":
            self.send_frame(zavframes.pack(cmd["frame"], self.keys), cmd.get("fault", "none"),
                            int(cmd.get("delay_ms", 0)))
        elif name == "send_hex":
            data = bytes.fromhex(cmd.get("hex", ""))
            self.later(int(cmd.get("delay_ms", 0)), lambda: self.write(data))
        elif name == "vanish":
            self.vanish()
        elif name == "reappear":
            self.later(int(cmd.get("delay_ms", 0)), self.reappear)
        elif name == "termios":
            out.update(self.line_settings())
        elif name == "stats":
            if cmd.get("marker") is not None:
                out["_marker"] = (self.line_number, int(cmd["marker"]) & 0xFFFF)
                out["_busy_too"] = True
                self.idle_waiters.append(out)
                self._answer_idle()
                return
            out.update(self.stats())
        elif name == "rx":
            out["frames"] = self.received
            if cmd.get("clear"):
                self.received = []
        elif name == "echo":
            self.echo = bool(cmd.get("on", True))
        elif name == "canned":
            size = int(cmd.get("size", 0))
            self.canned = (size, bytes.fromhex(cmd.get("hex", ""))) if size > 0 else None
            self.canned_pending = 0
        elif name == "stall":
            self.stalled = bool(cmd.get("on", True))
        elif name == "quiet":
            self.quiet = bool(cmd.get("on", True))
        elif name == "stream":
            if cmd.get("on", True):
                self.start_stream(cmd)
            else:
                self.stream = None
        elif name == "idle":
            if cmd.get("marker") is not None:
                out["_marker"] = (self.line_number, int(cmd["marker"]) & 0xFFFF)
            self.idle_waiters.append(out)
            self._answer_idle()
            return
        elif name == "quit":
            self.emit(out)
            sys.exit(0)
        elif name in CONTROLS:
            CONTROLS[name](self, cmd, out)
        else:
            out["error"] = "unknown command %r" % name
        self.emit(out)

    def line_settings(self):
        if self.vanished:
            return {"error": "vanished"}
        iflag, oflag, cflag, lflag, ispeed, ospeed, cc = termios.tcgetattr(self.slave)
        speeds = {getattr(termios, n): int(n[1:]) for n in dir(termios)
                  if n.startswith("B") and n[1:].isdigit()}
        return {
            "iflag": iflag, "oflag": oflag, "cflag": cflag, "lflag": lflag,
            "ispeed": speeds.get(ispeed, -1), "ospeed": speeds.get(ospeed, -1),
            "data_bits": {termios.CS5: 5, termios.CS6: 6, termios.CS7: 7, termios.CS8: 8}[cflag & termios.CSIZE],
            "parity": bool(cflag & termios.PARENB),
            "two_stop_bits": bool(cflag & termios.CSTOPB),
            "rtscts": bool(cflag & termios.CRTSCTS),
            "clocal": bool(cflag & termios.CLOCAL),
            "cread": bool(cflag & termios.CREAD),
            "xon_xoff": bool(iflag & (termios.IXON | termios.IXOFF | termios.IXANY)),
            "canonical": bool(lflag & termios.ICANON),
            "echo": bool(lflag & termios.ECHO),
            "signals": bool(lflag & termios.ISIG),
            "crlf": bool(iflag & (termios.ICRNL | termios.INLCR | termios.IGNCR)),
            "opost": bool(oflag & termios.OPOST),
            "vmin": cc[termios.VMIN] if isinstance(cc[termios.VMIN], int) else ord(cc[termios.VMIN]),
        }

    def stats(self):
        s = self.stream or {"n": 0, "held": 0}
        return dict(received=len(self.received), sent=self.sent, unanswered=self.unanswered,
                    bytes_in=self.bytes_in, bytes_out=self.bytes_out, lost_rx=self.lost_rx, lost_tx=self.lost_tx,
                    stream_sent=s["n"], stream_held=s["held"])

    def _answer_idle(self):
        idle = not (self.timers or (self.out_queue and not self.vanished) or self._streaming())
        held = []
        for out in self.idle_waiters:
            if not idle and not out.get("_busy_too"):
                held.append(out)
                continue
            out.pop("_busy_too", None)
            want = out.get("_marker")
            if want is not None:
                # The marker is still on its way on the terminal it was written to: wait for it.
                # Once that terminal is gone it never comes.
                if self.last_marker != want and want[0] == self.line_number and not self.vanished:
                    held.append(out)
                    continue
                out["marked"] = self.last_marker == want
                del out["_marker"]
            out.update(self.stats())
            self.emit(out)
        self.idle_waiters = held

    # --- main loop --------------------------------------------------------------------------

    def run(self, script):
        for cmd in script:
            self.command(cmd)
        self.emit({"event": "ready", "pty": self.path})
        stdin = sys.stdin.fileno()
        pending = b""
        while True:
            self._stream_more()
            timeout = None
            if self.timers:
                timeout = max(0.0, self.timers[0][0] - time.monotonic())
            if self._streaming() and not self.out_queue and not self.tx_waiting:
                timeout = 0.0   # the line has taken the last pushes: the next go at once
            rd = [stdin] + ([self.master] if not self.vanished and not self.stalled else [])
            wr = [self.master] if self.out_queue and not self.vanished else []
            r, w, _ = select.select(rd, wr, [], timeout)
            now = time.monotonic()
            while self.timers and self.timers[0][0] <= now:
                due, _, fn = heapq.heappop(self.timers)
                self.timer_due = due
                try:
                    fn()
                finally:
                    self.timer_due = None
            if w:
                self._flush()
            if not self.vanished and self.master in r:
                try:
                    data = os.read(self.master, 65536)
                except BlockingIOError:
                    data = None
                except OSError as e:
                    if e.errno != errno.EIO:
                        raise
                    data = None   # no one has the slave open right now
                    time.sleep(0.005)
                if data:
                    self.on_bytes(data)
            if stdin in r:
                chunk = os.read(stdin, 65536)
                if not chunk:
                    return
                pending += chunk
                while b"\n" in pending:
                    line, pending = pending.split(b"\n", 1)
                    if line.strip():
                        self.command(json.loads(line))
            if self.idle_waiters:
                self._answer_idle()


def matches(match, req):
    for key, want in match.items():
        have = req.get(key)
        if key in ("sender", "receiver"):
            if list(have) != list(want):
                return False
        elif key == "payload":
            if not have.startswith(want.lower()):
                return False
        elif have != want:
            return False
    return True


def _tight_timer_slack():
    """Asks the kernel to wake this process at its timers' due times: by default it may wake a
    sleeper up to 50 us late (to batch wake-ups), and on a paced line every byte and answer runs
    from these timers, a few of them in each request's round trip. Linux only; elsewhere nothing
    changes."""
    try:
        import ctypes
        pr_set_timerslack = 29
        ctypes.CDLL(None, use_errno=True).prctl(pr_set_timerslack, 1, 0, 0, 0)
    except (OSError, AttributeError):
        pass


def main(argv=None):
    ap = argparse.ArgumentParser(description="scripted device on a pseudo-terminal")
    ap.add_argument("--keys", help="INI file with the scrambling keys (default $ZAV_KEYS_FILE)")
    ap.add_argument("--script", help="JSON file: a list of commands run before start")
    ap.add_argument("--handlers", action="append", default=[],
                    help="handler module devsim_<name>.py to load (repeatable)")
    ap.add_argument("--baud", type=int, default=0, help="pace both directions as a line of this rate")
    ap.add_argument("--loss", type=float, default=0.0, help="chance that the line loses a frame")
    ap.add_argument("--seed", type=int, default=0, help="seed of the line's losses")
    args = ap.parse_args(argv)
    # Handler modules import this file as "devsim"; let them find the running copy.
    sys.modules.setdefault("devsim", sys.modules[__name__])
    for name in args.handlers:
        importlib.import_module("devsim_" + name)
    script = []
    if args.script:
        with open(args.script, encoding="utf-8") as f:
            script = json.load(f)
    if args.baud:
        _tight_timer_slack()
    Simulator(zavframes.load_keys(args.keys), args.baud, args.loss, args.seed).run(script)
    return 0


if __name__ == "__main__":
    sys.exit(main())
