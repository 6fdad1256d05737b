#!/usr/bin/env python3
"""A TCP peer in another process: tcp_peer.py HOST PORT.

Connects, sends its process id as one line, then stays connected until the other side closes the
connection, and exits."""
import os
import socket
import sys

host, port = sys.argv[1], int(sys.argv[2])
family = socket.AF_INET6 if ":" in host else socket.AF_INET
with socket.socket(family, socket.SOCK_STREAM) as s:
    s.connect((host, port))
    s.sendall(b"%d\n" % os.getpid())
    try:
        while s.recv(4096):
            pass
    except ConnectionResetError:
        pass
