"""Sending side of the general file transfer (command 0x2A downloads), for devsim.py --handlers
ftsender. A module becomes a sender with the control command "ftsender":

    {"cmd": "ftsender", "module": [29, 3], "files": {"/log/a.bin": "<hex>"}, ...}

It answers the send-file request (0x08) for a known path with code 0 and pushes the receive
request (0x01: size, name); once the host accepts it, it pushes every data block (0x04, 976 bytes
each unless "block_size" says otherwise); an empty file's verify request (0x03, MD5) follows at once. The host's
lost-list acknowledgements (number 0) make it send the named blocks again, and the tail after the
highest block the host holds; the verify request goes once a lost list shows the whole file held. A
block or the digest goes again for a later list only once its last copy has left the line: no
window of real time decides it, so a host whose clock runs faster than the device's (a test's
manual clock) is answered at every list. The verify acknowledgement (the number of one of the
exchange's verify requests) ends the exchange; an acknowledgement answers the receive request of
the current exchange only. The file-list request (0x06) is answered with code 0, a byte
and the device path of a listing file (itself one of "files"), or with "list_code".

By default it plays the plain device: its receive request is pushed again, until the host
answers it, 5 times 1 s apart; once those have run out unanswered, the host's engine writing the
send-file request again starts them over (the host is still asking for the file). "rich": true
repeats it 20 times 300 ms apart instead (settings announce_tries and announce_ms, unless given).

Settings (defaults):
    files          device path -> content (hex)
    send_code      return code of the send-file request (0); list_code of the file-list one (0)
    list_path      device path given in the file-list reply ("/tmp/ls.json")
    name           file name in the receive request (the path's last component)
    size           size in the receive request (the content's length)
    drop_blocks    blocks lost on their first send ([]); dup_blocks sent twice ([])
    lose_copies    block -> n: the first n copies of that block are lost, resends included ({})
    lose_digests   this many verify requests are lost (0)
    reorder        send the blocks of each pair in swapped order (false)
    wrong_digest   the verify request carries a wrong digest (false)
    stop_after     after this block nothing more is sent (-1: never)
    vanish_at      the device hangs up after this block (-1: never)
    notice_after   [block, flag]: a control notice after that block (null)
    extra_pushes   [{"after": block, "hex": payload, "sender": [t, i], "ext": flag}]: raw pushes after
                   a block (sender and V3 flag default to the module's own)
    repeat_request [block, name, size]: the receive request again after that block (name and size
                   null: the file's own), as when the host's answer was lost (null)
    push_silent    accept the send-file request but push nothing (false)
    announce_delay_ms  the first receive request goes this long after the reply (2)
    lose_replies   this many send-file replies are lost on the line (the request is still acted
                   on) (0)
    request_silent never answer the send-file request (false)
    per_file       device path -> settings that apply while that file is sent ({}): one file of
                   many may be missing a name, fail or be asked for again
    late_announce  [ms, how]: once the host has answered a file's digest, that file's receive
                   request comes once more ms later, while the next file may be under way (null):
                   "duplicate" is the same frame again, as a line that delivers it late;
                   "repeat" is a repeat pushed anew whose answer the device takes for its current
                   file, as a device whose repeat outlived the host's answer

"ftsender_state" answers: requests (payload hex), receive_acks, verify_acks (codes), windows (the
window of every receive-request acknowledgement), lost_acks (payload hex of the last), sent (block
frames), resent, stops, seen (every [version, V3 flag] the host's frames came with).
"""

import hashlib
import struct
import time

import devsim
import zavframes
from devsim import handler

SENDERS = {}

DEFAULTS = {
    "files": {}, "send_code": 0, "list_code": 0, "list_path": "/tmp/ls.json", "name": None, "size": None,
    "block_size": 976, "drop_blocks": [], "dup_blocks": [], "reorder": False, "wrong_digest": False,
    "stop_after": -1, "vanish_at": -1, "notice_after": None, "extra_pushes": [], "push_silent": False,
    "request_silent": False, "repeat_request": None, "announce_tries": 5, "announce_ms": 1000, "rich": False,
    "announce_delay_ms": 2, "lose_replies": 0, "per_file": {}, "lose_copies": {}, "lose_digests": 0,
    "late_announce": None,
}

