"""General command set (command set 0x00) of a simulated device, for devsim.py --handlers general.

Every module answers the general requests of the host from a table of facts, one entry per
endpoint [type, index], made up on first use; the control command "general" changes them:

    {"cmd": "general", "module": [3, 6], "hardware_id": "FC-SIM", "loader": 16909060,
     "app": 0, "loader_mode": true, ...}          -> {"module": {...all facts...}}

Facts (and their defaults):
    hardware_id   "SIM-TTII" (type and index in hexadecimal), at most 16 ASCII characters
    loader, app   version words of loader and application (0x01000000, 0x01020304); app 0 means
                  no application firmware
    flags         version flags word (0x80000000: a release device)
    loader_mode   the module runs its loader: the version request is answered with the error
                  code version_error (and the record), the status request with bit 0 of byte 1 set
    version_error return code of a version request in loader mode (0xE1)
    status        byte 1 of the status reply in application mode (0x00)
    version2      the module answers version requests with the 60-byte second form (false)
    nfz_version   no-fly-zone data version word of that form (0x01000000)
    power_level   3 means disk mode (1)
    battery       battery level of 0x78 (100)
    rndis         RNDIS status byte (1: open)
    pack_version  installed package version word (0x01020772)
    package_info  hex of the firmware package information that 0x4F kinds other than 4 return
                  in chunks (at most "chunk" bytes each, default 200)
    remaining_count  0x4F chunks as a device that keeps its signed pack configuration sends them:
                  at most the asked length each, and the second word counts the bytes still to
                  come rather than being 1 (false)
    payload_version  package version word of 0x4F kind 4 (0x01020304); "payload_version_length"
                  gives the length field and the bytes of the word sent (4)
    attribute     text of the attribute reply 0xFF ("ZAV SIM-TTII 1")
    product_info  hex of the 0x51 reply data ("01")
    opportune     refusal byte of 0xB4 (0: allowed)
    fail_XX       a return code with which the setting command XX (hex) fails instead

Requests that change settings (reboot, date and time, system mode, country code, RNDIS switch,
file-server switch, package version, data clean, and the commands without a host user) are
answered with return code 0 alone and recorded in the module's "received" list (command id and
payload hex) for the test to read back.

Firmware upgrade, file transfer and log export (every request is also recorded in "received"):
    0x07          enter upgrade mode: the two bytes of "upgrade_mode" ("0104": V1 data and tar)
    0x08          prepare: the u16 "prepare" (0)
    0x09          data block: the u32 count of firmware bytes taken so far
    0x0A, 0x41, 0x94  verify, upgrade control, upgrade action: an int 0
    0x83-0x85     register-protocol steps: the bytes of "register_reply" ("01"); a payload that
                  answers more richly takes "register_replies" ({"83": [hex, ...], ...}: whole
                  replies, return code first, used in turn, the last one again and again; "-" answers
                  nothing) and
                  "start_pushes" ([{"hex", "delay_ms", "sender"}]: status pushes 0x42 sent to the
                  host after the 0x85 reply, from the module unless "sender" names another)
    0x2A          general file transfer by sub-command: 0x01 upload start, the record of
                  "block_size", "window", "check_type" (1000, 8, 1); 0x02 block, the u32 count of
                  its data bytes and a u32 0; 0x03 file check, code 0; 0x04 lost-list block, no
                  answer; 0x06 list, 0x08 send file, 0x09 stop, the bytes of "listing" /
                  "send_reply" / "" behind code 0
    0xEA          log export: one byte asks for "log_config_path" (33-byte record), 0A 01 01 for
                  "log_export_path" (132-byte record)
    0x1F          file fetch (0x03, u32 offset, u32 limit, name length + 1, name, 0): code 0 and
                  a byte 0, then the file of "files" (name -> hex) from the offset, pushed to the
                  host as 0x1F frames of at most "file_chunk" bytes (200)
    0x20          folder list ("/log" and a zero byte): the NUL-separated names of "files"
    "fail_XX"     of any of these ids answers with that return code alone instead
A frame of these ids sent with ack type 0 (the host wants no answer) is taken without one.

Pushes: the control command "general_push" sends one push of a module to the host:

    {"cmd": "general_push", "module": [3, 6], "cmd_id": 0x81, "seq": 4242, "payload": "01",
     "host": [10, 3], "ack_from": [10, 1], "host_name": "Pc", "then": [...more pushes...]}

"host" is the endpoint the push is addressed to ([10, 1]). Pushes the host must answer (ping
0x00, device register 0x81, transfer register 0x82) leave an expected answer behind: the ping
echoes the payload from "ack_from" (default: "host"); the register acks come from "host", the
device-register ack carries "host_name", "host" and the module as the device expects them. Every
ack frame the host writes is compared byte for byte with the expected one of its command id and
sequence number; "general_acks" returns the verdicts ({"cmd_id", "seq", "match", "got",
"want"}; "got" for acks nobody expected, with match null). The pushes in "then" go out once the
host's ack has arrived and matched (the device waits for the answer before its next step).
"""

