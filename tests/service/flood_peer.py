#!/usr/bin/env python3
"""A local client that the service refuses but that connects again and again: several threads,
each connecting to 127.0.0.1:PORT, sending nothing and waiting until the server drops the
connection, then starting over.

Usage: flood_peer.py --port P --report FILE [--threads 4] [--seconds 30] [--max 200000]
                     [--stop FILE]

Bounded in time (--seconds), in connections (--max, over all threads) and by the stop file
(it ends soon after the file appears). FILE gets {"connections": n, "refused": n, "done": false} every
tenth of a second once the flood has started, and "done": true when it ends.
"""
import argparse
import json
import os
import socket
import threading
import time


def write_report(path, counts, done):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(dict(counts, done=done), f)
    os.replace(tmp, path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--report", required=True)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--max", type=int, default=200000)
    parser.add_argument("--stop")
    args = parser.parse_args()

    deadline = time.monotonic() + args.seconds
    lock = threading.Lock()
    counts = {"connections": 0, "refused": 0}
    started = threading.Event()

    def running():
        if time.monotonic() >= deadline:
            return False
        if args.stop and os.path.exists(args.stop):
            return False
        with lock:
            return counts["connections"] < args.max

    def flood():
        while running():
            try:
                s = socket.create_connection(("127.0.0.1", args.port), timeout=2)
            except OSError:
                continue
            with lock:
                counts["connections"] += 1
            started.set()
            # The server looks the peer up before it drops the connection, which on a loaded
            # machine takes more than the connect's two seconds: a refusal is waited for longer.
            s.settimeout(60)
            try:
                # Nothing is sent: the server decides from the connection alone.
                if s.recv(1) == b"":
                    with lock:
                        counts["refused"] += 1
            except ConnectionResetError:
                with lock:
                    counts["refused"] += 1
            except OSError:
                pass
            finally:
                s.close()

    threads = [threading.Thread(target=flood, daemon=True) for _ in range(args.threads)]
    for t in threads:
        t.start()
    while any(t.is_alive() for t in threads):
        if started.is_set():
            with lock:
                write_report(args.report, counts, False)
        time.sleep(0.1)
    with lock:
        write_report(args.report, counts, True)


if __name__ == "__main__":
    main()
