"""A module that really takes firmware over the V1 upgrade dialogue, for devsim.py --handlers upgrade.

Every endpoint [type, index] is one module with its own state; the control command "upgrade"
sets its facts ({"cmd": "upgrade", "module": [3, 6], "block_size": 512, ...}) and answers all
of them. The module runs its application until 0x07, then its loader:

    0x07  enter upgrade mode: return code 0 and the bytes of "upgrade_mode"; the loader starts
          after "loader_after" status queries
    0x0C  status: byte 1 bit 0 set once the loader runs
    0x08  prepare (mode, u32 size, firm type, ..., V1 flag): answers 0xFD "erase_busy" times
          first, then 0 and the u16 "block_size"; refused with 0xF5 outside the loader
    0x09  block (mode, u32 sequence, u16 size, data): the block it expects is stored and
          acknowledged with its sequence; any other block is refused with 0xF0 and the last
          block taken (0xFFFFFFFF before the first). "ack_seq" {"block": seq} acknowledges a
          block with another sequence, "ack_seq_times" times (default always); "refuse_f0"
          {"block": n} refuses that block n times with 0xF0 first; "f0_bare" refuses with 0xF0
          and no sequence; "drop_block" {"block": n} leaves that block unanswered n times
          first; "f0_at" {"block": value} refuses the first arrival of that block with 0xF0 and
          value (a resume anywhere, past the image's end included); "ack_always" (a sequence)
          takes every block as it comes and always acknowledges it with that sequence;
          "vanish_at_block" n: the link is lost when block n arrives (the device hangs up and
          does not come back by itself); "block_answer_ms" n:
          each block is taken when it comes and answered n ms later, and "blocks_overlapped"
          counts the blocks that came while the answer to an earlier one was still due (a host
          that waits for each answer leaves it at 0)
    0x0A  verify (check byte, md5): 200 "verify_busy" times first, 0xF7 when "verify_push";
          then 0 when the bytes taken are exactly the announced size and their MD5 is the one
          given, else 0xF2
    0x0B  reboot (mode, kind, u32, 8-byte guard): refused with 0xE3 when the guard is not
          "guard" (when set); else answered, and "reboot_ms" later, once the host has read the
          answer, the link vanishes; "back_ms" after that the module is back on a new terminal (it answers nothing from its reboot
          answer on) (devsim "back" event), running the
          image it verified ("new_app"), or the old one when none was verified; a negative
          "back_ms" never comes back. "behind_link": a module behind the device's own link
          (a component) restarts without taking the link down: silent from the reboot answer
          until "reboot_ms" + "back_ms" later
    0x01  version (29-byte record: hardware id, loader, app, flags): 201 "version_busy" times
          after a reboot first
    0x41  upgrade control: 0
    0x4F  kind 2, the module's upgrade log ("upgrade_log", hex): the asked chunk from the offset,
          with "more" set while bytes follow (always, with "log_more_always")

Whole-device transfers: a prepare whose method byte 11 asks for FTP (bit 1) is answered with
"ftp_reply" {"ip": "a.b.c.d", "name": remote name} (the address little-endian, two zero bytes,
the name and a zero) when set; "verify_accept" answers 0x0A with 0 whatever was taken (the data
went by FTP or the general file transfer); "verify_push" answers 0xF7 and then sends the pushes
of "pushes" ([{"delay_ms": n, "cmd_id": 0x42, "hex": payload}]) from the module to the host.

Each command's last answer is stamped in "answered_at" (command id in hex -> time.monotonic() of
the answer), the clock the front-end peers stamp their frames with, so that a benchmark can tell
how long a device-side change takes to reach the front end.

The bytes taken since the last prepare are read with {"cmd": "upgrade_image", "module": [t, i]}
({"hex": ...}); the fact "taken" counts them.

Faults of any command XX (hex): "fail_XX" answers that return code alone; "silent_XX" takes
that many requests without an answer (-1: all). Every request is kept in "received".
"""

import hashlib
import struct
import time

import devsim
import zavframes
from devsim import handler


