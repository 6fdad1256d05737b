#!/usr/bin/python3
"""HTTPS peer for the web tests: records every request and answers as its script says.

Usage: recording_server.py --cert server.pem --key server.key --records rec.jsonl
                           --script script.json --secret TEXT [--plain]

With --plain it speaks plain HTTP instead of HTTPS (the certificate options are then unused).

Prints the port it listens on (127.0.0.1, a free port) as its first line. The script file is
read again for every request, so a test changes the answers by rewriting it. It maps a request
path (without the query) to an answer:

  {"status": 200, "body": "text", "body_hex": "00ff", "zeros": 4096, "gzip": true,
   "content_type": "application/json", "headers": {"Name": "value"},
   "mode": "normal" | "stall" | "drip" | "cut" | "endless" | "paced",
   "drip_ms": 20, "cut_at": 100, "late_ms": 0, "signed": ["product_id", "token"],
   "burst": 204800, "step": 20, "steps": 0}

An answer may instead choose among answers by one query value,
  {"by_query": {"key": "product_version", "answers": {"01.00.0100": {...}}}}
(a value without an answer gets 404), or give answers in turn, the last one repeating,
  {"sequence": [{...}, {...}]}
counted per path and chosen value since the script last changed.

"late_ms" holds the answer back that long before it starts (a slow server, not a held request:
it is not counted as held). "stall" sends nothing at all; "drip" sends the body one byte at a time
(drip_ms apart); "cut" announces the whole body, sends cut_at bytes and closes; "endless"
announces no length and sends the body (64 KiB of zeros when it is empty) again and again for as
long as the client reads; "paced" announces the whole body, sends its first "burst" bytes and
then "step" bytes more for each step of "steps", which the test raises by rewriting the script
(read again while the answer goes on), so that the server's pace is the test's. "zeros" makes the body that many zero bytes; "gzip" sends the body
gzip-compressed with "Content-Encoding: gzip" (the length announced is the compressed one), as
"gzip_members" members (default 1: the body split into that many parts, each compressed on its
own, as the format allows) followed by the bytes "gzip_trailer" (hex, default none). "signed"
names the query keys whose values, after the secret, make the MD5 that the "signature" query
value must equal: a mismatch is answered 403 {"code": 403, "message": "bad signature"}. Paths
not in the script get 404 with a body.

Three more checks recompute a signature from a test secret given in the answer and refuse a
mismatch with 403:
  "geofence_key": K   upper-case hex HMAC-SHA256 under K of the query's version + timestamp
                      must equal its "signature";
  "wk": {"key": K, "secret_id": S}
                      the "X-Wk-" headers: secret id S, method HmacSHA256, and "X-Wk-Sign" the
                      Base64 HMAC-SHA256 under K of the signed text built from the query's "sn"
                      and the nonce and timestamp headers;
  "flyrecord_key": K  the flight-record form (user_token + md5_list + timestamp) or multipart
                      (user_token + file_name + timestamp, and file_signature over the file's
                      MD5) signatures, upper-case hex HMAC-SHA256 under K.
  "report": {"appid": A, "hmac_key": K} or {"appid": A, "md5_key": K}
                      a POST whose "appid" header is A and whose "sign" header is the lower-cased
                      Base64 HMAC-SHA256 of the body under K, or the lower-case hex MD5 of K
                      followed by the body.

With --held FILE, the number of requests held unanswered on purpose ("stall") right now is
kept in FILE (rewritten whole at each change), so a test can tell them from answers that are
merely on their way.

Each request is appended to the records file as one JSON line: method, target (the raw request
target), path, query (raw), headers (names in lower case), body_hex, and multipart parts
(name, filename, text, content_type, body_hex, disposition) when the body is multipart.
"""
import argparse
import email.parser
import email.policy
import base64
import gzip
import hashlib
import hmac
import json
import os
import select
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tls_server import listen, listen_plain  # noqa: E402

ARGS = None
LOCK = threading.Lock()
STOP = threading.Event()
TURNS = {}
SCRIPT_SEEN = [None]
HELD = [0]


def count_held(delta):
    with LOCK:
        HELD[0] += delta
        if ARGS.held:
            with open(ARGS.held + ".new", "w", encoding="utf-8") as f:
                f.write("%d\n" % HELD[0])
            os.replace(ARGS.held + ".new", ARGS.held)


def load_script():
    try:
        with open(ARGS.script, encoding="utf-8") as f:
            text = f.read()
    except OSError:
        return {}
    with LOCK:
        if text != SCRIPT_SEEN[0]:
            SCRIPT_SEEN[0] = text
            TURNS.clear()
    try:
        return json.loads(text)
    except ValueError:
        return {}