import struct

import devsim
import zavframes
from devsim import handler

STATE = {}

# (cmd_id, seq) -> {"want": hex of the whole ack frame, "then": pushes after it}
EXPECTED_ACKS = {}
# Verdicts on the ack frames the host wrote, in arrival order.
ACK_CHECKS = []


def request(cmd_id):
    """A handler of the general command set that answers requests only: an ack frame from the
    host (the answer to one of our pushes) is checked against the expected one, never answered."""
    def wrap(fn):
        def run(sim, req):
            if req.get("ack"):
                check_ack(sim, req)
                return None
            return fn(sim, req)
        handler(0x00, cmd_id)(run)
        return fn
    return wrap


def facts(receiver):
    key = tuple(receiver)
    if key not in STATE:
        t, i = key
        name = "SIM-%02X%02X" % (t, i)
        STATE[key] = {
            "hardware_id": name,
            "loader": 0x01000000,
            "app": 0x01020304,
            "flags": 0x80000000,
            "loader_mode": False,
            "version_error": 0xE1,
            "status": 0x00,
            "version2": False,
            "nfz_version": 0x01000000,
            "power_level": 1,
            "battery": 100,
            "rndis": 1,
            "pack_version": 0x01020772,
            "package_info": "",
            "chunk": 200,
            "remaining_count": False,
            "payload_version": 0x01020304,
            "attribute": "ZAV %s 1" % name,
            "product_info": "01",
            "opportune": 0,
            "upgrade_mode": "0104",
            "prepare": 0,
            "firmware_bytes": 0,
            "register_reply": "01",
            "block_size": 1000,
            "window": 8,
            "check_type": 1,
            "listing": "",
            "send_reply": "",
            "log_config_path": "/log/cfg.json",
            "log_export_path": "/log/export.tar",
            "files": {},
            "file_chunk": 200,
            "received": [],
        }
    return STATE[key]


@devsim.control("general")
def configure(sim, cmd, out):
    m = facts(cmd["module"])
    for k, v in cmd.items():
        if k not in ("cmd", "id", "module"):
            m[k] = v
    out["module"] = {k: v for k, v in m.items()}


def ok(data=b""):
    return b"\x00" + bytes(data)


def version_record(m):
    hw = m["hardware_id"].encode("ascii")[:16]
    return struct.pack("<B16sIII", 0, hw, m["loader"], m["app"], m["flags"])


def note(m, req):
    m["received"].append({"cmd_id": req["cmd_id"], "payload": req["payload"]})


@request(0x00)
def ping(sim, req):
    # Answered without return code: the payload comes back as it went.
    return bytes.fromhex(req["payload"])


@request(0x01)
def version(sim, req):
    m = facts(req["receiver"])
    if m["loader_mode"]:
        return bytes([m["version_error"]]) + version_record(m)
    if m["version2"]:
        return ok(bytes(47) + struct.pack("<I", m["nfz_version"]) + bytes(9))
    return ok(version_record(m))


@request(0x0C)
def status(sim, req):
    m = facts(req["receiver"])
    state = 0x01 if m["loader_mode"] else m["status"]
    return ok(bytes([0, state, 0, 0, 0]))


@request(0x0D)
def hardware_version(sim, req):
    return ok(bytes(17))


@request(0x30)
def serial_number(sim, req):
    kind = bytes.fromhex(req["payload"])[:1]
    if kind == b"\x02":
        return ok(b"\x01")
    return ok(facts(req["receiver"])["hardware_id"].encode("ascii")[:31].ljust(31, b"\x00"))


@request(0x44)
def power_level_or_system_mode(sim, req):
    m = facts(req["receiver"])
    payload = bytes.fromhex(req["payload"])
    if len(payload) == 34:
        note(m, req)
        return ok()
    return ok(bytes([m["power_level"]]))


