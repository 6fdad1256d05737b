"""Receiving side of the general file transfer (command 0x2A uploads), for devsim.py --handlers
ftreceiver. A module becomes a receiver with the control command "ftreceiver":

    {"cmd": "ftreceiver", "module": [29, 3], "block_size": 976, "window": 64, ...}

It answers the receive-file request (0x01) with its parameters, takes data blocks (0x02, each
answered by a block acknowledgement: code 0, the block, the block it wants next) and lost-list
blocks (0x04, answered by lost-list acknowledgements: code 0, the highest block held with all
before it, then (first, count) ranges of missing blocks), reassembles the file, and answers the
file check (0x03) with code 0 when the MD5 of what it holds matches, else with "mismatch_code".

By default it plays the plain device, which does only what the protocol requires: it answers
when a frame arrives, never while idle, and a lost-list acknowledgement names a missing block at
most once per relist_ms. "rich": true plays a device that helps the host along: acknowledgements
while idle that name the tail as missing too, and missing blocks named again sooner (the settings
marked "rich" below take their rich values unless given).

Settings (plain default; rich default):
    block_size, window, check_type   the parameters it announces (976, 64, 1)
    request_code                     return code of the receive-file request (0)
    request_silent                   never answer the receive-file request (false)
    check_code                       refuse the file check with this code even when it matches (0)
    check_silent                     never answer the file check (false)
    check_refusals                   the first this many file checks are refused with
                                     mismatch_code, whatever they hold (0)
    mismatch_code                    code when the digest does not match (0xE2)
    ack_every                        lost-list acknowledgement after this many new blocks (1)
    cumulative                       a block acknowledgement names the highest block held with all
                                     before it instead of the block that came: (n - 1, n), n the
                                     block it wants next (false)
    ack_idle_ms                      rich: acknowledgement again after this long without a block
                                     while the file is incomplete or unchecked (0: never; 30), at
                                     most idle_acks times in a row (100); it names the blocks
                                     after the highest one held as missing too once no block has
                                     come for tail_idle_ms (300)
    relist_ms, relist_frames         rich: a missing block is named again only after this long
                                     (500; 100), or once this many data frames have come since it
                                     was named (0: never; 8)
    drop_blocks                      block numbers lost on their first arrival; a number listed
                                     twice is lost on its first two arrivals ([])
    reorder_blocks                   each listed block is held back and taken after the next one
    dup_acks                         every acknowledgement goes twice (false)
    reorder_acks                     acknowledgements go out in swapped pairs (false)
    silent_from                      from this block on nothing is answered any more (-1: never)
    answer_from                      [block, hex]: from that block on, every data block is
                                     answered with this payload instead (a bare one-byte code is
                                     the device refusing; stale or impossible acknowledgements)
    vanish_at                        the device hangs up when this block arrives (-1: never)
    bad_acks                         [{"after": n, "hex": payload}]: raw 0x2A frames sent after
                                     block n first arrives (hostile acknowledgements)
    notice                           status of a 0x09 notice sent after an accepted check (null)
    save_to                          path the file is written to when the check arrives

"ftreceiver_state" answers the reassembly: size, md5 (hex), complete, blocks (new), duplicates,
requests (name, size, tail hex), checks (digest hex, code), block_frames (0x02), lost_frames (0x04).
"""

import hashlib
import struct
import time

import devsim
import zavframes
from devsim import handler

RECEIVERS = {}

DEFAULTS = {
    "block_size": 976, "window": 64, "check_type": 1, "request_code": 0, "request_silent": False,
    "check_code": 0, "check_silent": False, "check_refusals": 0, "mismatch_code": 0xE2, "ack_every": 1,
    "cumulative": False, "ack_idle_ms": 0,
    "idle_acks": 100, "tail_idle_ms": 300, "relist_ms": 500, "relist_frames": 0, "drop_blocks": [],
    "reorder_blocks": [], "dup_acks": False, "reorder_acks": False, "silent_from": -1, "vanish_at": -1,
    "bad_acks": [], "notice": None, "save_to": None, "rich": False, "answer_from": None,
}

# What the rich device does beyond the plain one.
RICH = {"ack_idle_ms": 30, "relist_ms": 100, "relist_frames": 8}