def choose(answer, path, query):
    """The answer a by_query or sequence answer stands for, or None."""
    turn_key = path
    if answer is not None and "by_query" in answer:
        rule = answer["by_query"]
        value = urllib.parse.parse_qs(query, keep_blank_values=True).get(rule.get("key", ""), [""])[0]
        answer = rule.get("answers", {}).get(value)
        turn_key = path + "?" + value
    if answer is not None and "sequence" in answer:
        with LOCK:
            turn = TURNS.get(turn_key, 0)
            TURNS[turn_key] = turn + 1
        steps = answer["sequence"]
        answer = steps[min(turn, len(steps) - 1)] if steps else None
    return answer


def parse_multipart(content_type, body):
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode("latin-1") + b"\r\n\r\n" + body)
    parts = []
    if not message.is_multipart():
        return parts
    for part in message.iter_parts():
        payload = part.get_payload(decode=True) or b""
        parts.append({
            "name": part.get_param("name", header="content-disposition"),
            "filename": part.get_filename(),
            "text": payload.decode("utf-8", "replace"),
            "content_type": part.get("Content-Type"),
            "disposition": part.get("Content-Disposition"),
            "body_hex": payload.hex(),
        })
    return parts


def hmac_sha256(key, message):
    return hmac.new(key.encode("utf-8"), message, hashlib.sha256)