def _defaults():
    return {
        "hardware_id": "SIM-UPG",
        "loader": 0x01000000,
        "app": 0x01020304,
        "new_app": 0x01020305,
        "flags": 0x80000000,
        "upgrade_mode": "01",
        "loader_after": 1,
        "block_size": 1024,
        "erase_busy": 0,
        "verify_busy": 0,
        "verify_push": False,
        "version_busy": 0,
        "ack_seq": {},
        "ack_seq_times": -1,
        "refuse_f0": {},
        "f0_bare": False,
        "f0_at": {},
        "drop_block": {},
        "ack_always": None,
        "vanish_at_block": -1,
        "block_answer_ms": 0,
        "guard": "",
        "ftp_reply": None,
        "verify_accept": False,
        "pushes": [],
        "upgrade_log": "",
        "log_more_always": False,
        "reboot_ms": 20,
        "back_ms": 100,
        "behind_link": False,
        # state
        "in_loader": False,
        "status_queries": 0,
        "size": 0,
        "expected": 0,
        "taken": 0,
        "verified": False,
        "image_md5": "",
        "reboots": 0,
        "blocks_due": 0,
        "blocks_overlapped": 0,
        "rebooting": False,
        "answered_at": {},
        "received": [],
    }


MODULES = devsim.Endpoints("upgrade", _defaults)

# The bytes each module has taken since its last prepare, by endpoint (kept apart from the facts,
# which are answered as JSON).
IMAGES = {}


@devsim.control("upgrade_image")
def _image(sim, cmd, out):
    out["hex"] = bytes(IMAGES.get(tuple(cmd["module"]), b"")).hex()

ANSWERS = {}


def answers(cmd_id):
    """Registers the answer of a command, after the common faults."""
    def wrap(fn):
        @handler(0x00, cmd_id)
        def run(sim, req):
            if req.get("ack") or req["ack_type"] == 0:
                return None
            m, payload, failure = MODULES.request(req)
            m["_endpoints"] = (list(req["receiver"]), list(req["sender"]))
            if m["rebooting"]:
                return None  # restarting: nothing answers until it is back
            silent = int(m.get("silent_%02x" % cmd_id, 0))
            if silent != 0:
                if silent > 0:
                    m["silent_%02x" % cmd_id] = silent - 1
                return None
            if failure is not None:
                return failure
            if cmd_id == 0x09 and m["blocks_due"] > 0:
                m["blocks_overlapped"] += 1
            answer = fn(sim, m, payload, IMAGES.setdefault(tuple(req["receiver"]), bytearray()))
            if answer is not None:
                m["answered_at"]["%02x" % cmd_id] = time.monotonic()
            if answer is not None and cmd_id == 0x09 and int(m["block_answer_ms"]) > 0:
                m["blocks_due"] += 1

                def late(answer=bytes(answer)):
                    m["blocks_due"] -= 1
                    m["answered_at"]["09"] = time.monotonic()
                    sim.send_frame(sim.build_reply(req, {"payload": answer.hex()}))
                sim.later(int(m["block_answer_ms"]), late)
                return []  # answered later, not left unanswered
            return answer
        ANSWERS[cmd_id] = run
        return fn
    return wrap


def ok(data=b""):
    return b"\x00" + bytes(data)


@answers(0x07)
def enter_upgrade_mode(sim, m, payload, image):
    m["in_loader"] = False
    m["status_queries"] = 0
    m["entered"] = True
    return ok(bytes.fromhex(m["upgrade_mode"]))


@answers(0x0C)
def status(sim, m, payload, image):
    if m.get("entered") and not m["in_loader"]:
        m["status_queries"] += 1
        if m["status_queries"] > int(m["loader_after"]):
            m["in_loader"] = True
    return ok(bytes([0, 1 if m["in_loader"] else 0, 0, 0, 0]))


@answers(0x08)
def prepare(sim, m, payload, image):
    if not m["in_loader"] or len(payload) < 13:
        return bytes([0xF5])
    if int(m["erase_busy"]) > 0:
        m["erase_busy"] = int(m["erase_busy"]) - 1
        return bytes([0xFD])
    m["size"] = struct.unpack("<I", payload[1:5])[0]
    m["method"] = payload[11:13].hex()
    if m["ftp_reply"] and payload[11] & 0x02:
        ip = bytes(int(x) for x in m["ftp_reply"]["ip"].split("."))[::-1]
        return ok(ip + b"\x00\x00" + m["ftp_reply"]["name"].encode("latin-1") + b"\x00")
    m["expected"] = 0
    del image[:]
    m["taken"] = 0
    m["verified"] = False
    return ok(struct.pack("<H", int(m["block_size"])))


def _f0(m):
    if m["f0_bare"]:
        return bytes([0xF0])
    return bytes([0xF0]) + struct.pack("<I", (m["expected"] - 1) & 0xFFFFFFFF)