class Receiver:
    def __init__(self, module, settings):
        self.module = list(module)
        self.s = dict(DEFAULTS)
        if settings.get("rich"):
            self.s.update(RICH)
        self.s.update(settings)
        self.reset()
        self.requests = []
        self.checks = []

    def reset(self):
        self.size = 0
        self.end = 0
        self.blocks = {}
        self.new_blocks = 0
        self.duplicates = 0
        self.block_frames = 0
        self.lost_frames = 0
        self.dropped = []
        self.held = None
        self.held_ack = None
        self.listed = {}
        self.since_ack = 0
        self.frames_in = 0
        self.listed_at = {}
        self.held_upto = 0
        self.last_block = 0.0
        self.idle_gen = 0
        self.idle_left = 0
        self.silent = False
        self.checked = False
        self.host = [10, 0]
        self.version = 1
        self.ext = 0
        self.last_seq = 0
        self.bad_sent = set()

    # --- state ------------------------------------------------------------------------------

    def data(self):
        out = bytearray()
        for seq in range(self.end):
            out += self.blocks.get(seq, b"")
        return bytes(out[:self.size])

    def contiguous(self):
        while self.held_upto < self.end and self.held_upto in self.blocks:
            self.held_upto += 1
        return self.held_upto

    def state(self):
        d = self.data()
        return {"size": self.size, "held": len(d), "md5": hashlib.md5(d).hexdigest(),
                "complete": self.contiguous() == self.end, "blocks": self.new_blocks,
                "duplicates": self.duplicates, "requests": self.requests, "checks": self.checks,
                "block_frames": self.block_frames, "lost_frames": self.lost_frames}

    # --- frames to the host -----------------------------------------------------------------

    def frame(self, payload):
        f = {"version": self.version, "sender": self.module, "receiver": self.host, "seq": self.last_seq,
             "cmd_set": 0, "cmd_id": 0x2A, "ack": True, "ack_type": 0, "payload": bytes(payload).hex()}
        if self.version == 3:
            f["sender_ext"] = self.ext
        return f

    def send(self, sim, payload):
        data = zavframes.pack(self.frame(payload), sim.keys)
        if self.s["reorder_acks"]:
            if self.held_ack is None:
                self.held_ack = data
                return
            sim.send_frame(data)
            data, self.held_ack = self.held_ack, None
        sim.send_frame(data)
        if self.s["dup_acks"]:
            sim.send_frame(data)

    def lost_ack(self, sim, idle):
        """Lost-list acknowledgement: the highest block held with all before it, then the missing
        blocks below the highest one held (on an idle acknowledgement, up to the file's end), in
        at most 9 ranges; a block named lately is left out until relist_ms has passed."""
        held = self.contiguous()
        top = max(self.blocks) + 1 if self.blocks else 0
        now = time.monotonic()
        relist = self.s["relist_ms"] / 1000.0
        ranges = []
        # The blocks after the highest one held count as missing only once the line has been
        # quiet for longer than a window takes to cross it.
        tail = idle and now - self.last_block >= self.s["tail_idle_ms"] / 1000.0
        for b in range(held, self.end if tail else top):
            if b in self.blocks:
                continue
            if b in self.listed and now - self.listed[b] < relist and not (
                    self.s["relist_frames"] and self.frames_in - self.listed_at[b] >= self.s["relist_frames"]):
                continue
            if ranges and ranges[-1][0] + ranges[-1][1] == b:
                ranges[-1][1] += 1
            elif len(ranges) < 9:
                ranges.append([b, 1])
            else:
                break
        payload = bytes([0]) + struct.pack("<I", (held - 1) & 0xFFFFFFFF)
        for first, count in ranges:
            payload += struct.pack("<II", first, count)
            for b in range(first, first + count):
                self.listed[b] = now
                self.listed_at[b] = self.frames_in
        self.send(sim, payload)

    def arm_idle(self, sim):
        self.idle_gen += 1
        if not self.s["ack_idle_ms"]:
            return
        gen = self.idle_gen

        def fire():
            if gen != self.idle_gen or self.silent or self.checked or self.idle_left <= 0:
                return
            self.idle_left -= 1
            self.lost_ack(sim, True)
            self.arm_idle(sim)
        sim.later(int(self.s["ack_idle_ms"]), fire)

    # --- requests ---------------------------------------------------------------------------

    def on_frame(self, sim, req):
        payload = bytes.fromhex(req["payload"])
        if req.get("ack") or not payload:
            return None
        self.host = list(req["sender"])
        self.version = req["version"]
        self.ext = req.get("receiver_ext", 0)
        sub = payload[0]
        if sub in (0x02, 0x04):
            # Acknowledgements answer the last block, never a request the host still waits on.
            self.last_seq = req["seq"]
        if sub == 0x01:
            return self.on_request(sim, payload)
        if sub in (0x02, 0x04):
            self.on_block(sim, sub, payload)
            return None
        if sub == 0x03:
            return self.on_check(sim, payload)
        return None

    def on_request(self, sim, payload):
        if self.s["request_silent"]:
            return None
        size = struct.unpack("<I", payload[1:5])[0]
        n = payload[5]
        name = payload[6:6 + n - 1].decode("utf-8", "replace")
        self.requests.append({"name": name, "size": size, "tail": payload[6 + n:].hex(),
                              "length": len(payload)})
        if self.s["request_code"]:
            return bytes([self.s["request_code"]])
        self.reset()
        self.size = size
        bs = max(1, int(self.s["block_size"]))
        self.end = (size + bs - 1) // bs
        return bytes([0]) + struct.pack("<HHB", self.s["block_size"], self.s["window"], self.s["check_type"])

    def on_block(self, sim, sub, payload):
        if len(payload) < 5:
            return
        seq = struct.unpack("<I", payload[1:5])[0]
        self.frames_in += 1
        if sub == 0x02:
            self.block_frames += 1
        else:
            self.lost_frames += 1
        if seq == self.s["vanish_at"]:
            sim.vanish()
            return
        if self.silent or (self.s["silent_from"] >= 0 and seq >= self.s["silent_from"]):
            self.silent = True
            return
        answer = self.s["answer_from"]
        if answer and seq >= answer[0]:
            self.send(sim, bytes.fromhex(answer[1]))
            return
        if self.s["drop_blocks"].count(seq) > self.dropped.count(seq):
            self.dropped.append(seq)
            self.after_block(sim, sub, seq)
            return
        if seq in self.s["reorder_blocks"] and self.held is None:
            self.held = (sub, seq, payload[5:])
            return
        self.take(sim, sub, seq, payload[5:])
        if self.held is not None and self.held[1] != seq:
            held, self.held = self.held, None
            self.take(sim, *held)
        self.after_block(sim, sub, seq)

    def take(self, sim, sub, seq, data):
        if seq >= self.end:
            return
        duplicate = seq in self.blocks
        if duplicate:
            self.duplicates += 1
        else:
            self.last_block = time.monotonic()
            self.new_blocks += 1
            self.since_ack += 1
        self.blocks[seq] = bytes(data)
        if sub == 0x02:
            held = self.contiguous()
            taken = (held - 1) & 0xFFFFFFFF if self.s["cumulative"] else seq
            self.send(sim, bytes([0]) + struct.pack("<II", taken, held))
        elif duplicate or self.since_ack >= int(self.s["ack_every"]) or self.contiguous() == self.end:
            # Every block sent again is answered: the host may have missed the answer before.
            self.since_ack = 0
            self.lost_ack(sim, None)

    def after_block(self, sim, sub, seq):
        for bad in self.s["bad_acks"]:
            key = (bad["after"], bad["hex"])
            if bad["after"] == seq and key not in self.bad_sent:
                self.bad_sent.add(key)
                self.send(sim, bytes.fromhex(bad["hex"]))
        # Idle acknowledgements are lost lists: they belong to uploads of lost-list blocks only, an
        # upload of 0x02 blocks would read one as a block acknowledgement.
        if sub == 0x04:
            self.idle_left = int(self.s["idle_acks"])
            self.arm_idle(sim)

    def on_check(self, sim, payload):
        self.checked = True
        if self.s["check_silent"]:
            return None
        digest = payload[1:17]
        d = self.data()
        if self.s["save_to"]:
            with open(self.s["save_to"], "wb") as f:
                f.write(d)
        code = self.s["check_code"]
        if int(self.s["check_refusals"]) > 0:
            self.s["check_refusals"] = int(self.s["check_refusals"]) - 1
            code = self.s["mismatch_code"]
        if not code and hashlib.md5(d).digest() != digest:
            code = self.s["mismatch_code"]
        self.checks.append({"digest": digest.hex(), "code": code})
        if code:
            return bytes([code])
        if self.s["notice"] is not None:
            note = bytes([0x09]) + struct.pack("<I", int(self.s["notice"])) + b"\x00"
            sim.later(5, lambda: sim.send_frame(zavframes.pack(self.frame(note), sim.keys)))
        return bytes([0]) + struct.pack("<i", 0)


@devsim.control("ftreceiver")
def configure(sim, cmd, out):
    module = tuple(cmd["module"])
    settings = {k: v for k, v in cmd.items() if k not in ("cmd", "id", "module")}
    rx = Receiver(module, settings)
    RECEIVERS[module] = rx
    handler(0x00, 0x2A, list(module))(lambda s, req, rx=rx: rx.on_frame(s, req))
    out["module"] = list(module)


@devsim.control("ftreceiver_state")
def state(sim, cmd, out):
    rx = RECEIVERS.get(tuple(cmd["module"]))
    if rx is not None:
        out.update(rx.state())