@request(0x4F)
def package_info(sim, req):
    m = facts(req["receiver"])
    payload = bytes.fromhex(req["payload"]).ljust(9, b"\x00")
    kind, offset, _limit = struct.unpack("<BII", payload[:9])
    if kind == 4:
        length = int(m.get("payload_version_length", 4))
        return ok(struct.pack("<III", length, 0, m["payload_version"])[:8 + length])
    info = bytes.fromhex(m["package_info"])
    if m["remaining_count"]:
        chunk = info[offset:offset + min(int(m["chunk"]), _limit)]
        more = max(0, len(info) - offset - len(chunk))
        return ok(struct.pack("<II", len(chunk), more) + chunk)
    block = info[offset:offset + int(m["chunk"])]
    more = 1 if offset + len(block) < len(info) else 0
    return ok(struct.pack("<II", len(block), more) + (block or b"\x00"))


@request(0x51)
def product_info(sim, req):
    return ok(bytes.fromhex(facts(req["receiver"])["product_info"]))


@request(0x62)
def pack_version(sim, req):
    return ok(bytes(8) + struct.pack("<I", facts(req["receiver"])["pack_version"]) + bytes(4))


@request(0x78)
def battery(sim, req):
    return ok(bytes([facts(req["receiver"])["battery"]]))


@request(0x90)
def rndis_status(sim, req):
    return ok(bytes([facts(req["receiver"])["rndis"]]))


@request(0xB4)
def opportune(sim, req):
    return ok(bytes([facts(req["receiver"])["opportune"]]))


@request(0xF8)
def meta_data(sim, req):
    return ok(bytes(9))


@request(0xE1)
def auth_message(sim, req):
    return ok(bytes(13))


@request(0xFF)
def attribute(sim, req):
    # Answered without return code: the attribute text is the whole payload.
    return facts(req["receiver"])["attribute"].encode("latin-1")


def _setting(cmd_id):
    @request(cmd_id)
    def setting(sim, req):
        m = facts(req["receiver"])
        note(m, req)
        if m.get("fail_%02x" % cmd_id):
            return bytes([int(m["fail_%02x" % cmd_id])])
        return ok()
    return setting


# Settings, and the commands the host has no user for, which take their short record from the
# return code alone.
for _cmd in (0x0B, 0x4A, 0x5B, 0x61, 0x63, 0x91, 0xE3, 0xE2, 0x37, 0x05, 0x06, 0x34, 0x50, 0xF4, 0xFE):
    _setting(_cmd)


# --- firmware upgrade, file transfer, log export -------------------------------------------------

def failed(m, req):
    code = m.get("fail_%02x" % req["cmd_id"])
    return bytes([int(code)]) if code else None


def _step(cmd_id, answer):
    @request(cmd_id)
    def step(sim, req):
        m = facts(req["receiver"])
        note(m, req)
        if req["ack_type"] == 0:
            # The host wants no answer; the data is taken all the same.
            answer(sim, m, req)
            return None
        return failed(m, req) or answer(sim, m, req)
    return step


def _firmware_block(sim, m, req):
    m["firmware_bytes"] += len(bytes.fromhex(req["payload"]))
    return ok(struct.pack("<I", m["firmware_bytes"]))


def _file_transfer(sim, m, req):
    payload = bytes.fromhex(req["payload"])
    sub = payload[:1]
    if sub == b"\x01":
        return ok(struct.pack("<HHB", m["block_size"], m["window"], m["check_type"]))
    if sub == b"\x02":
        return ok(struct.pack("<II", len(payload) - 1, 0))
    if sub == b"\x03":
        return ok()
    if sub == b"\x06":
        return ok(bytes.fromhex(m["listing"]))
    if sub == b"\x08":
        return ok(bytes.fromhex(m["send_reply"]))
    if sub == b"\x09":
        return ok()
    return None


def _log_export(sim, m, req):
    payload = bytes.fromhex(req["payload"])
    if payload == b"\x0a\x01\x01":
        return ok(bytes(4) + m["log_export_path"].encode("latin-1")[:128].ljust(128, b"\x00"))
    return ok(b"\x00" + m["log_config_path"].encode("ascii")[:32].ljust(32, b"\x00"))


