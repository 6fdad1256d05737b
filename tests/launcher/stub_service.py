#!/usr/bin/python3
"""Stands in for the service in a temporary install tree.

Reports, as one JSON object over TCP to 127.0.0.1:$ZAV_TEST_REPORT_PORT, its argument list, its
working directory, its library search path and whether the lock file $ZAV_TEST_LOCK was free
(the service's single-instance lock is held by a running service). With $ZAV_TEST_STAY set it
keeps the lock and runs until it is ended.
"""
import fcntl
import json
import os
import signal
import socket
import sys

lock = open(os.environ["ZAV_TEST_LOCK"], "a")
try:
    fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    lock_free = True
except OSError:
    lock_free = False

record = {
    "argv": sys.argv,
    "cwd": os.getcwd(),
    "ld_library_path": os.environ.get("LD_LIBRARY_PATH"),
    "lock_free": lock_free,
    "pid": os.getpid(),
}
with socket.create_connection(("127.0.0.1", int(os.environ["ZAV_TEST_REPORT_PORT"]))) as report:
    report.sendall(json.dumps(record).encode())

if os.environ.get("ZAV_TEST_STAY"):
    while True:
        signal.pause()
