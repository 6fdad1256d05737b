#!/usr/bin/env python3
"""Reference codec of the device protocol's V1 and V3 frames, for the device simulator and tests.

Standard library only. It is written from the wire formats, independently of the service's
C++ code, so that each can check the other.

V1 frame (13 bytes of overhead, little-endian):
    0      0x55
    1-2    length (bits 0-9, whole frame) | version 1 << 10
    3      CRC8 of bytes 0-2
    4, 5   sender, receiver: type (bits 0-4) | index << 5
    6-7    sequence number
    8      ack frame (bit 7) | ack type << 5 | encrypt type (bits 0-3)
    9, 10  command set, command id
    11..   payload
    last 2 CRC16 of everything before
V3 frame (21 bytes of overhead):
    0      0x55
    1      encrypt type << 5 | ack frame (bit 0)
    2      version 3 << 2 | ack type
    3-4    length
    5      CRC8 of bytes 0-4
    6, 7   command set, command id
    8      0x7E
    9-10   sequence number
    11-12  0x07FE | sender extension << 11
    13, 14 sender type, sender index
    15-16  0x07FE | receiver extension << 11
    17, 18 receiver type, receiver index
    19..   payload
    last 2 CRC16 of everything before

CRC8: reflected polynomial 0x31, initial value 0x77. CRC16: reflected polynomial 0x1021,
initial value 0x3692. No final XOR for either.

V1 frames of encrypt type 3 or 15 carry their command set, command id and payload scrambled
with the sequence number and the first four bytes of that type's key; the CRC16 on the wire
covers the scrambled bytes.

Command line (every byte string in hexadecimal):
    zavframes.py pack '<json fields>'         -> the frame's wire bytes
    zavframes.py decode [hex]                 -> JSON list of the frames found (hex from stdin
                                                 when not given; whitespace is ignored)
    zavframes.py crc [hex]                    -> JSON {"crc8", "crc16", "crc32"}
Keys come from the INI file named by --keys (default: $ZAV_KEYS_FILE), group [keys], entries
"link_scramble_key_3" and "link_scramble_key_15" in hexadecimal.
"""

import argparse
import binascii
import configparser
import json
import os
import sys
import zlib

START = 0x55
V1_OVERHEAD = 13
V3_PAYLOAD_AT = 19
V3_OVERHEAD = 21
V1_HEADER = 4
V3_HEADER = 6
V1_MAX = 1023
V3_MAX = 1024           # what a receiver accepts; the length field itself could say more
CRC8_INIT = 0x77
CRC16_INIT = 0x3692
TUNNEL_CMD_ID = 0x2A
KEY_NAMES = {3: "link_scramble_key_3", 15: "link_scramble_key_15"}


def _reflected_table(polynomial):
    """Byte-wise lookup table of a reflected CRC (shift right, XOR the reflected polynomial)."""
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ polynomial if c & 1 else c >> 1
        table.append(c)
    return table


_CRC8 = _reflected_table(0x8C)


def crc8(data, init=CRC8_INIT):
    v = init
    for b in data:
        v = _CRC8[b ^ v]
    return v


# A reflected CRC equals the unreflected one over bit-reversed bytes, from the reversed initial
# value, reversed at the end; binascii's CRC-CCITT (0x1021, unreflected) then does the work at C
# speed. A device checks a frame's CRC as its bytes come in, not a tenth of a millisecond after the
# last one, as a byte-wise loop here took for a 1 KiB frame.
_REVERSED = bytes(int("{:08b}".format(i)[::-1], 2) for i in range(256))


def _reverse16(v):
    return _REVERSED[v & 0xFF] << 8 | _REVERSED[v >> 8]


def crc16(data, init=CRC16_INIT):
    return _reverse16(binascii.crc_hqx(bytes(data).translate(_REVERSED), _reverse16(init)))


def crc32(data, start=0):
    return zlib.crc32(bytes(data), start) & 0xFFFFFFFF


def load_keys(path=None):
    """Scrambling keys by encrypt type, as bytes; missing ones are left out."""
    path = path or os.environ.get("ZAV_KEYS_FILE")
    keys = {}
    if not path or not os.path.exists(path):
        return keys
    ini = configparser.ConfigParser(interpolation=None)
    ini.read(path, encoding="utf-8")
    if not ini.has_section("keys"):
        return keys
    for etype, name in KEY_NAMES.items():
        text = ini.get("keys", name, fallback="").strip().strip('"')
        if text:
            keys[etype] = bytes.fromhex(text)
    return keys


