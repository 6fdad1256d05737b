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
                  in pieces (at most "piece" bytes each, default 200)
    payload_version  package version word of 0x4F kind 4 (0x01020304)
    attribute     text of the attribute reply 0xFF ("ZAV SIM-TTII 1")
    product_info  hex of the 0x51 reply data ("01")
    opportune     refusal byte of 0xB4 (0: allowed)
    fail_XX       a return code with which the setting command XX (hex) fails instead

Requests that change settings (reboot, date and time, system mode, country code, RNDIS switch,
file-server switch, package version, data clean, and the commands without a host user) are
answered with return code 0 alone and recorded in the module's "received" list (command id and
payload hex) for the test to read back.
"""

import struct

import devsim
from devsim import handler

STATE = {}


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
            "piece": 200,
            "payload_version": 0x01020304,
            "attribute": "ZAV %s 1" % name,
            "product_info": "01",
            "opportune": 0,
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


@handler(0x00, 0x00)
def ping(sim, req):
    # Answered without return code: the payload comes back as it went.
    return bytes.fromhex(req["payload"])


@handler(0x00, 0x01)
def version(sim, req):
    m = facts(req["receiver"])
    if m["loader_mode"]:
        return bytes([m["version_error"]]) + version_record(m)
    if m["version2"]:
        return ok(bytes(47) + struct.pack("<I", m["nfz_version"]) + bytes(9))
    return ok(version_record(m))


@handler(0x00, 0x0C)
def status(sim, req):
    m = facts(req["receiver"])
    state = 0x01 if m["loader_mode"] else m["status"]
    return ok(bytes([0, state, 0, 0, 0]))


@handler(0x00, 0x0D)
def hardware_version(sim, req):
    return ok(bytes(17))


@handler(0x00, 0x30)
def serial_number(sim, req):
    kind = bytes.fromhex(req["payload"])[:1]
    if kind == b"\x02":
        return ok(b"\x01")
    return ok(facts(req["receiver"])["hardware_id"].encode("ascii")[:31].ljust(31, b"\x00"))


@handler(0x00, 0x44)
def power_level_or_system_mode(sim, req):
    m = facts(req["receiver"])
    payload = bytes.fromhex(req["payload"])
    if len(payload) == 34:
        note(m, req)
        return ok()
    return ok(bytes([m["power_level"]]))


@handler(0x00, 0x4F)
def package_info(sim, req):
    m = facts(req["receiver"])
    payload = bytes.fromhex(req["payload"]).ljust(9, b"\x00")
    kind, offset, _limit = struct.unpack("<BII", payload[:9])
    if kind == 4:
        return ok(struct.pack("<III", 4, 0, m["payload_version"]))
    info = bytes.fromhex(m["package_info"])
    piece = info[offset:offset + int(m["piece"])]
    more = 1 if offset + len(piece) < len(info) else 0
    return ok(struct.pack("<II", len(piece), more) + (piece or b"\x00"))


@handler(0x00, 0x51)
def product_info(sim, req):
    return ok(bytes.fromhex(facts(req["receiver"])["product_info"]))


@handler(0x00, 0x62)
def pack_version(sim, req):
    return ok(bytes(8) + struct.pack("<I", facts(req["receiver"])["pack_version"]) + bytes(4))


@handler(0x00, 0x78)
def battery(sim, req):
    return ok(bytes([facts(req["receiver"])["battery"]]))


@handler(0x00, 0x90)
def rndis_status(sim, req):
    return ok(bytes([facts(req["receiver"])["rndis"]]))


@handler(0x00, 0xB4)
def opportune(sim, req):
    return ok(bytes([facts(req["receiver"])["opportune"]]))


@handler(0x00, 0xF8)
def meta_data(sim, req):
    return ok(bytes(9))


@handler(0x00, 0xE1)
def auth_message(sim, req):
    return ok(bytes(13))


@handler(0x00, 0xFF)
def attribute(sim, req):
    # Answered without return code: the attribute text is the whole payload.
    return facts(req["receiver"])["attribute"].encode("latin-1")


def _setting(cmd_id):
    @handler(0x00, cmd_id)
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