def check_secrets(answer, query, headers, body, parts):
    """The reason a signed request is refused, or None."""
    values = urllib.parse.parse_qs(query, keep_blank_values=True)
    first = lambda source, key: source.get(key, [""])[0]
    key = answer.get("geofence_key")
    if key is not None:
        message = (first(values, "version") + first(values, "timestamp")).encode("utf-8")
        if first(values, "signature") != hmac_sha256(key, message).hexdigest().upper():
            return "bad geofence signature"
    wk = answer.get("wk")
    if wk is not None:
        if headers.get("X-Wk-SecretId") != wk["secret_id"] or headers.get("X-Wk-Signature-Method") != "HmacSHA256":
            return "bad secret id or method"
        text = ("/v1/calibration/geturl?sn=%s&X-Wk-Nonce=%s&X-Wk-SecretId=%s"
                "&X-Wk-Signature-Method=HmacSHA256&X-Wk-Timestamp=%s") % (
            first(values, "sn"), headers.get("X-Wk-Nonce", ""), wk["secret_id"], headers.get("X-Wk-Timestamp", ""))
        expected = base64.b64encode(hmac_sha256(wk["key"], text.encode("utf-8")).digest()).decode("ascii")
        if headers.get("X-Wk-Sign") != expected:
            return "bad wk signature"
    key = answer.get("flyrecord_key")
    if key is not None:
        if parts is None:
            form = urllib.parse.parse_qs(body.decode("utf-8"), keep_blank_values=True)
            message = (first(form, "user_token") + first(form, "md5_list") + first(form, "timestamp")).encode("utf-8")
            if first(form, "signature") != hmac_sha256(key, message).hexdigest().upper():
                return "bad flight-record signature"
        else:
            named = {p["name"]: p for p in parts}
            text = lambda name: urllib.parse.unquote(named.get(name, {}).get("text", ""))
            message = (named.get("user_token", {}).get("text", "") + text("file_name") + text("timestamp")).encode("utf-8")
            if text("signature") != hmac_sha256(key, message).hexdigest().upper():
                return "bad flight-record signature"
            data = bytes.fromhex(named.get("file", {}).get("body_hex", ""))
            digest = hashlib.md5(data).hexdigest().encode("ascii")
            if text("file_signature") != hmac_sha256(key, digest).hexdigest().upper():
                return "bad file signature"
    report = answer.get("report")
    if report is not None:
        if headers.get("appid") != report.get("appid"):
            return "bad appid"
        if "hmac_key" in report:
            expected = base64.b64encode(hmac_sha256(report["hmac_key"], body).digest()).decode("ascii").lower()
        else:
            expected = hashlib.md5(report.get("md5_key", "").encode("utf-8") + body).hexdigest()
        if headers.get("sign") != expected:
            return "bad report signature"
    return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        target = self.path
        path, _, query = target.partition("?")
        record = {
            "method": self.command,
            "target": target,
            "path": path,
            "query": query,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body_hex": body.hex(),
        }
        content_type = self.headers.get("Content-Type") or ""
        if content_type.startswith("multipart/"):
            record["multipart"] = parse_multipart(content_type, body)
        with LOCK:
            with open(ARGS.records, "a", encoding="utf-8") as f:
                f.write(json.dumps(record) + "\n")

        answer = choose(load_script().get(path), path, query)
        if answer is None:
            return self.send_body(404, b"no such path\n", "text/plain", {})
        signed = answer.get("signed")
        if signed is not None:
            values = urllib.parse.parse_qs(query, keep_blank_values=True)
            text = ARGS.secret + "".join(values.get(k, [""])[0] for k in signed)
            expected = hashlib.md5(text.encode("utf-8")).hexdigest()
            if values.get("signature", [""])[0] != expected:
                return self.send_body(403, b'{"code": 403, "message": "bad signature"}',
                                      "application/json", {})
        refusal = check_secrets(answer, query, self.headers, body, record.get("multipart"))
        if refusal:
            return self.send_body(403, json.dumps({"code": 403, "status": 403, "result": {"err": refusal},
                                                   "message": refusal}).encode("utf-8"),
                                  "application/json", {})
        if "body_hex" in answer:
            payload = bytes.fromhex(answer["body_hex"])
        elif "zeros" in answer:
            payload = bytes(int(answer["zeros"]))
        else:
            payload = answer.get("body", "").encode("utf-8")
        headers = dict(answer.get("headers", {}))
        if answer.get("gzip"):
            members = max(1, int(answer.get("gzip_members", 1)))
            step = len(payload) // members
            parts = [payload[i * step:(i + 1) * step if i + 1 < members else len(payload)] for i in range(members)]
            payload = b"".join(gzip.compress(part) for part in parts) + bytes.fromhex(answer.get("gzip_trailer", ""))
            headers["Content-Encoding"] = "gzip"
        mode = answer.get("mode", "normal")
        if mode == "stall":
            return self.stall()
        if answer.get("late_ms"):
            STOP.wait(answer["late_ms"] / 1000.0)
        if mode == "paced":
            return self.send_paced(path, payload, answer.get("content_type", "application/octet-stream"), headers,
                                   int(answer.get("burst", 0)), int(answer.get("step", 1)))
        if mode == "endless":
            return self.send_endless(answer.get("status", 200), payload or bytes(65536),
                                     answer.get("content_type", "application/octet-stream"), headers)
        self.send_body(answer.get("status", 200), payload,
                       answer.get("content_type", "application/json"), headers, mode, answer)

    def send_endless(self, status, block, content_type, headers):
        # No length: the body ends only when the connection does, which this side never closes.
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Connection", "close")
        for name, value in headers.items():
            self.send_header(name, value)
        self.end_headers()
        try:
            while not STOP.is_set():
                self.wfile.write(block)
        except (OSError, ssl.SSLError):
            pass
        self.close_connection = True

    def send_paced(self, path, payload, content_type, headers, burst, step):
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(payload)))
        for name, value in headers.items():
            self.send_header(name, value)
        self.end_headers()
        sent = 0
        try:
            while sent < len(payload) and not STOP.is_set():
                answer = load_script().get(path) or {}
                allowed = min(len(payload), burst + max(0, int(answer.get("steps", 0))) * step)
                if allowed > sent:
                    self.wfile.write(payload[sent:allowed])
                    self.wfile.flush()
                    sent = allowed
                    continue
                # Waits for the next step, or for the client to give the answer up.
                readable, _, _ = select.select([self.connection], [], [], 0.01)
                if readable and not self.connection.recv(1):
                    break
        except (OSError, ssl.SSLError):
            pass
        self.close_connection = True

    def stall(self):
        # Holds the connection without a byte until the client goes away or the server stops.
        count_held(1)
        try:
            while not STOP.is_set():
                readable, _, _ = select.select([self.connection], [], [], 0.2)
                if readable:
                    try:
                        if not self.connection.recv(1):
                            break
                    except (OSError, ssl.SSLError):
                        break
        finally:
            count_held(-1)
        self.close_connection = True

    def send_body(self, status, payload, content_type, headers, mode="normal", answer=None):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(payload)))
        for name, value in headers.items():
            self.send_header(name, value)
        self.end_headers()
        try:
            if mode == "drip":
                delay = answer.get("drip_ms", 20) / 1000.0
                for i in range(len(payload)):
                    self.wfile.write(payload[i:i + 1])
                    self.wfile.flush()
                    time.sleep(delay)
            elif mode == "cut":
                self.wfile.write(payload[:answer.get("cut_at", len(payload) // 2)])
                self.wfile.flush()
                self.close_connection = True
            else:
                self.wfile.write(payload)
        except (OSError, ssl.SSLError):
            self.close_connection = True

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = handle_any


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--records", required=True)
    parser.add_argument("--script", required=True)
    parser.add_argument("--secret", default="")
    parser.add_argument("--held", default="")
    parser.add_argument("--plain", action="store_true")
    ARGS = parser.parse_args()

    server = listen_plain(Handler) if ARGS.plain else listen(Handler, ARGS.cert, ARGS.key)
    print(server.server_address[1], flush=True)
    try:
        # Ends when the test closes our stdin (or kills us).
        watcher = threading.Thread(target=lambda: (sys.stdin.read(), STOP.set(), server.shutdown()),
                                   daemon=True)
        watcher.start()
        server.serve_forever(poll_interval=0.1)
    finally:
        STOP.set()


if __name__ == "__main__":
    main()