def key_index_sequence(count, limit=4):
    """Which key byte scrambles each byte of the region."""
    out = []
    k = 0
    for i in range(count):
        c = (i & 15) ^ (k + 1)
        k = c if c <= limit - 1 else 0
        out.append(k)
    return out


def scramble_region(region, seq, key, limit=4):
    """XORs the region with the key bytes and the sequence number; its own inverse."""
    if len(key) < limit:
        raise ValueError("scrambling key shorter than %d bytes" % limit)
    out = bytearray(region)
    for i, k in enumerate(key_index_sequence(len(out), limit)):
        s = seq & 0xFF if i % 2 == 0 else (seq >> 8) & 0xFF
        out[i] ^= key[k] ^ s
    return out


def scramble_v1(frame, keys):
    """Scrambles or descrambles a whole V1 frame (CRC16 recomputed); other encrypt types and
    frames without a key for their type come back unchanged (None when the key is missing)."""
    frame = bytearray(frame)
    etype = frame[8] & 0x0F
    if etype not in (3, 15):
        return frame
    key = keys.get(etype)
    if key is None:
        return None
    seq = frame[6] | frame[7] << 8
    frame[9:-2] = scramble_region(frame[9:-2], seq, key)
    c = crc16(frame[:-2])
    frame[-2] = c & 0xFF
    frame[-1] = c >> 8
    return frame


def pack_v1(sender, receiver, seq, cmd_set, cmd_id, payload=b"", ack=False, ack_type=0,
            encrypt=0, keys=None):
    """Wire bytes of a V1 frame; sender and receiver are (type, index)."""
    total = V1_OVERHEAD + len(payload)
    if total > V1_MAX:
        raise ValueError("V1 payload of %d bytes does not fit the length field" % len(payload))
    f = bytearray()
    f.append(START)
    f += (total | 1 << 10).to_bytes(2, "little")
    f.append(crc8(f[0:3]))
    f.append((sender[0] & 0x1F) | (sender[1] & 0x07) << 5)
    f.append((receiver[0] & 0x1F) | (receiver[1] & 0x07) << 5)
    f += (seq & 0xFFFF).to_bytes(2, "little")
    f.append((0x80 if ack else 0) | (ack_type & 3) << 5 | (encrypt & 0x0F))
    f.append(cmd_set & 0xFF)
    f.append(cmd_id & 0xFF)
    f += bytes(payload)
    c = crc16(f)
    f += c.to_bytes(2, "little")
    if encrypt & 0x0F in (3, 15):
        f = scramble_v1(f, keys if keys is not None else load_keys())
        if f is None:
            raise ValueError("no scrambling key for encrypt type %d" % (encrypt & 0x0F))
    return bytes(f)


def pack_v3(sender, receiver, seq, cmd_set, cmd_id, payload=b"", ack=False, ack_type=0,
            encrypt=0, sender_ext=0, receiver_ext=0):
    """Bytes of a V3 frame (never scrambled)."""
    total = V3_OVERHEAD + len(payload)
    if total > 0xFFFF:
        raise ValueError("V3 frame of %d bytes does not fit the length field" % total)
    f = bytearray()
    f.append(START)
    f.append((encrypt & 7) << 5 | (1 if ack else 0))
    f.append(3 << 2 | (ack_type & 3))
    f += total.to_bytes(2, "little")
    f.append(crc8(f[0:5]))
    f.append(cmd_set & 0xFF)
    f.append(cmd_id & 0xFF)
    f.append(0x7E)
    f += (seq & 0xFFFF).to_bytes(2, "little")
    f += (0x07FE | (sender_ext & 0x0F) << 11).to_bytes(2, "little")
    f.append(sender[0] & 0xFF)
    f.append(sender[1] & 0x7F)
    f += (0x07FE | (receiver_ext & 0x0F) << 11).to_bytes(2, "little")
    f.append(receiver[0] & 0xFF)
    f.append(receiver[1] & 0x7F)
    f += bytes(payload)
    f += crc16(f).to_bytes(2, "little")
    return bytes(f)


def pack(fields, keys=None):
    """Packs a frame from a dict: version (1 or 3), sender, receiver ([type, index]), seq,
    cmd_set, cmd_id, payload (hex), ack, ack_type, encrypt, and for V3 sender_ext, receiver_ext."""
    common = dict(
        sender=tuple(fields.get("sender", (0, 0))),
        receiver=tuple(fields.get("receiver", (0, 0))),
        seq=int(fields.get("seq", 0)),
        cmd_set=int(fields.get("cmd_set", 0)),
        cmd_id=int(fields.get("cmd_id", 0)),
        payload=bytes.fromhex(fields.get("payload", "")),
        ack=bool(fields.get("ack", False)),
        ack_type=int(fields.get("ack_type", 0)),
        encrypt=int(fields.get("encrypt", 0)),
    )
    version = int(fields.get("version", 1))
    if version == 1:
        return pack_v1(keys=keys, **common)
    if version == 3:
        return pack_v3(sender_ext=int(fields.get("sender_ext", 0)),
                       receiver_ext=int(fields.get("receiver_ext", 0)), **common)
    raise ValueError("unknown frame version %r" % version)


