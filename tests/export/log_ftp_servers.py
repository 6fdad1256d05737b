#!/usr/bin/python3
"""Two FTP log servers of one device, on 127.0.0.2 and 127.0.0.3 and one free port shared by both
(the device's info files name addresses, never ports).

Usage: log_ftp_servers.py ROOT USER PASSWORD

Each server serves ROOT/<its address> to USER with PASSWORD (any other login is refused), with
scripted faults by name:
  RETR of a file whose name starts with "stall" answers 150 and sends nothing;
  RETR of a file whose name starts with "drop" closes the control connection;
  the first RETR of a file whose name starts with "vanish" sends all of it but its last MiB and
  then falls silent with both connections held open, as a device that went away mid-file (later
  RETRs of it send it whole);
  RETR of a file whose name starts with "cut" sends about half of it, then closes the data
  connection and answers 426, every time;
  LIST of a folder named "odd" sends a malformed listing (junk lines beside one good file
  "good.txt", and entries whose names try to leave their folder);
  LIST of a folder named "size<N>" lists its files as N bytes each, whatever they hold.

Prints "PORT <n>" once both listen, then one line per event the tests wait for ("CONNECT <addr>",
"RETR <addr> <path>", "STALL RETR <name>", "DROP RETR <name>", "VANISH RETR <name>",
"CUT RETR <name>").
"""
import os
import re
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


# Names of "vanish" files cut off once already.
VANISHED = set()
KEEP_BACK = 1 << 20


def size_listing(folder, size):
    lines = []
    for name in sorted(os.listdir(folder)):
        if os.path.isfile(os.path.join(folder, name)):
            lines.append("-rw-r--r--   1 owner group %d Jan 02 10:00 %s\r\n" % (size, name))
    return "".join(lines).encode()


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
    from pyftpdlib.handlers import DTPHandler, FileProducer, FTPHandler
    from pyftpdlib.ioloop import IOLoop
    from pyftpdlib.servers import FTPServer

    class VanishingDTP(DTPHandler):
        """A data channel that, once its transfer has sent what the control channel allows, stops
        writing without closing: the client hears nothing more, as from a peer that went away."""

        ac_out_buffer_size = 1024 * 1024
        vanished = False

        def initiate_send(self):
            cut = getattr(self.cmd_channel, "cut_at", None)
            if cut is not None and self.tot_bytes_sent >= cut[0]:
                self.cmd_channel.cut_at = None
                say("CUT RETR " + cut[1])
                # The producer still holds the rest: the channel answers 426.
                self.handle_close()
                return
            at = getattr(self.cmd_channel, "vanish_at", None)
            if at is not None and self.tot_bytes_sent >= at[0]:
                if not self.vanished:
                    self.vanished = True
                    say("VANISH RETR " + at[1])
                    self.ioloop.modify(self._fileno, self.ioloop.READ)
                return
            DTPHandler.initiate_send(self)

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
                self.vanish_at = None
                self.cut_at = None
                if base.startswith("cut"):
                    self.cut_at = (os.path.getsize(file) // 2, base)
                    self.push_dtp_data(FileProducer(open(file, "rb"), self._current_type), isproducer=True,
                                       cmd="RETR")
                    return file
                if base.startswith("vanish") and file not in VANISHED:
                    VANISHED.add(file)
                    self.vanish_at = (max(0, os.path.getsize(file) - KEEP_BACK), base)
                    # Without a file object the bytes go through the data channel's own sends,
                    # which it stops; sendfile() would not ask it.
                    self.push_dtp_data(FileProducer(open(file, "rb"), self._current_type), isproducer=True,
                                       cmd="RETR")
                    return file
                return FTPHandler.ftp_RETR(self, file)

            def ftp_LIST(self, path):
                base = os.path.basename(os.path.normpath(path))
                if base == "odd":
                    self.push_dtp_data(ODD_LISTING.encode("utf-8", "surrogateescape"), isproducer=False, cmd="LIST")
                    return path
                sized = re.fullmatch(r"size(\d+)", base)
                if sized and os.path.isdir(path):
                    self.push_dtp_data(size_listing(path, int(sized.group(1))), isproducer=False, cmd="LIST")
                    return path
                return FTPHandler.ftp_LIST(self, path)

        Handler.authorizer = authorizer
        Handler.banner = "log server ready"
        Handler.timeout = None
        Handler.auth_failed_timeout = 0
        Handler.dtp_handler = VanishingDTP
        FTPServer((address, port), Handler, ioloop=ioloop)
    say("PORT %d" % port)
    ioloop.loop()


if __name__ == "__main__":
    main()
