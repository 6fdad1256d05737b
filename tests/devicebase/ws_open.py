#!/usr/bin/env python3
"""A front end that opens device views one after another, as the browser does for each route.

Usage: ws_open.py URL...

For each URL in turn: connects, prints {"opened": URL}, waits until the server closes the
connection, then goes on with the next. Exits 0 when every URL was opened, 1 otherwise.
"""
import asyncio
import json
import sys

import websockets


async def main(urls):
    for url in urls:
        try:
            async with websockets.connect(url, open_timeout=30, close_timeout=5) as ws:
                print(json.dumps({"opened": url}), flush=True)
                await asyncio.wait_for(ws.wait_closed(), 30)
        except Exception as exc:  # reported, not raised: the test reads the lines
            print(json.dumps({"failed": url, "why": repr(exc)}), flush=True)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main(sys.argv[1:])))