# What the rich device does beyond the plain one.
RICH = {"announce_tries": 20, "announce_ms": 300}


class Sender:
    def __init__(self, module, settings):
        self.module = list(module)
        self.s = dict(DEFAULTS)
        if settings.get("rich"):
            self.s.update(RICH)
        self.s.update(settings)
        self.base = dict(self.s)
        self.requests = []
        self.receive_acks = []
        self.windows = []
        self.seen = []
        self.verify_acks = []
        self.lost_acks = 0
        self.last_lost = ""
        self.sent = 0
        self.resent = 0
        self.stops = 0
        self.push_seq = 1000
        self.content = None
        self.stopped = False
        self.host = [10, 0]
        self.version = 1
        self.ext = 0
        self.dropped = set()
        self.copies = {}
        self.digests = 0
        self.rr_frame = None
        self.left_at = {}         # block -> when its last copy leaves the line
        self.verify_left = 0.0    # when the last verify request leaves the line
        self.verify_seqs = set()  # numbers of this exchange's verify requests
        self.all_sent = False
        self.streaming = False
        self.rr_seq = None
        self.announced = (0, b"")
        self.exchange = 0
        self.replies_lost = 0
        self.last_request = None
        self.announcing = False   # repeats of the receive request still to come
        self.repeat_timer = None

    def state(self):
        return {"requests": self.requests, "receive_acks": self.receive_acks, "windows": self.windows,
                "seen": sorted(self.seen), "verify_acks": self.verify_acks,
                "lost_acks": self.lost_acks, "last_lost": self.last_lost, "sent": self.sent,
                "resent": self.resent, "stops": self.stops}

    def push(self, sim, payload, sender=None, ext=None, lost=False):
        self.push_seq = (self.push_seq + 1) & 0xFFFF or 1
        f = {"version": self.version, "sender": sender or self.module, "receiver": self.host, "seq": self.push_seq,
             "cmd_set": 0, "cmd_id": 0x2A, "ack": False, "ack_type": 1, "payload": bytes(payload).hex()}
        if self.version == 3:
            f["sender_ext"] = self.ext if ext is None else ext
        self.last_frame = zavframes.pack(f, sim.keys)
        if bytes(payload[:1]) == b"\x03":
            self.verify_seqs.add(self.push_seq)
        if not lost:
            sim.send_frame(self.last_frame)
        return self.push_seq

    def blocks(self):
        bs = int(self.s["block_size"])
        return (len(self.content) + bs - 1) // bs

    def block(self, seq):
        bs = int(self.s["block_size"])
        return bytes([0x04]) + struct.pack("<I", seq) + self.content[seq * bs:(seq + 1) * bs]

    def on_frame(self, sim, req):
        payload = bytes.fromhex(req["payload"])
        self.host = list(req["sender"])
        self.version = req["version"]
        self.ext = req.get("receiver_ext", 0)
        if [self.version, self.ext] not in self.seen:
            self.seen.append([self.version, self.ext])
        if req.get("ack"):
            self.on_ack(sim, req, payload)
            return None
        if not payload:
            return None
        if payload[0] == 0x08:
            return self.on_send_file(sim, payload, req["seq"])
        if payload[0] == 0x06:
            self.requests.append(payload.hex())
            if self.s["list_code"]:
                return bytes([self.s["list_code"]])
            return bytes([0, 1]) + self.s["list_path"].encode("latin-1")
        if payload[0] == 0x09:
            self.stops += 1
            self.stopped = True
            return bytes([0])
        return None

    def on_send_file(self, sim, payload, seq):
        self.requests.append(payload.hex())
        asked = payload[2:2 + payload[1]].split(b"\x00", 1)[0].decode("latin-1") if len(payload) > 1 else ""
        self.s = dict(self.base)
        self.s.update(self.base["per_file"].get(asked, {}))
        if self.s["request_silent"]:
            return None
        # The host's engine writes a request again, with its sequence number, when the reply is
        # late: the same request is answered again, and the file already under way goes on.
        again = self.last_request == (seq, payload) and self.content is not None and not self.stopped
        self.last_request = (seq, payload)
        if again and not self.s["send_code"]:
            if not self.announcing and not self.streaming and not self.receive_acks and not self.s["push_silent"]:
                self.start_announcing(sim)
            return bytes([0])
        n = payload[1]
        # A path may come NUL-padded; the device reads it up to the first NUL.
        path = payload[2:2 + n].split(b"\x00", 1)[0].decode("latin-1")
        files = self.s["files"]
        if self.s["send_code"]:
            return bytes([self.s["send_code"]])
        if path not in files:
            return bytes([0xE3])
        self.content = bytes.fromhex(files[path])
        # Repeats still pending from an earlier file belong to that exchange, not to this one.
        self.exchange += 1
        self.receive_acks = []
        self.windows = []
        self.stopped = False
        self.all_sent = False
        self.streaming = False
        self.dropped = set()
        self.copies = {}
        self.digests = 0
        self.left_at = {}
        # The digest of the file before was sent for that file: this one's goes at its first
        # complete list, however soon after; acknowledgements of that exchange's pushes are not
        # this one's.
        self.verify_left = 0.0
        self.verify_seqs = set()
        self.rr_seq = None
        if not self.s["push_silent"]:
            name = self.s["name"] if self.s["name"] is not None else path.rsplit("/", 1)[-1]
            size = self.s["size"] if self.s["size"] is not None else len(self.content)
            self.announced = (size, name.encode("latin-1"))
            self.start_announcing(sim)
        if self.replies_lost < int(self.s["lose_replies"]):
            self.replies_lost += 1
            return None
        return bytes([0])

    def start_announcing(self, sim):
        size, raw = self.announced
        exchange = self.exchange
        self.announcing = True
        sim.later(int(self.s["announce_delay_ms"]),
                  lambda: self.announce(sim, size, raw, exchange, int(self.s["announce_tries"])))

    def announce(self, sim, size, raw, exchange, left):
        # Pushed again until the host answers it (the push or its answer may be lost).
        if exchange != self.exchange:
            return
        self.announcing = False
        if self.streaming or self.stopped or self.receive_acks and self.receive_acks[-1] != 0:
            return
        self.receive_request(sim, size, raw)
        if left > 1:
            self.announcing = True
            self.repeat_timer = sim.later(int(self.s["announce_ms"]),
                                          lambda: self.announce(sim, size, raw, exchange, left - 1))

    def receive_request(self, sim, size, raw):
        self.rr_seq = self.push(sim, bytes([0x01]) + struct.pack("<IB", size & 0xFFFFFFFF, len(raw)) + raw)
        self.rr_frame = self.last_frame

    def announce_late(self, sim):
        late = self.s["late_announce"]
        if not late or self.rr_frame is None:
            return
        size, raw = self.announced
        frame = self.rr_frame
        if late[1] == "duplicate":
            sim.later(int(late[0]), lambda: sim.send_frame(frame))
        else:
            sim.later(int(late[0]), lambda: self.receive_request(sim, size, raw))

    def on_ack(self, sim, req, payload):
        if len(payload) == 7 and req["seq"] == self.rr_seq:
            self.receive_acks.append(payload[0])
            self.windows.append(struct.unpack("<H", payload[3:5])[0])
            if payload[0] == 0 and not self.streaming:
                self.streaming = True
                # Answered: the next repeat would do nothing.
                if self.announcing and self.repeat_timer is not None:
                    sim.cancel(self.repeat_timer)
                    self.announcing = False
                self.send_all(sim)
            return
        if len(payload) == 1:
            if req["seq"] not in self.verify_seqs:
                return
            self.verify_acks.append(payload[0])
            self.stopped = True
            self.announce_late(sim)
            return
        if len(payload) >= 5 and (len(payload) - 5) % 8 == 0:
            self.lost_acks += 1
            self.last_lost = payload.hex()
            self.on_lost(sim, payload)

    def stop_here(self, sim, seq):
        if seq == self.s["vanish_at"]:
            sim.vanish()
            self.stopped = True
        if seq == self.s["stop_after"]:
            self.stopped = True
        return self.stopped

    def send_block(self, sim, seq, first):
        if first and seq in self.s["drop_blocks"] and seq not in self.dropped:
            self.dropped.add(seq)
            return
        self.copies[seq] = self.copies.get(seq, 0) + 1
        self.push(sim, self.block(seq), lost=self.copies[seq] <= int(self.s["lose_copies"].get(str(seq), 0)))
        self.left_at[seq] = self.leaves(sim)
        if first and seq in self.s["dup_blocks"]:
            self.push(sim, self.block(seq))

    def send_all(self, sim):
        order = list(range(self.blocks()))
        if self.s["reorder"]:
            for i in range(0, len(order) - 1, 2):
                order[i], order[i + 1] = order[i + 1], order[i]
        for seq in order:
            self.send_block(sim, seq, True)
            self.sent += 1
            for extra in self.s["extra_pushes"]:
                if extra["after"] == seq:
                    self.push(sim, bytes.fromhex(extra["hex"]), extra.get("sender"), extra.get("ext"))
            again = self.s["repeat_request"]
            if again and again[0] == seq:
                size, raw = self.announced
                if again[1] is not None:
                    raw = again[1].encode("latin-1")
                self.receive_request(sim, size if again[2] is None else again[2], raw)
            note = self.s["notice_after"]
            if note and note[0] == seq:
                self.push(sim, bytes([0x09]) + struct.pack("<I", note[1]))
            if self.stop_here(sim, seq):
                return
        self.all_sent = True
        if self.blocks() == 0:
            self.verify(sim)

    def verify(self, sim):
        digest = hashlib.md5(self.content).digest()
        if self.s["wrong_digest"]:
            digest = bytes(b ^ 0xFF for b in digest)
        self.digests += 1
        self.push(sim, bytes([0x03]) + digest, lost=self.digests <= int(self.s["lose_digests"]))
        self.verify_left = self.leaves(sim)

    @staticmethod
    def leaves(sim):
        # When what was queued last has been carried by the paced line (at once on a plain one).
        return max(time.monotonic(), getattr(sim, "tx_busy", 0))

    def on_lost(self, sim, payload):
        if self.stopped or self.content is None or not self.all_sent:
            return
        x = struct.unpack("<I", payload[1:5])[0]
        want = []
        for k in range((len(payload) - 5) // 8):
            first, count = struct.unpack("<II", payload[5 + 8 * k:13 + 8 * k])
            want += range(first, min(first + count, self.blocks()))
        # What is still queued for the paced line has not been lost yet.
        line_idle = time.monotonic() >= getattr(sim, "tx_busy", 0)
        if not want and line_idle and (x + 1 < self.blocks() or x == 0):
            # Nothing held ahead: the tail from the last block written was lost (an X of 0 may
            # also mean that no block arrived at all).
            want = list(range(x, min(self.blocks(), x + 64)))
        # A copy still on its way is not lost yet; one that has gone and is still asked for is.
        now = time.monotonic()
        again = [b for b in want if now >= self.left_at.get(b, 0.0)]
        for b in again:
            self.send_block(sim, b, False)
            self.resent += 1
        # The digest goes once the host's list shows the whole file held.
        complete = len(payload) == 5 and x + 1 == self.blocks()
        if complete and now >= self.verify_left:
            self.verify(sim)


@devsim.control("ftsender")
def configure(sim, cmd, out):
    module = tuple(cmd["module"])
    settings = {k: v for k, v in cmd.items() if k not in ("cmd", "id", "module")}
    tx = Sender(module, settings)
    SENDERS[module] = tx
    handler(0x00, 0x2A, list(module))(lambda s, req, tx=tx: tx.on_frame(s, req))
    out["module"] = list(module)


@devsim.control("ftsender_state")
def state(sim, cmd, out):
    tx = SENDERS.get(tuple(cmd["module"]))
    if tx is not None:
        out.update(tx.state())
