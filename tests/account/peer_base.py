"""What the account tests' HTTPS peers share: the control file read for every request, the
events file, the body helpers of a handler, and a server on a free loopback port that prints
its port and ends when its standard input closes."""
import argparse
import json
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "web"))
from tls_server import listen  # noqa: E402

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


def serve(handler, cert, key, work):
    global WORK
    WORK = work
    server = listen(handler, cert, key)
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True).start()
    sys.stdin.read()
    STOP.set()
    server.shutdown()