def _file_info(sim, m, req):
    payload = bytes.fromhex(req["payload"])
    if len(payload) < 10 or payload[0] != 0x03:
        return bytes([0x02])
    offset = struct.unpack("<I", payload[1:5])[0]
    name_len = payload[9]
    name = payload[10:10 + max(0, name_len - 1)].decode("latin-1")
    data = bytes.fromhex(m["files"].get(name, ""))[offset:]
    size = max(1, int(m["file_chunk"]))
    # The answer first, then the data as pushes with numbers of the module's own.
    out = [{"payload": ok(b"\x00").hex()}]
    for at in range(0, len(data), size):
        out.append({"seq": (req["seq"] + 0x4000 + at // size) & 0xFFFF, "ack": False,
                    "payload": data[at:at + size].hex()})
    return out


def _file_list(sim, m, req):
    return ok(b"".join(n.encode("latin-1") + b"\x00" for n in sorted(m["files"])))


_step(0x07, lambda sim, m, req: ok(bytes.fromhex(m["upgrade_mode"])))
_step(0x08, lambda sim, m, req: ok(struct.pack("<H", m["prepare"])))
_step(0x09, _firmware_block)
for _cmd in (0x0A, 0x41, 0x94):
    _step(_cmd, lambda sim, m, req: ok(bytes(4)))
def _register_step(sim, m, req):
    script = m.get("register_replies", {}).get("%02x" % req["cmd_id"])
    if not script:
        return ok(bytes.fromhex(m["register_reply"]))
    silent = script[0] == "-"
    reply = b"" if silent else bytes.fromhex(script[0])
    if len(script) > 1:
        script.pop(0)
    if silent:
        return None
    if req["cmd_id"] == 0x85:
        for i, push in enumerate(m.get("start_pushes", [])):
            frame = {"version": 1, "sender": list(push.get("sender", req["receiver"])),
                     "receiver": list(req["sender"]), "seq": 41000 + i, "cmd_set": 0, "cmd_id": 0x42,
                     "ack": False, "ack_type": 0, "payload": push["hex"]}
            sim.later(int(push.get("delay_ms", 0)) or 1,
                      lambda f=frame: sim.send_frame(zavframes.pack(f, sim.keys)))
    return reply


for _cmd in (0x83, 0x84, 0x85):
    _step(_cmd, _register_step)
_step(0x2A, _file_transfer)
_step(0xEA, _log_export)
_step(0x1F, _file_info)
_step(0x20, _file_list)


# --- pushes and the host's answers to them ----------------------------------------------------

def display_name_field(name):
    return name.encode("ascii")[:32].ljust(32, b"\x00")


def expected_ack(push):
    """The ack frame the host owes for a push, or None when it owes none."""
    module = list(push["module"])
    host = list(push.get("host", [10, 1]))
    cmd_id = int(push["cmd_id"])
    if cmd_id == 0x00:
        sender, payload = list(push.get("ack_from", host)), bytes.fromhex(push.get("payload", ""))
    elif cmd_id == 0x81:
        sender = host
        payload = (b"\x00" + display_name_field(push.get("host_name", "Pc"))
                   + struct.pack("<II", host[0] * 256 + host[1], 0)
                   + struct.pack("<I", module[0] * 256 + module[1]) + bytes(19))
    elif cmd_id == 0x82:
        sender, payload = host, b"\x00"
    else:
        return None
    return zavframes.pack({"version": 1, "sender": sender, "receiver": module, "seq": int(push["seq"]),
                           "cmd_set": 0, "cmd_id": cmd_id, "ack": True, "ack_type": 0,
                           "payload": payload.hex()})


def push_frame(sim, push):
    frame = zavframes.pack({"version": 1, "sender": list(push["module"]),
                            "receiver": list(push.get("host", [10, 1])), "seq": int(push["seq"]),
                            "cmd_set": 0, "cmd_id": int(push["cmd_id"]), "ack": False,
                            "ack_type": int(push.get("ack_type", 0)),
                            "payload": push.get("payload", "")}, sim.keys)
    want = expected_ack(push)
    if want is not None:
        EXPECTED_ACKS[(int(push["cmd_id"]), int(push["seq"]) & 0xFFFF)] = {
            "want": want.hex(), "then": push.get("then", [])}
    sim.send_frame(frame, push.get("fault", "none"), int(push.get("delay_ms", 0)))


def check_ack(sim, req):
    key = (req["cmd_id"], req["seq"])
    expected = EXPECTED_ACKS.pop(key, None)
    if expected is None:
        ACK_CHECKS.append({"cmd_id": req["cmd_id"], "seq": req["seq"], "match": None,
                           "got": req["frame"], "want": None})
        return
    match = req["frame"] == expected["want"]
    ACK_CHECKS.append({"cmd_id": req["cmd_id"], "seq": req["seq"], "match": match,
                       "got": req["frame"], "want": expected["want"]})
    if match:
        for nxt in expected["then"]:
            push_frame(sim, nxt)


@devsim.control("general_push")
def general_push(sim, cmd, out):
    push_frame(sim, cmd)


@devsim.control("general_acks")
def general_acks(sim, cmd, out):
    out["acks"] = list(ACK_CHECKS)
    out["expected"] = len(EXPECTED_ACKS)


# Acks of pushes whose command the host never sends as a request.
for _cmd in (0x0F, 0x35, 0x81, 0x82, 0x87):
    request(_cmd)(lambda sim, req: None)
