#!/usr/bin/env python3
"""A front end in another process, speaking the enciphered JSON envelope over a real WebSocket.

Usage: ws_client.py URL REQUEST_KEY REPLY_KEY

Steps come on standard input, one JSON object a line, and are run in order:
  {"op": "json", "value": <any JSON>}            enciphered text frame of the compact JSON
  {"op": "bytes", "hex": "..."}                 enciphered text frame of these plain bytes
  {"op": "cipher", "hex": "...", "pad": "pkcs7"|"none", "cut": n, "extra_hex": "..."}
        enciphered text frame built by hand: "none" leaves the bytes unpadded (their length must
        be a multiple of 16), "cut" drops bytes from the end of the ciphertext, "extra_hex" appends
        raw bytes to it, all before Base64
  {"op": "text", "value": "..."}                 a text frame sent as it is
  {"op": "noise", "bytes": n, "seed": s}        Base64 of n pseudo-random bytes as one text frame
  {"op": "binary", "hex": "...", "encrypt": bool} a binary frame, enciphered or raw
  {"op": "barrier", "id": n}                   a ping after every earlier frame; once its pong
        is back (the server read everything sent before it) prints {"kind": "barrier", "id": n}
  {"op": "close"}                                close the connection and stop

Every frame received is printed as one JSON line as soon as it arrives:
  {"kind": "text", "json": ..., "seq_type": "int"|"str"|..., "b64_len": n, "cipher_len": n}
                                                                  a well-formed reply or event
  {"kind": "binary", "hex": "...", "plain_hex": "..." | null}     plain_hex when it deciphers
  {"kind": "bad", "why": "...", "raw": "..."}                     a text frame that breaks the envelope
  {"kind": "open"} first, {"kind": "closed", "code": n} when the server closes.
Replies are checked strictly (Base64 alphabet and padding, whole blocks, PKCS#7), so a sloppy
envelope shows as "bad" rather than being repaired on this side.
"""
import asyncio
import base64
import binascii
import json
import random
import sys

import websockets
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

ZERO_IV = bytes(16)


def emit(obj):
    sys.stdout.write(json.dumps(obj, ensure_ascii=False) + "\n")
    sys.stdout.flush()


def pkcs7(data):
    n = 16 - len(data) % 16
    return data + bytes([n]) * n


def encrypt(key, data):
    enc = Cipher(algorithms.AES(key), modes.CBC(ZERO_IV)).encryptor()
    return enc.update(data) + enc.finalize()


def decrypt_strict(key, data):
    if not data or len(data) % 16:
        raise ValueError("ciphertext of %d bytes is not whole blocks" % len(data))
    dec = Cipher(algorithms.AES(key), modes.CBC(ZERO_IV)).decryptor()
    plain = dec.update(data) + dec.finalize()
    n = plain[-1]
    if n < 1 or n > 16 or plain[-n:] != bytes([n]) * n:
        raise ValueError("bad PKCS#7 padding")
    return plain[:-n]


def build_frame(step, request_key):
    op = step["op"]
    if op == "json":
        text = json.dumps(step["value"], separators=(",", ":"), ensure_ascii=False)
        return base64.b64encode(encrypt(request_key, pkcs7(text.encode("utf-8")))).decode()
    if op == "bytes":
        return base64.b64encode(encrypt(request_key, pkcs7(bytes.fromhex(step["hex"])))).decode()
    if op == "cipher":
        plain = bytes.fromhex(step.get("hex", ""))
        if step.get("pad", "pkcs7") == "pkcs7":
            plain = pkcs7(plain)
        cipher = encrypt(request_key, plain) if plain else b""
        cut = step.get("cut", 0)
        if cut:
            cipher = cipher[:-cut]
        cipher += bytes.fromhex(step.get("extra_hex", ""))
        return base64.b64encode(cipher).decode()
    if op == "text":
        return step["value"]
    if op == "noise":
        rng = random.Random(step.get("seed", 1))
        return base64.b64encode(rng.randbytes(step["bytes"])).decode()
    if op == "binary":
        data = bytes.fromhex(step.get("hex", ""))
        return encrypt(request_key, pkcs7(data)) if step.get("encrypt", True) else data
    raise ValueError("unknown op %r" % op)


def report(message, reply_key):
    if isinstance(message, bytes):
        try:
            plain = decrypt_strict(reply_key, message).hex()
        except ValueError:
            plain = None
        emit({"kind": "binary", "hex": message.hex(), "plain_hex": plain})
        return
    try:
        cipher = base64.b64decode(message.encode("ascii"), validate=True)
        plain = decrypt_strict(reply_key, cipher)
        obj = json.loads(plain.decode("utf-8"))
    except (ValueError, UnicodeError, binascii.Error) as exc:
        emit({"kind": "bad", "why": str(exc), "raw": message[:200]})
        return
    seq_type = type(obj["SEQ"]).__name__ if isinstance(obj, dict) and "SEQ" in obj else None
    emit({"kind": "text", "json": obj, "seq_type": seq_type,
          "b64_len": len(message), "cipher_len": len(cipher)})


async def receive(ws, reply_key):
    try:
        async for message in ws:
            report(message, reply_key)
    except websockets.ConnectionClosed:
        pass
    emit({"kind": "closed", "code": ws.close_code})


async def main():
    url, request_key, reply_key = sys.argv[1], sys.argv[2].encode(), sys.argv[3].encode()
    loop = asyncio.get_running_loop()
    # Large frames are part of the script; nothing the view sends back comes near this bound.
    async with websockets.connect(url, max_size=None, ping_interval=None) as ws:
        emit({"kind": "open"})
        reader = asyncio.ensure_future(receive(ws, reply_key))
        while True:
            line = await loop.run_in_executor(None, sys.stdin.readline)
            if not line:
                break
            if not line.strip():
                continue
            step = json.loads(line)
            if step["op"] == "close":
                break
            if reader.done():
                if step["op"] == "barrier":
                    emit({"kind": "barrier", "id": step.get("id")})
                continue
            if step["op"] == "barrier":
                try:
                    await (await ws.ping())
                except websockets.ConnectionClosed:
                    pass
                # Frames read before the pong are printed first.
                await asyncio.sleep(0)
                emit({"kind": "barrier", "id": step.get("id")})
                continue
            try:
                await ws.send(build_frame(step, request_key))
            except websockets.ConnectionClosed:
                pass
        await ws.close()
        await reader


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except (OSError, websockets.InvalidHandshake) as exc:
        emit({"kind": "error", "why": str(exc)})
        sys.exit(1)
