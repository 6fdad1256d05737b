"""What the account tests' HTTPS peers share: the control file read for every request, the
events file, the body helpers of a handler, and a server on a free loopback port that prints
its port and ends when its standard input closes."""
import argparse
import json
import os
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
STOP = threading.Event()
WORK = None


def control():
    try:
        with open(os.path.join(WORK, "control.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def event(record):
    with LOCK:
        with open(os.path.join(WORK, "events.jsonl"), "a") as f:
            f.write(json.dumps(record) + "\n")


class BaseHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, status, body, content_type="application/json", headers=None):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def send_json(self, obj, status=200):
        self.send_body(status, json.dumps(obj).encode())


def arguments(*required):
    """--cert, --key and --work, and the peer's own required options."""
    parser = argparse.ArgumentParser()
    for name in ("--cert", "--key", "--work") + required:
        parser.add_argument(name, required=True)
    return parser.parse_args()


class TlsServer(ThreadingHTTPServer):
    """Each connection's TLS handshake runs on that connection's own thread, as with any
    server that serves clients at once: done in the accepting loop, one slow handshake (a busy
    machine, a client that connects and waits) would hold every later client's before it, and
    their connect time-outs would run out on a healthy server."""
    daemon_threads = True
    # Several uploads at once each open connections of their own; none is dropped from the queue.
    request_queue_size = 64

    def finish_request(self, request, client_address):
        try:
            request.do_handshake()
        except (OSError, ValueError):
            return  # a client that gives up on the handshake concerns only its own connection
        super().finish_request(request, client_address)


def serve(handler, cert, key, work):
    global WORK
    WORK = work
    server = TlsServer(("127.0.0.1", 0), handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True).start()
    sys.stdin.read()
    STOP.set()
    server.shutdown()