@answers(0x09)
def block(sim, m, payload, image):
    if not m["in_loader"] or len(payload) < 7:
        return bytes([0xF5])
    seq, size = struct.unpack("<IH", payload[1:7])
    key = str(seq)
    if int(m["vanish_at_block"]) == seq:
        # The link is lost in the middle of the transfer: this block is never answered.
        m["vanish_at_block"] = -1
        sim.vanish()
        return None
    if m["ack_always"] is not None:
        at = seq * size
        if len(image) < at:
            image.extend(bytes(at - len(image)))
        image[at:at + size] = payload[7:7 + size]
        del image[m["size"]:]
        m["taken"] = len(image)
        return ok(struct.pack("<I", int(m["ack_always"]) & 0xFFFFFFFF))
    drops = m["drop_block"].get(key, 0)
    if drops:
        m["drop_block"][key] = drops - 1
        return None
    refusals = m["refuse_f0"].get(key, 0)
    if refusals:
        m["refuse_f0"][key] = refusals - 1
        return _f0(m)
    if key in m["f0_at"]:
        return bytes([0xF0]) + struct.pack("<I", int(m["f0_at"].pop(key)) & 0xFFFFFFFF)
    if seq != m["expected"]:
        return _f0(m)
    data = payload[7:7 + size]
    take = max(0, min(len(data), m["size"] - len(image)))
    image.extend(data[:take])
    m["taken"] = len(image)
    m["expected"] += 1
    acked = seq
    if key in m["ack_seq"] and m["ack_seq_times"] != 0:
        acked = int(m["ack_seq"][key])
        if m["ack_seq_times"] > 0:
            m["ack_seq_times"] -= 1
    return ok(struct.pack("<I", acked & 0xFFFFFFFF))


@answers(0x0A)
def verify(sim, m, payload, image):
    if int(m["verify_busy"]) > 0:
        m["verify_busy"] = int(m["verify_busy"]) - 1
        return bytes([200])
    if m["verify_push"]:
        module, host = list(sim_req_receiver(m)), list(sim_req_sender(m))
        for i, push in enumerate(m["pushes"]):
            frame = {"version": 1, "sender": module, "receiver": host, "seq": 40000 + i, "cmd_set": 0,
                     "cmd_id": int(push.get("cmd_id", 0x42)), "ack": False, "ack_type": 0,
                     "payload": push["hex"]}
            sim.later(int(push.get("delay_ms", 0)) or 1,
                      lambda f=frame: sim.send_frame(zavframes.pack(f, sim.keys)))
        return bytes([0xF7])
    if m["verify_accept"]:
        return ok()
    md5 = payload[1:17]
    if len(image) != m["size"] or hashlib.md5(image).digest() != md5:
        return bytes([0xF2])
    m["verified"] = True
    m["image_md5"] = md5.hex()
    return ok()


@answers(0x0B)
def reboot(sim, m, payload, image):
    guard = payload[6:14].rstrip(b"\x00").decode("latin-1")
    if m["guard"] and guard != m["guard"]:
        return bytes([0xE3])

    def back():
        if m["verified"]:
            m["app"] = m["new_app"]
        m["in_loader"] = False
        m["entered"] = False
        m["verified"] = False
        m["reboots"] += 1
        m["after_reboot"] = True
        m["rebooting"] = False
        if not m["behind_link"]:
            sim.reappear()

    m["rebooting"] = True
    if m["behind_link"]:
        # A module behind the device's own link restarts alone: the link stays up, the module
        # is silent until it is back.
        if int(m["back_ms"]) >= 0:
            sim.later(int(m["reboot_ms"]) + int(m["back_ms"]), back)
        return ok()
    comes_back = (lambda: sim.later(int(m["back_ms"]), back)) if int(m["back_ms"]) >= 0 else None
    sim.later(int(m["reboot_ms"]), lambda: sim.vanish_once_read(comes_back))
    return ok()


@answers(0x01)
def version(sim, m, payload, image):
    if m.get("after_reboot") and int(m["version_busy"]) > 0:
        m["version_busy"] = int(m["version_busy"]) - 1
        return bytes([201])
    hw = m["hardware_id"].encode("ascii")[:16]
    return ok(struct.pack("<B16sIII", 0, hw, m["loader"], m["app"], m["flags"]))


def sim_req_receiver(m):
    return m["_endpoints"][0]


def sim_req_sender(m):
    return m["_endpoints"][1]


@answers(0x4F)
def upgrade_log(sim, m, payload, image):
    if len(payload) < 9 or payload[0] != 2:
        return bytes([0xE0])
    offset, length = struct.unpack("<II", payload[1:9])
    log = bytes.fromhex(m["upgrade_log"])
    chunk = log[offset:offset + length]
    more = 1 if (m["log_more_always"] or offset + len(chunk) < len(log)) else 0
    return ok(struct.pack("<II", len(chunk), more) + chunk)


@answers(0x41)
def upgrade_control(sim, m, payload, image):
    return ok()
