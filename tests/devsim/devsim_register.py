"""Devices of the register protocol, for devsim.py --handlers register.

Every endpoint [type, index] is one device behind the connected one (the connected one too); the
control command "register" sets its facts ({"cmd": "register", "module": [17, 0], ...}) and
answers all of them. By default a device does only what the protocol asks of it:

    0x01  version: return code 0 and the 29-byte record, its last word "flags"
    0x83  enter upgrade: return code 0 and the u16 transfer-method mask "methods"
    0x84  negotiate: return code 0; for an FTP request (mask bit 0x0001) the 70-byte FTP record
          of "ftp_ip" (sent last part first) and "ftp_path"; for a tar request (0x0004) the u16
          "block_size"; nothing more for the general file transfer
    0x85  start: return code 0x06 (it reports by status pushes), and then the pushes of "pushes"
          and nothing else
    0x41  upgrade control: return code 0
    0x94  upgrade action: return code 0
    0x4F  package version: return code 0, data length 4, no more, the four bytes of "pack"

Scripted replies: "enter", "negotiate" and "start" are lists of reply payloads (hex, return code
first) taken one per request, the last one kept for every later request; "pushes" is a list of
{"delay_ms": n, "hex": status payload} sent as 0x42 pushes from the device to the endpoint that
asked it to start, in the frame version it was asked in (V3 at the device's own extension).

Faults of any command XX (hex): "fail_XX" answers that return code alone; "silent_XX" takes that
many requests without an answer (-1: all). Every request is kept in "received".
"""

import struct

import devsim
import zavframes
from devsim import handler


def _defaults():
    return {
        "flags": 0x80000000,
        "methods": 0x0002,
        "ftp_ip": "127.0.0.1",
        "ftp_path": "/upgrade",
        "block_size": 1024,
        "pack": "04030201",
        "enter": [],
        "negotiate": [],
        "start": [],
        "pushes": [],
        "received": [],
    }


DEVICES = devsim.Endpoints("register", _defaults)


def _scripted(m, key):
    script = m[key]
    if not script:
        return None
    reply = script[0] if len(script) == 1 else script.pop(0)
    return bytes.fromhex(reply)


def answers(cmd_id):
    def wrap(fn):
        @handler(0x00, cmd_id)
        def run(sim, req):
            if req.get("ack") or req["ack_type"] == 0:
                return None
            m, payload, failure = DEVICES.request(req)
            silent = int(m.get("silent_%02x" % cmd_id, 0))
            if silent != 0:
                if silent > 0:
                    m["silent_%02x" % cmd_id] = silent - 1
                return None
            if failure is not None:
                return failure
            return fn(sim, m, req, payload)
        return fn
    return wrap


@answers(0x01)
def version(sim, m, req, payload):
    return b"\x00" + struct.pack("<B16sIII", 0, b"SIM-REG", 0x01000000, 0x01020304, int(m["flags"]) & 0xFFFFFFFF)


@answers(0x83)
def enter(sim, m, req, payload):
    scripted = _scripted(m, "enter")
    if scripted is not None:
        return scripted
    return b"\x00" + struct.pack("<H", int(m["methods"]))


@answers(0x84)
def negotiate(sim, m, req, payload):
    scripted = _scripted(m, "negotiate")
    if scripted is not None:
        return scripted
    mask = struct.unpack("<H", payload[9:11])[0] if len(payload) >= 11 else 0
    if mask & 0x0001:
        ip = bytes(int(x) for x in m["ftp_ip"].split("."))[::-1]
        path = m["ftp_path"].encode("latin-1")[:64]
        return b"\x00" + ip + b"\x00\x00" + path + b"\x00" * (64 - len(path))
    if mask & 0x0004:
        return b"\x00" + struct.pack("<H", int(m["block_size"]))
    return b"\x00"


@answers(0x85)
def start(sim, m, req, payload):
    reply = _scripted(m, "start")
    if reply is None:
        reply = b"\x06"
    if reply[:1] == b"\x06":
        for push in m["pushes"]:
            frame = {
                "version": req["version"],
                "sender": req["receiver"],
                "receiver": req["sender"],
                "seq": 0,
                "cmd_set": 0,
                "cmd_id": 0x42,
                "ack": False,
                "ack_type": 0,
                "payload": push["hex"],
            }
            if req["version"] == 3:
                frame["sender_ext"] = req.get("receiver_ext", 0)
            sim.send_frame(zavframes.pack(frame, sim.keys), "none", int(push.get("delay_ms", 0)))
    return reply


@answers(0x41)
def control(sim, m, req, payload):
    return b"\x00"


@answers(0x94)
def upgrade_action(sim, m, req, payload):
    return b"\x00"


@answers(0x4F)
def pack_version(sim, m, req, payload):
    return b"\x00" + struct.pack("<II", 4, 0) + bytes.fromhex(m["pack"])


@answers(0x09)
def data_block(sim, m, req, payload):
    """A block of the archive in V1 blocks: u8 0, u32 block number, u16 length, the bytes. Kept by
    number in "v1_store" (hex); acknowledged with its number. "resume_at": [block, value] answers
    the first arrival of that block with 0xF0 and value (the device asks to go on after value),
    [block] with 0xF0 alone (a resume too short to say where); "resume_back": value answers every
    block after value with 0xF0 and value, for ever (a device that never takes more than it has);
    "ack_as": [block, number] acknowledges the first arrival of that block as block number, and
    "ack_ahead": k every block as its number + k, for ever (acknowledgements of blocks never
    sent)."""
    if len(payload) < 7:
        return b"\x01"
    seq, length = struct.unpack("<IH", payload[1:7])
    m.setdefault("v1_store", {})[str(seq)] = payload[7:7 + length].hex()
    back = m.get("resume_back")
    if back is not None and seq > int(back):
        return b"\xf0" + struct.pack("<I", int(back))
    resume = m.get("resume_at")
    if resume and seq == int(resume[0]):
        m["resume_at"] = None
        if len(resume) < 2:
            return b"\xf0"
        return b"\xf0" + struct.pack("<I", int(resume[1]))
    ack_as = m.get("ack_as")
    if ack_as and seq == int(ack_as[0]):
        m["ack_as"] = None
        return b"\x00" + struct.pack("<I", int(ack_as[1]))
    ahead = m.get("ack_ahead")
    if ahead is not None:
        return b"\x00" + struct.pack("<I", seq + int(ahead))
    return b"\x00" + struct.pack("<I", seq)
