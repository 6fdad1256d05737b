"""General command set of a simulated module that speaks V3 frames (devsim.py --handlers v3general).

Answers the requests of the host's V3 general set; every answer goes back from the sub-address
(extension) the request was sent to, and the data in it is derived from the receiver and that
extension, so a test can tell which request was answered. Load it instead of the "general"
module (both answer command ids 0x00 and 0x01).

    0x00 ping            the payload back, no return code
    0x01 version         "<B16sIII": 0, hardware id "V3-TTII-E" (type, index, extension in
                         hexadecimal), loader 0x01000000 + extension, application 0x02000000 +
                         extension, flags 0
    0x2A 0x01            receive-file: block size 1000, window 8, check type 1
    0x2A 0x02            data block: a u32, the number of data bytes received
    0x2A 0x03            file check: return code 0
    0x2A 0x04            lost-list block: no answer
    0x2A 0x06/0x08/0x09  list / send-file / stop: return code 0, then "ok" and the sub-command
    0x41                 upgrade control: return code 0
    0x4F                 package information: data length 4, no more, the version word
                         0x01020300 + extension
    0x83, 0x84, 0x85     register upgrade steps: return code 0, then the command id and extension
    0xEA                 log export: 4 bytes, then "/log/export_<extension>.tar" NUL-padded to 128
"""

import struct

from devsim import handler


def ok(data=b""):
    return b"\x00" + bytes(data)


def ext_of(req):
    return int(req.get("receiver_ext", 0))


@handler(0x00, 0x00)
def ping(sim, req):
    return bytes.fromhex(req["payload"])


@handler(0x00, 0x01)
def version(sim, req):
    t, i = req["receiver"]
    e = ext_of(req)
    hw = ("V3-%02X%02X-%X" % (t, i, e)).encode("ascii")
    return ok(struct.pack("<B16sIII", 0, hw, 0x01000000 + e, 0x02000000 + e, 0))


@handler(0x00, 0x2A)
def file_transfer(sim, req):
    payload = bytes.fromhex(req["payload"])
    sub = payload[:1]
    if sub == b"\x01":
        return ok(struct.pack("<HHB", 1000, 8, 1))
    if sub == b"\x02":
        return ok(struct.pack("<I", len(payload) - 1))
    if sub == b"\x03":
        return ok()
    if sub in (b"\x06", b"\x08", b"\x09"):
        return ok(b"ok" + sub)
    return None


@handler(0x00, 0x41)
def upgrade_control(sim, req):
    return ok()


@handler(0x00, 0x4F)
def package_info(sim, req):
    return ok(struct.pack("<III", 4, 0, 0x01020300 + ext_of(req)))


def _register_step(cmd_id):
    @handler(0x00, cmd_id)
    def step(sim, req):
        return ok(bytes([cmd_id, ext_of(req)]))
    return step


for _cmd in (0x83, 0x84, 0x85):
    _register_step(_cmd)


@handler(0x00, 0xEA)
def log_export(sim, req):
    path = ("/log/export_%d.tar" % ext_of(req)).encode("latin-1")
    return ok(bytes(4) + path.ljust(128, b"\x00"))
