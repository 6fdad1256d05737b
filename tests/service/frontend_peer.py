#!/usr/bin/env python3
"""A scripted front end in another process: the service starts it as its browser, or a test
starts it beside the service. It speaks the enciphered envelope of ws_client.py.

Usage: frontend_peer.py --out FILE --request-key K --reply-key K [--exit-code N] [--timeout S]
                        URL STEPS_JSON [URL STEPS_JSON ...]

For each URL in turn it connects, sends the steps (a JSON list of ws_client.py steps), waits
until it has as many replies as it sent frames (or the server closes, or the time-out passes),
and closes. FILE receives one JSON object: {"sessions": [{"url", "opened", "error", "frames",
"closed_code"}]}. The program ends with the given exit code.
"""
import argparse
import asyncio
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "devicebase"))
import websockets  # noqa: E402
import ws_client  # noqa: E402


async def session(url, steps, request_key, reply_key, timeout):
    result = {"url": url, "opened": False, "error": None, "frames": [], "closed_code": None}
    frames = result["frames"]
    ws_client.emit = frames.append
    try:
        async with websockets.connect(url, max_size=None, ping_interval=None, open_timeout=timeout) as ws:
            result["opened"] = True
            for step in steps:
                await ws.send(ws_client.build_frame(step, request_key))
            try:
                while len(frames) < len(steps):
                    message = await asyncio.wait_for(ws.recv(), timeout)
                    ws_client.report(message, reply_key)
            except asyncio.TimeoutError:
                result["error"] = "timeout"
            except websockets.ConnectionClosed as exc:
                result["closed_code"] = exc.code
    except (OSError, asyncio.TimeoutError, websockets.InvalidHandshake, websockets.ConnectionClosed,
            EOFError) as exc:
        result["error"] = "%s: %s" % (type(exc).__name__, exc)
    return result


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--request-key", required=True)
    parser.add_argument("--reply-key", required=True)
    parser.add_argument("--exit-code", type=int, default=0)
    parser.add_argument("--timeout", type=float, default=60)
    parser.add_argument("pairs", nargs="+")
    args = parser.parse_args()
    if len(args.pairs) % 2:
        parser.error("URL and STEPS_JSON come in pairs")
    sessions = []
    for i in range(0, len(args.pairs), 2):
        sessions.append(await session(args.pairs[i], json.loads(args.pairs[i + 1]),
                                      args.request_key.encode(), args.reply_key.encode(), args.timeout))
    tmp = args.out + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump({"sessions": sessions}, f)
    os.replace(tmp, args.out)
    return args.exit_code


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