def parse(frame, version):
    """Fields of one checked frame in clear, as a dict (the inverse of pack)."""
    frame = bytes(frame)
    if version == 1:
        return {
            "version": 1,
            "frame": frame.hex(),
            "sender": [frame[4] & 0x1F, frame[4] >> 5],
            "receiver": [frame[5] & 0x1F, frame[5] >> 5],
            "seq": frame[6] | frame[7] << 8,
            "ack": bool(frame[8] & 0x80),
            "ack_type": (frame[8] >> 5) & 3,
            "encrypt": frame[8] & 0x0F,
            "cmd_set": frame[9],
            "cmd_id": frame[10],
            "payload": frame[11:-2].hex(),
        }
    sender_word = frame[11] | frame[12] << 8
    receiver_word = frame[15] | frame[16] << 8
    return {
        "version": 3,
        "frame": frame.hex(),
        "sender": [frame[13], frame[14] & 0x7F],
        "receiver": [frame[17], frame[18] & 0x7F],
        "seq": frame[9] | frame[10] << 8,
        "ack": bool(frame[1] & 1),
        "ack_type": frame[2] & 3,
        "encrypt": frame[1] >> 5,
        "cmd_set": frame[6],
        "cmd_id": frame[7],
        "sender_ext": (sender_word >> 11) & 0x0F,
        "receiver_ext": (receiver_word >> 11) & 0x0F,
        "payload": frame[19:-2].hex(),
    }


class FrameScanner:
    """Finds frames of one version in a byte stream that arrives in chunks.

    A frame is taken where a start byte begins a header whose CRC8 holds, whose version bits are
    right and whose length can hold a whole frame; the frame is good when the CRC16 over all of
    it is 0. After a bad header or a bad frame the search goes on one byte after the start byte
    it tried; after a good frame, right behind it."""

    def __init__(self, version):
        self.version = version
        self.buf = bytearray()
        self.start = 0  # where in the stream buf begins

    def _header(self, pos):
        """None: not enough bytes yet; 0: no frame starts here; else the frame's length."""
        b = self.buf
        if self.version == 1:
            if len(b) - pos < V1_HEADER:
                return None
            if b[pos] != START or crc8(b[pos:pos + V1_HEADER]) != 0:
                return 0
            word = b[pos + 1] | b[pos + 2] << 8
            if word & 0xFC00 != 0x0400:
                return 0
            length = word & 0x3FF
            return length if V1_OVERHEAD <= length <= V1_MAX else 0
        if len(b) - pos < V3_HEADER:
            return None
        if b[pos] != START or crc8(b[pos:pos + V3_HEADER]) != 0:
            return 0
        if b[pos + 2] & 0x1C != 0x0C:
            return 0
        length = b[pos + 3] | b[pos + 4] << 8
        return length if V3_OVERHEAD <= length <= V3_MAX else 0

    def feed(self, data):
        """Returns the good frames completed by these bytes, in stream order."""
        return [frame for _, frame in self.feed_at(data)]

    def feed_at(self, data):
        """Returns (stream offset, frame) of the good frames completed by these bytes, in stream
        order."""
        self.buf += data
        frames = []
        pos = 0
        while pos < len(self.buf):
            if self.buf[pos] != START:
                # No frame starts before the next start byte; skipping to it takes what testing
                # each byte would, without a call per byte of every other frame on the line.
                at = self.buf.find(START, pos)
                pos = len(self.buf) if at < 0 else at
                continue
            length = self._header(pos)
            if length is None:
                break
            if length == 0:
                pos += 1
                continue
            if len(self.buf) - pos < length:
                break
            frame = bytes(self.buf[pos:pos + length])
            if crc16(frame) == 0:
                frames.append((self.start + pos, frame))
                pos += length
            else:
                pos += 1
        del self.buf[:pos]
        self.start += pos
        return frames


def tunnel_payload(frame):
    """The frames a tunnel frame carries: its payload."""
    return bytes(frame[V3_PAYLOAD_AT:-2])


