#!/usr/bin/python3
"""FTP server for the export tests, on 127.0.0.1 and a free port.

Usage: ftp_server.py MODE ROOT USER PASSWORD   (USER "anonymous": the anonymous login, read only;
       "anonymous-write": the anonymous login with write access, as a device's upload server)

Modes:
  serve       pyftpdlib over ROOT (read and write), with scripted faults by name:
                RETR of a file whose name starts with "stall" answers 150 and sends nothing;
                RETR of a file whose name starts with "drop" closes the control connection;
                STOR of a file whose name starts with "stall" answers 150 and reads nothing;
                STOR of a file whose name starts with "drop" closes the control connection,
                and so does the first STOR of a file whose name starts with "droponce";
                STOR of a file whose name starts with "fail" is refused (550), and so is the
                first STOR of a file whose name starts with "flaky" (later ones are taken);
                LIST of a folder named "stall" sends nothing;
                LIST of a folder named "odd" sends a malformed listing (junk lines beside
                good ones, and entries whose names try to leave their folder);
                LIST of a folder named "big<N>" sends N lines of entries "F<i>.DAT" (sizes i,
                a minute apart), every tenth line repeating the line before it.
  drop        accepts connections and closes them at once (a server that drops everyone).
  mute        accepts connections and never says anything (a login that never ends).

Prints "PORT <n>" when it listens, then one line per event the tests wait for
("CONNECT", "STALL RETR <name>", "STALL STOR <name>", "STALL LIST", "STOR <name>",
"FAIL STOR <name>", "DROP STOR <name>").
"""
import os
import socket
import sys
import threading
import threading

MODE, ROOT, USER, PASSWORD = sys.argv[1:5]


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


ODD_LISTING = (
    "total 12\r\n"
    "this is not a listing line\r\n"
    "-rw-r--r--   1 owner group        5 Jan 02 10:00 good.DAT\r\n"
    "-rw-r--r--   1 owner group       xx Jan 02 10:00 badsize.DAT\r\n"
    "-rw-r--r--   1 owner group        7 Foo 02 10:00 badmonth.DAT\r\n"
    "-rw-r--r--   1 owner group        9 Feb 30 10:00 baddate.DAT\r\n"
    "-rw-r--r--   1 owner group        3 Jan 03 10:00 ../escape.DAT\r\n"
    "-rw-r--r--   1 owner group        3 Jan 03 10:00 /etc/passwd\r\n"
    "lrwxrwxrwx   1 owner group        3 Jan 03 10:00 link.DAT -> /etc/passwd\r\n"
    "drwxr-xr-x   2 owner group     4096 Jan 04 10:00 sub\r\n"
    "\x00\x01\x02 binary junk\r\n"
)


def big_listing(count):
    months = ("Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec")
    lines = []
    for i in range(count):
        k = i - 1 if i % 10 == 9 else i
        minutes = k % (28 * 24 * 60)
        lines.append("-rw-r--r--   1 owner group %10d %s %02d %02d:%02d F%07d.DAT\r\n" % (
            k, months[(k // (28 * 24 * 60)) % 12], minutes // (24 * 60) + 1, minutes // 60 % 24, minutes % 60, k))
    return "".join(lines).encode()


# Names of "flaky" files refused once already.
REFUSED = set()


def serve():
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import FTPHandler
    from pyftpdlib.servers import FTPServer

    class Handler(FTPHandler):
        def on_connect(self):
            say("CONNECT")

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
            return FTPHandler.ftp_RETR(self, file)

        def ftp_STOR(self, file, mode="w"):
            base = os.path.basename(file)
            if base.startswith("stall"):
                self.respond("150 Ok to send data.")
                say("STALL STOR " + base)
                return
            if base.startswith("drop") and (not base.startswith("droponce") or base not in REFUSED):
                REFUSED.add(base)
                say("DROP STOR " + base)
                self.close()
                return
            if base.startswith("fail") or (base.startswith("flaky") and base not in REFUSED):
                REFUSED.add(base)
                say("FAIL STOR " + base)
                self.respond("550 Refused by the test script.")
                return
            return FTPHandler.ftp_STOR(self, file, mode)

        def ftp_LIST(self, path):
            base = os.path.basename(os.path.normpath(path))
            if base == "stall":
                self.respond("150 Here comes the listing.")
                say("STALL LIST")
                return
            if base.startswith("big") and base[3:].isdigit():
                self.push_dtp_data(big_listing(int(base[3:])), isproducer=False, cmd="LIST")
                return path
            if base == "odd":
                self.push_dtp_data(ODD_LISTING.encode("utf-8", "surrogateescape"), isproducer=False,
                                   cmd="LIST")
                return path
            return FTPHandler.ftp_LIST(self, path)

        def on_file_received(self, file):
            say("STOR " + os.path.basename(file))

    authorizer = DummyAuthorizer()
    if USER == "anonymous":
        authorizer.add_anonymous(ROOT)
    elif USER == "anonymous-write":
        authorizer.add_anonymous(ROOT, perm="elradfmwMT")
    else:
        authorizer.add_user(USER, PASSWORD, ROOT, perm="elradfmwMT")
    Handler.authorizer = authorizer
    Handler.banner = "test server ready"
    Handler.timeout = None
    Handler.auth_failed_timeout = 0
    # Blocks (1 MiB) as large as a fast local client can take them.
    Handler.dtp_handler.ac_out_buffer_size = 1024 * 1024
    Handler.dtp_handler.ac_in_buffer_size = 1024 * 1024
    server = FTPServer(("127.0.0.1", 0), Handler)
    say("PORT %d" % server.address[1])
    server.serve_forever(handle_exit=False)


def raw(close_at_once):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    say("PORT %d" % listener.getsockname()[1])
    held = []
    while True:
        conn, _ = listener.accept()
        say("CONNECT")
        if close_at_once:
            conn.close()
        else:
            held.append(conn)


def end_with_the_test():
    """The test holds our stdin open while it lives: when it is gone (even killed, or aborted by
    a sanitizer), the pipe closes and the server ends with it instead of holding the test's output
    pipe, on which the test runner would wait until its time-out."""
    def watch():
        sys.stdin.buffer.read()
        os._exit(0)
    threading.Thread(target=watch, daemon=True).start()


if __name__ == "__main__":
    end_with_the_test()
    if MODE == "serve":
        serve()
    elif MODE == "drop":
        raw(True)
    elif MODE == "mute":
        raw(False)
    else:
        sys.exit("unknown mode " + MODE)
