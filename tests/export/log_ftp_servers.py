#!/usr/bin/python3
"""Two FTP log servers of one device, on 127.0.0.2 and 127.0.0.3 and one free port shared by both
(the device's info files name addresses, never ports).

Usage: log_ftp_servers.py ROOT USER PASSWORD

Each server serves ROOT/<its address> to USER with PASSWORD (any other login is refused), with
scripted faults by name:
  RETR of a file whose name starts with "stall" answers 150 and sends nothing;
  RETR of a file whose name starts with "drop" closes the control connection;
  LIST of a folder named "odd" sends a malformed listing (junk lines beside one good file
  "good.txt", and entries whose names try to leave their folder).

Prints "PORT <n>" once both listen, then one line per event the tests wait for ("CONNECT <addr>",
"RETR <addr> <path>", "STALL RETR <name>", "DROP RETR <name>").
"""
import os
import socket
import sys
import threading

ROOT, USER, PASSWORD = sys.argv[1:4]
ADDRESSES = ("127.0.0.2", "127.0.0.3")
LOCK = threading.Lock()


def say(text):
    with LOCK:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()


ODD_LISTING = (
    "total 3\r\n"
    "this is not a listing line\r\n"
    "-rw-r--r--   1 owner group        9 Jan 02 10:00 good.txt\r\n"
    "-rw-r--r--   1 owner group       xx Jan 02 10:00 badsize.txt\r\n"
    "-rw-r--r--   1 owner group        3 Jan 03 10:00 ../escape.txt\r\n"
    "-rw-r--r--   1 owner group        3 Jan 03 10:00 /etc/passwd\r\n"
    "\x00\x01\x02 binary junk\r\n"
)


def free_port():
    # A port free on both addresses: bind the first, then try the second on the same number.
    for _ in range(50):
        probe = socket.socket()
        probe.bind((ADDRESSES[0], 0))
        port = probe.getsockname()[1]
        probe.close()
        ok = True
        for address in ADDRESSES:
            s = socket.socket()
            try:
                s.bind((address, port))
            except OSError:
                ok = False
            finally:
                s.close()
        if ok:
            return port
    sys.exit("no port free on both addresses")


def main():
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import FTPHandler
    from pyftpdlib.ioloop import IOLoop
    from pyftpdlib.servers import FTPServer

    port = free_port()
    ioloop = IOLoop()
    folder_of = {a: os.path.realpath(os.path.join(ROOT, a)) for a in ADDRESSES}
    for address in ADDRESSES:
        folder = os.path.join(ROOT, address)
        os.makedirs(folder, exist_ok=True)
        authorizer = DummyAuthorizer()
        authorizer.add_user(USER, PASSWORD, folder, perm="elr")

        class Handler(FTPHandler):
            here = address

            def on_connect(self):
                say("CONNECT " + self.here)

            def ftp_RETR(self, file):
                base = os.path.basename(file)
                if base.startswith("stall"):
                    self.respond("150 File status okay. About to open data connection.")
                    say("STALL RETR " + base)
                    return
                if base.startswith("drop"):
                    say("DROP RETR " + base)
                    self.close()
                    return
                say("RETR %s /%s" % (self.here, os.path.relpath(file, folder_of[self.here])))
                return FTPHandler.ftp_RETR(self, file)

            def ftp_LIST(self, path):
                if os.path.basename(os.path.normpath(path)) == "odd":
                    self.push_dtp_data(ODD_LISTING.encode("utf-8", "surrogateescape"), isproducer=False, cmd="LIST")
                    return path
                return FTPHandler.ftp_LIST(self, path)

        Handler.authorizer = authorizer
        Handler.banner = "log server ready"
        Handler.timeout = None
        Handler.auth_failed_timeout = 0
        Handler.dtp_handler.ac_out_buffer_size = 1024 * 1024
        FTPServer((address, port), Handler, ioloop=ioloop)
    say("PORT %d" % port)
    ioloop.loop()


if __name__ == "__main__":
    main()
