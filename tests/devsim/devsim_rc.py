"""Remote controller's command set (command set 0x06), for devsim.py --handlers rc.

Each endpoint ((2, 4) as the identifier and the upgrader address it, (14, 4) for the upgrade-bin
query, ...) keeps facts of its own, changed and read with the control command "rc":

    {"cmd": "rc", "module": [2, 4], "role": 6, "upgrade_bin": 300}  -> {"module": {...}}

Facts (and their defaults):
    role          upgrade role code of the 0x80 role replies (3)
    roles         role codes of the last role write (bytes after 01 02 n)
    work_mode     hex of the two bytes of the 0x80 work-mode read ("0100"); writes store their
                  bytes in "work_mode_set"
    upgrade_bin   bytes 3-4 of the 0x79 firmware information (signed 16-bit, 300)
    control_mode  mode of 0x1A, written by 0x19 (1)
    calibration   status byte of 0x03: command 0 reads it, 1 and 2 set it to the step, 3 is
                  answered with "stop_reply" (3) and leaves the status 0 (0)
    finish_after  a stick calibration that has been asked stage 2 this many times reads 3: the
                  controller is done (None: it never is)
    calibration_script  statuses answered in turn to 0x03 in place of the above (the last one
                  again and again once used up; [] for none)
    attitude      hex of the 12-byte 0x00 attitude read (bytes 0x30..0x3B); writes store their
                  10 bytes in "attitude_set" and answer four bytes 00 00 00 01
    fail_XX       a return code with which command XX (hex) fails instead
    received      every request as {"cmd_id", "payload"}

Replies lead with a one-byte return code, except those of the attitude commands (0x00).
"""

import struct

import devsim
import zavframes
from devsim import handler

CMD_SET = 0x06


def _defaults():
    return {
        "role": 3,
        "roles": [],
        "work_mode": "0100",
        "work_mode_set": "",
        "upgrade_bin": 300,
        "control_mode": 1,
        "calibration": 0,
        "stop_reply": 3,
        "finish_after": None,
        "stage2_count": 0,
        "calibration_script": [],
        "script_at": 0,
        "attitude": bytes(range(0x30, 0x3C)).hex(),
        "attitude_set": "",
        "received": [],
    }


facts = devsim.Endpoints("rc", _defaults)
_request = facts.request


@handler(CMD_SET, 0x80)
def role_and_work_mode(sim, req):
    m, payload, failure = _request(req)
    if failure:
        return failure
    if len(payload) == 3 and payload[0] == 0x00:
        return bytes([0, m["role"], 0])
    if len(payload) >= 3 and payload[:2] == b"\x01\x02":
        n = payload[2]
        m["roles"] = list(payload[3:3 + n])
        return bytes([0, m["role"], 0])
    if payload == b"\x02":
        return b"\x00" + bytes.fromhex(m["work_mode"])
    m["work_mode_set"] = payload.hex()
    return b"\x00\x00"


@handler(CMD_SET, 0x79)
def firmware_info(sim, req):
    m, _, failure = _request(req)
    if failure:
        return failure
    return b"\x00" + bytes(3) + struct.pack("<h", m["upgrade_bin"]) + bytes(66)


@handler(CMD_SET, 0x1A)
def get_control_mode(sim, req):
    m, _, failure = _request(req)
    if failure:
        return failure
    return bytes([0, m["control_mode"]]) + bytes(4)


@handler(CMD_SET, 0x19)
def set_control_mode(sim, req):
    m, payload, failure = _request(req)
    if failure:
        return failure
    m["control_mode"] = payload[0] if payload else 0
    return b"\x00\x00"


@handler(CMD_SET, 0x03)
def calibrate_status(sim, req):
    m, payload, failure = _request(req)
    if failure:
        return failure
    command = payload[0] if payload else 0
    script = m["calibration_script"]
    if script:
        status = script[min(m["script_at"], len(script) - 1)]
        m["script_at"] += 1
        return bytes([0, int(status)])
    if command == 3:
        m["calibration"] = 0
        return bytes([0, int(m["stop_reply"])])
    if command == 2:
        m["stage2_count"] += 1
        done = m["finish_after"] is not None and m["stage2_count"] >= int(m["finish_after"])
        m["calibration"] = 3 if done else 2
    elif command == 1:
        m["calibration"] = 1
    return bytes([0, m["calibration"]])


@handler(CMD_SET, 0x00)
def attitude(sim, req):
    # No return code: the record is the whole reply.
    m, payload, failure = _request(req)
    if failure:
        return failure
    if payload[:2] == b"\x19\x00":
        m["attitude_set"] = payload[2:].hex()
        return b"\x00\x00\x00\x01"
    return bytes.fromhex(m["attitude"])


@handler(CMD_SET, 0x2F)
def cmd_2f(sim, req):
    _, _, failure = _request(req)
    return failure or b"\x00\x00"


_PUSH_SEQ = {"n": 0x3000}


@devsim.control("rc_push")
def channel_push(sim, cmd, out):
    """Sends the channel push 0x05 of a module to the host: "channels" (five values A, E, T, R,
    GYRO as u16), "module" ([6, 0]), "host" ([10, 0]), "extra" bytes after them (hex, "" : 16
    bytes in all unless "length" says otherwise)."""
    channels = list(cmd.get("channels", [1000, 1000, 1000, 1000, 1000]))[:5]
    payload = struct.pack("<5H", *channels) + bytes.fromhex(cmd.get("extra", "000000000000"))
    if "length" in cmd:
        payload = payload[:int(cmd["length"])]
    _PUSH_SEQ["n"] = (_PUSH_SEQ["n"] + 1) & 0xFFFF
    frame = {"version": 1, "sender": cmd.get("module", [6, 0]), "receiver": cmd.get("host", [10, 0]),
             "seq": _PUSH_SEQ["n"], "cmd_set": CMD_SET, "cmd_id": 0x05, "ack": False, "ack_type": 0,
             "encrypt": 0, "payload": payload.hex()}
    sim.send_frame(zavframes.pack(frame, sim.keys))
    out["sent"] = len(payload)
