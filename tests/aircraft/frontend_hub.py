#!/usr/bin/env python3
"""A front end that the service starts as its browser (so the service admits it: it is one of the
service's descendants), driven by the test over a loopback TCP connection.

Usage: frontend_hub.py --control PORT --request-key K --reply-key K

It connects to 127.0.0.1:PORT and reads commands there, one JSON object a line:
    {"op": "open", "id": n, "url": "ws://..."}   open WebSocket session n
    {"op": "send", "id": n, "step": {...}}        send one ws_client.py step on session n
    {"op": "close", "id": n}                      close session n
    {"op": "quit"}                                close every session and end (exit code 0)
It writes back one JSON object a line:
    {"id": n, "kind": "open"} | {"id": n, "kind": "error", "why": ...}
    {"id": n, "kind": "text", "json": ..., "seq_type": ...} | other ws_client.py frame reports
    {"id": n, "kind": "closed", "code": c, "reason": r}    the close frame's code and reason
    {"id": n, "kind": "sent", "t": monotonic seconds}  after each step has left
Each report carries "t", the time.monotonic() at which the frame was taken from the socket, so a
benchmark can measure the delay to the front end on the same clock as the simulator's.
When the control connection ends, the program ends.
"""
import argparse
import asyncio
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "devicebase"))
import websockets  # noqa: E402
import ws_client  # noqa: E402


class Hub:
    def __init__(self, writer, request_key, reply_key):
        self.writer = writer
        self.request_key = request_key
        self.reply_key = reply_key
        self.sessions = {}

    def emit(self, sid, obj):
        obj["id"] = sid
        obj.setdefault("t", time.monotonic())
        self.writer.write((json.dumps(obj, ensure_ascii=False) + "\n").encode("utf-8"))

    async def open(self, sid, url):
        try:
            ws = await websockets.connect(url, max_size=None, ping_interval=None, open_timeout=30)
        except (OSError, asyncio.TimeoutError, websockets.InvalidHandshake, EOFError) as exc:
            self.emit(sid, {"kind": "error", "why": "%s: %s" % (type(exc).__name__, exc)})
            return
        self.sessions[sid] = ws
        self.emit(sid, {"kind": "open"})
        asyncio.ensure_future(self.receive(sid, ws))

    async def receive(self, sid, ws):
        reports = []
        try:
            async for message in ws:
                now = time.monotonic()
                reports.clear()
                # Sessions share the module's report sink; nothing awaits between here and the end
                # of the report, so no other session's frame can land in this list.
                ws_client.emit = reports.append
                ws_client.report(message, self.reply_key)
                for r in reports:
                    r["t"] = now
                    self.emit(sid, r)
        except websockets.ConnectionClosed:
            pass
        self.emit(sid, {"kind": "closed", "code": ws.close_code, "reason": ws.close_reason})

    async def send(self, sid, step):
        ws = self.sessions.get(sid)
        if ws is None:
            return
        try:
            await ws.send(ws_client.build_frame(step, self.request_key))
            self.emit(sid, {"kind": "sent"})
        except websockets.ConnectionClosed:
            pass

    async def close(self, sid):
        ws = self.sessions.pop(sid, None)
        if ws is not None:
            await ws.close()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--control", type=int, required=True)
    parser.add_argument("--request-key", required=True)
    parser.add_argument("--reply-key", required=True)
    args = parser.parse_args()
    reader, writer = await asyncio.open_connection("127.0.0.1", args.control)
    hub = Hub(writer, args.request_key.encode(), args.reply_key.encode())
    while True:
        line = await reader.readline()
        if not line:
            break
        if not line.strip():
            continue
        cmd = json.loads(line)
        op = cmd.get("op")
        if op == "open":
            await hub.open(cmd["id"], cmd["url"])
        elif op == "send":
            await hub.send(cmd["id"], cmd["step"])
        elif op == "close":
            await hub.close(cmd["id"])
        elif op == "quit":
            break
        await writer.drain()
    for sid in list(hub.sessions):
        await hub.close(sid)
    writer.close()
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