def is_tunnel(frame):
    """A V3 frame with command id 0x2A whose payload starts with a start byte carries a frame
    stream of its own in that payload."""
    return frame[7] == TUNNEL_CMD_ID and len(frame) > V3_OVERHEAD and frame[V3_PAYLOAD_AT] == START


class StreamDecoder:
    """Both versions' scanners over one stream. V1 frames come out descrambled (frames whose key
    is missing are dropped). With on_tunnel set, a V3 frame that carries other frames (is_tunnel)
    is not delivered: its payload goes to on_tunnel instead."""

    def __init__(self, keys=None, on_tunnel=None):
        self.keys = keys if keys is not None else load_keys()
        self.v1 = FrameScanner(1)
        self.v3 = FrameScanner(3)
        self.on_tunnel = on_tunnel

    def feed_ordered(self, data):
        """Returns (v1 frames, v3 items): V1 frames as clear bytes; V3 items in stream order, each
        ("frame", frame bytes) or ("tunnel", frame bytes) for a frame that carries other frames."""
        v1 = []
        for f in self.v1.feed(data):
            clear = scramble_v1(f, self.keys)
            if clear is not None:
                v1.append(bytes(clear))
        v3 = [("tunnel" if is_tunnel(f) else "frame", f) for f in self.v3.feed(data)]
        return v1, v3

    def feed(self, data):
        """Yields (version, frame) for the frames completed by these bytes in the order they came
        on the stream, the two versions interleaved: a device handles a V3 frame written before a
        V1 frame first. A tunnel frame's payload goes to on_tunnel when its place is reached."""
        found = [(at, 1, f) for at, f in self.v1.feed_at(data)] + [(at, 3, f) for at, f in self.v3.feed_at(data)]
        for _, version, f in sorted(found, key=lambda item: item[0]):
            if version == 1:
                clear = scramble_v1(f, self.keys)
                if clear is not None:
                    yield 1, bytes(clear)
            elif is_tunnel(f) and self.on_tunnel is not None:
                self.on_tunnel(tunnel_payload(f))
            else:
                yield 3, f


def decode(data, keys=None, blocks=None):
    """Decodes a whole stream (fed in one chunk, or in chunks of the given sizes) into a list of
    parsed frames: all V1 frames in stream order, then all V3 frames; tunnelled payloads appear
    as {"tunnel": hex} in the V3 order and are not decoded further."""
    out_v1, out_v3 = [], []
    dec = StreamDecoder(keys)
    chunks = [data]
    if blocks:
        chunks, at = [], 0
        for size in blocks:
            chunks.append(data[at:at + size])
            at += size
        chunks.append(data[at:])
    for chunk in chunks:
        v1, v3 = dec.feed_ordered(chunk)
        out_v1 += [parse(f, 1) for f in v1]
        for kind, f in v3:
            out_v3.append({"tunnel": tunnel_payload(f).hex()} if kind == "tunnel" else parse(f, 3))
    return out_v1 + out_v3


def _read_hex(arg):
    text = arg if arg is not None else sys.stdin.read()
    return bytes.fromhex("".join(text.split()))


def main(argv=None):
    ap = argparse.ArgumentParser(description="V1/V3 frame codec")
    ap.add_argument("--keys", help="INI file with the scrambling keys (default $ZAV_KEYS_FILE)")
    sub = ap.add_subparsers(dest="cmd", required=True)
    p = sub.add_parser("pack", help="JSON fields (object or list of objects) -> hex frames")
    p.add_argument("fields", nargs="?")
    d = sub.add_parser("decode", help="hex stream -> JSON frames")
    d.add_argument("hex", nargs="?")
    d.add_argument("--blocks", help="comma-separated block sizes to feed the stream in")
    c = sub.add_parser("crc", help="hex bytes -> CRC8, CRC16, CRC32")
    c.add_argument("hex", nargs="?")
    args = ap.parse_args(argv)
    keys = load_keys(args.keys)

    if args.cmd == "pack":
        text = args.fields if args.fields is not None else sys.stdin.read()
        fields = json.loads(text)
        if isinstance(fields, list):
            for one in fields:
                print(pack(one, keys).hex())
        else:
            print(pack(fields, keys).hex())
    elif args.cmd == "decode":
        blocks = [int(x) for x in args.blocks.split(",")] if args.blocks else None
        print(json.dumps(decode(_read_hex(args.hex), keys, blocks)))
    elif args.cmd == "crc":
        data = _read_hex(args.hex)
        print(json.dumps({"crc8": crc8(data), "crc16": crc16(data), "crc32": crc32(data)}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
