"""ADS-B receiver's command set (command set 0x11), for devsim.py --handlers adsb.

The export command 0x0D is answered with return code 0 and a 4-byte integer; the receiver then
pushes its logs: the statistics-log chunks (0x0E, 50-byte header) and the flash-log chunks (0x0F,
274-byte header whose bytes 10 on carry the log bytes), each with a sequence number of its own.
The host's acknowledgements of the chunks are in "rx". Facts, changed and read with the control
command "adsb":

    {"cmd": "adsb", "module": [31, 1], "statis_chunks": 2, "flash_log": "00112233"}

Facts (and their defaults):
    statis_chunks  number of statistics-log chunks sent after an export (0)
    flash_log      hex of the flash log, sent in chunks of at most 264 bytes ("")
    first_seq      sequence number of the first chunk; the next ones count up (0x0600)
    fail_XX        a return code with which command XX (hex) fails instead
    repeat_flash, repeat_statis  chunk indexes pushed twice in a row, as when an acknowledgement
                   was lost ([])
    skip_flash, skip_statis      chunk indexes never pushed, a gap in the log ([])
    zero_totals    the chunks announce a total length and a chunk count of 0 (false)
    received       every request as {"cmd_id", "payload"}
"""

import struct

import devsim
from devsim import handler

CMD_SET = 0x11
FLASH_CHUNK = 264

facts = devsim.Endpoints("adsb", lambda: {"statis_chunks": 0, "flash_log": "", "first_seq": 0x0600,
                                          "received": [], "repeat_flash": [], "repeat_statis": [],
                                          "skip_flash": [], "skip_statis": [], "zero_totals": False})
_request = facts.request


def statis_chunk(count, index):
    return bytes(range(16)) + struct.pack("<HH", count, index) + bytes(30)


def flash_chunk(index, chunk, total):
    return struct.pack("<HH", index, len(chunk)) + b"\x00\x00" + struct.pack("<I", total) + \
        chunk.ljust(FLASH_CHUNK, b"\x00")


@handler(CMD_SET, 0x0D)
def export_log(sim, req):
    m, _, failure = _request(req)
    if failure:
        return failure
    out = [{"payload": (b"\x00" + struct.pack("<i", 0)).hex()}]
    seq = m["first_seq"]

    def push(cmd_id, payload):
        nonlocal seq
        out.append({"ack": False, "ack_type": 2, "seq": seq & 0xFFFF, "cmd_id": cmd_id,
                    "payload": payload.hex()})
        seq += 1

    zero = m["zero_totals"]
    count = m["statis_chunks"]
    for index in range(count):
        if index in m["skip_statis"]:
            continue
        for _ in range(2 if index in m["repeat_statis"] else 1):
            push(0x0E, statis_chunk(0 if zero else count, index))
    log = bytes.fromhex(m["flash_log"])
    for index, at in enumerate(range(0, len(log), FLASH_CHUNK)):
        if index in m["skip_flash"]:
            continue
        for _ in range(2 if index in m["repeat_flash"] else 1):
            push(0x0F, flash_chunk(index, log[at:at + FLASH_CHUNK], 0 if zero else len(log)))
    return out
