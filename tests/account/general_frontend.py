#!/usr/bin/env python3
"""A front end for the service's "/general" view that waits for each answer before it goes on.
The service starts it as its browser; it speaks the enciphered envelope of ws_client.py.

Usage: general_frontend.py --out FILE --request-key K --reply-key K [--exit-code N]
                           [--timeout S] URL STEPS_JSON

Steps, in order:
  {"request": {...}}            sent; then waits for the reply carrying its "SEQ"
  {"request": {...}, "no_reply": true}   sent without waiting
  {"event": NAME, "path": [keys], "equals": V}   waits for an event of that name (whose value at
                                the path equals V, when given), also one that came earlier
FILE receives {"frames": [every deciphered frame], "error": text or null, "closed": bool},
rewritten after every step;
the program ends with the given exit code.
"""
import argparse
import asyncio
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "devicebase"))
import websockets  # noqa: E402
import ws_client  # noqa: E402


def value_at(obj, path):
    for key in path:
        if not isinstance(obj, dict) or key not in obj:
            return None
        obj = obj[key]
    return obj


def matches(frame, step):
    obj = frame.get("json") if frame.get("kind") == "text" else None
    if not isinstance(obj, dict):
        return False
    if "request" in step:
        return "SEQ" in obj and obj["SEQ"] == step["request"].get("SEQ") and "EVENT" not in obj
    if obj.get("EVENT") != step["event"]:
        return False
    return "path" not in step or value_at(obj, step["path"]) == step.get("equals")


def write(path, result):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(result, f)
    os.replace(tmp, path)


async def run(url, steps, request_key, reply_key, timeout, result, out):
    frames = result["frames"]
    ws_client.emit = frames.append
    async with websockets.connect(url, max_size=None, ping_interval=None, open_timeout=timeout) as ws:
        for step in steps:
            if "request" in step:
                await ws.send(ws_client.build_frame({"op": "json", "value": step["request"]}, request_key))
                if step.get("no_reply"):
                    continue
                seen = len(frames)
            else:
                seen = 0
            while not any(matches(f, step) for f in frames[seen:]):
                message = await asyncio.wait_for(ws.recv(), timeout)
                ws_client.report(message, reply_key)
            # Written after every step: a service that ends takes its browser with it.
            write(out, result)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--request-key", required=True)
    parser.add_argument("--reply-key", required=True)
    parser.add_argument("--exit-code", type=int, default=0)
    parser.add_argument("--timeout", type=float, default=60)
    parser.add_argument("url")
    parser.add_argument("steps")
    args = parser.parse_args()
    result = {"frames": [], "error": None, "closed": False}
    try:
        await run(args.url, json.loads(args.steps), args.request_key.encode(), args.reply_key.encode(),
                  args.timeout, result, args.out)
    except websockets.ConnectionClosed:
        result["closed"] = True
    except (OSError, asyncio.TimeoutError, websockets.InvalidHandshake, EOFError) as exc:
        result["error"] = "%s: %s" % (type(exc).__name__, exc)
    write(args.out, result)
    return args.exit_code


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
