#!/usr/bin/python3
"""A log feed for the viewer, driven by the test over standard input.

Listens on 127.0.0.1 at a free port and prints "port N". Each line of standard input is one JSON
command, carried out in order on the open connection (commands that come before the viewer
connects wait for it):
  {"text": "..."}          one text frame as it is
  {"big": n}               one text frame of n characters (a valid "output" event padded out)
  {"binary": "hex"}        one binary frame
  {"lines": n, "page": p, "prefix": x, "width": w}
                           n "output" events for page p, CONTENT x + "line 0" to x + "line n-1";
                           with a width, each CONTENT is padded to w characters with a space
                           and then "-" (so x + "line i " starts it); then prints "sent START END",
                           the monotonic clock (ns) around the sends
  {"close": true}          closes the connection normally
  {"abort": true}          drops the TCP connection without a close handshake
At the end of standard input it prints "connections N" (how many connections it accepted) and
exits.
"""
import asyncio
import json
import sys
import time

import websockets


async def main():
    loop = asyncio.get_running_loop()
    connected = asyncio.Event()
    state = {"socket": None, "count": 0}
    done = asyncio.Event()

    async def serve(socket, path=None):
        state["count"] += 1
        state["socket"] = socket
        connected.set()
        await done.wait()

    server = await websockets.serve(serve, "127.0.0.1", 0, max_size=None)
    port = server.sockets[0].getsockname()[1]
    print("port %d" % port, flush=True)

    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            break
        command = json.loads(line)
        await connected.wait()
        socket = state["socket"]
        try:
            if "text" in command:
                await socket.send(command["text"])
            elif "big" in command:
                head = '{"EVENT":"output","PAGE":"big","CONTENT":"x","PAD":"'
                await socket.send(head + "y" * max(0, command["big"] - len(head) - 2) + '"}')
            elif "lines" in command:
                prefix = command.get("prefix", "") + "line "
                head = '{"EVENT":"output","PAGE":%s,"CONTENT":%s' % (json.dumps(command["page"]),
                                                                     json.dumps(prefix)[:-1])
                width = int(command.get("width", 0))
                start = time.monotonic_ns()
                for i in range(command["lines"]):
                    number = str(i)
                    pad = width - len(prefix) - len(number)
                    tail = " " + "-" * (pad - 1) if pad > 0 else ""
                    await socket.send('%s%s%s"}' % (head, number, tail))
                print("sent %d %d" % (start, time.monotonic_ns()), flush=True)
            elif "binary" in command:
                await socket.send(bytes.fromhex(command["binary"]))
            elif command.get("close"):
                await socket.close()
            elif command.get("abort"):
                socket.transport.abort()
        except websockets.ConnectionClosed:
            pass
    done.set()
    server.close()
    print("connections %d" % state["count"], flush=True)


asyncio.run(main())
