#!/usr/bin/env python3
"""A front end that stops reading: it opens a WebSocket connection to 127.0.0.1:PORT/PATH with a
raw socket (handshake only), prints "open", and then reads nothing until a line "read" arrives on
its standard input. It then reads until the server closes the connection (or --timeout passes)
and prints {"received": bytes, "eof": bool} as one JSON line.

Usage: stalled_peer.py --port P --path /route [--timeout 60]
"""
import argparse
import base64
import json
import os
import socket
import sys


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--path", required=True)
    parser.add_argument("--timeout", type=float, default=60)
    args = parser.parse_args()

    s = socket.create_connection(("127.0.0.1", args.port), timeout=args.timeout)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (args.path, args.port, key)).encode())
    # Only the answer to the handshake is read, byte by byte so that nothing after it is taken.
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        b = s.recv(1)
        if not b:
            print(json.dumps({"error": "closed during the handshake"}), flush=True)
            return 1
        head += b
    if b" 101 " not in head.split(b"\r\n")[0]:
        print(json.dumps({"error": head.decode(errors="replace")}), flush=True)
        return 1
    print("open", flush=True)

    if sys.stdin.readline().strip() != "read":
        return 0
    received = 0
    eof = False
    try:
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                eof = True
                break
            received += len(chunk)
    except ConnectionResetError:
        eof = True
    except socket.timeout:
        pass
    print(json.dumps({"received": received, "eof": eof}), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
