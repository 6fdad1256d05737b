#!/usr/bin/python3
"""Swaps a file for another the moment someone opens it: the peer of a program that checks a
file by its path and then uses the path again.

Usage: swap_watcher.py FOLDER NAME REPLACEMENT

Watches FOLDER with inotify (through the C library, no extra package). Prints "READY" once the
watch is in place; at the first opening of FOLDER/NAME it renames REPLACEMENT over it (a new
file under the old name, as an attacker with write access to the folder would) and prints
"SWAPPED". Ends then, or when its standard input closes.
"""
import ctypes
import os
import select
import struct
import sys

IN_OPEN = 0x00000020
EVENT = struct.Struct("iIII")


def main():
    folder, name, replacement = sys.argv[1], sys.argv[2], sys.argv[3]
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init1(os.O_CLOEXEC)
    if fd < 0:
        sys.exit("inotify_init1: %s" % os.strerror(ctypes.get_errno()))
    if libc.inotify_add_watch(fd, os.fsencode(folder), IN_OPEN) < 0:
        sys.exit("inotify_add_watch: %s" % os.strerror(ctypes.get_errno()))
    print("READY", flush=True)
    target = os.fsencode(name)
    while True:
        readable, _, _ = select.select([fd, sys.stdin], [], [])
        if sys.stdin in readable and not sys.stdin.buffer.read1(1):
            return
        if fd not in readable:
            continue
        data = os.read(fd, 65536)
        at = 0
        while at + EVENT.size <= len(data):
            _, mask, _, length = EVENT.unpack_from(data, at)
            event_name = data[at + EVENT.size:at + EVENT.size + length].rstrip(b"\0")
            at += EVENT.size + length
            if mask & IN_OPEN and event_name == target:
                os.rename(replacement, os.path.join(folder, name))
                print("SWAPPED", flush=True)
                return


if __name__ == "__main__":
    main()
