#!/usr/bin/python3
"""Runs a server program until our stdin closes, then ends it (SIGTERM, SIGKILL after 10 s).

A test holds our stdin open while it runs; if the test dies, the pipe closes and the server goes
with it instead of living on as an orphan on its port.

Usage: stdin_guard.py program [arguments...]
"""
import subprocess
import sys
import threading


def main():
    server = subprocess.Popen(sys.argv[1:], stdin=subprocess.DEVNULL)

    def watch():
        sys.stdin.buffer.read()
        server.terminate()
        try:
            server.wait(10)
        except subprocess.TimeoutExpired:
            server.kill()

    threading.Thread(target=watch, daemon=True).start()
    sys.exit(server.wait())


if __name__ == "__main__":
    main()
