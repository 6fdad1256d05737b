#!/usr/bin/python3
"""HTTPS peer for the upload tests: the log service and the object store in one server.

Usage: storage_server.py --cert server.pem --key server.key --work DIR --sign-key TEXT

Prints the port it listens on (127.0.0.1, a free port) as its first line and ends when its
standard input closes. DIR/control.json is read again for every request (the test rewrites it
atomically); DIR/events.jsonl gets one JSON line per request and per completed object.

Log service:
  POST /api/log/sts_token_multi  checks the JSON request (signature = upper-case hex
      HMAC-SHA1 under the sign key of token + rc_sn + file_type, the 13 common_info keys) and
      issues fresh credentials for bucket "zav-logs" on this server.
  GET  /api/log/confirm?filename=&filesize=&tn=   the pre-confirmation: filename must equal
      the issued object key and filesize the file's size.
  GET  /api/log/tn_ok?tn=&file_num=               code 0 only once the track's object is complete.
Object store (path style, /<bucket>/<key>): initiate, upload part, complete. Each request's
Authorization is recomputed with the secret issued for its access id; the security token must
be the issued one and Date within 15 minutes; bucket and key must be the issued ones; parts are
numbered upward from 1, every part but the last at least 100 KiB; completion needs every listed
ETag to equal the stored one, and then assembles the object as DIR/objects/<track>.bin.

control.json switches (all optional):
  "token_mode", "confirm_mode", "tn_mode": "error" | "nonjson" | "empty" | "silent"
  "fail_init": HTTP status; "fail_part": N with "fail_status" and "fail_code";
  "hold_part": N, "hold_complete": true: that request is held (an event of kind "held") until
      "release": true; a client that gives a held request up is an event of kind "abandoned"
      (nothing of that request is stored or answered); "fail_complete": HTTP status;
  "drip_part": N: part N is stored and answered with its ETag and a body of "drip_length" bytes
      (default 4000) that goes out one byte at a time, as far as "drip_bytes" (a count the test
      raises) allows; an event of kind "dripping" once the headers went out, and one of kind
      "abandoned" when the client gives it up;
  "file_store_dir": prefix; "host": the endpoint handed out; "redirect": the template handed out;
  "upload_id": the upload id an initiation hands out (a fresh one each time by default)
  "gate": {"drop": N, "hold": M}: the endpoint handed out is a plain TCP gate in front of the
      store; of the connections made after the switch is set, the first N are closed at once,
      the next M are accepted and never answered (until the client closes them), and the rest
      are relayed to the store. Each gate connection is an event of kind "gate".
"""
import base64
import email.utils
import hashlib
import hmac
import json
import os
import secrets
import select
import socket
import ssl
import sys
import threading
import time
import urllib.parse
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peer_base import LOCK, STOP, BaseHandler, arguments, control, event, serve  # noqa: E402

ARGS = None
ISSUED = {}      # access id -> credentials and object
UPLOADS = {}     # upload id -> {"access": id, "parts": {n: (etag, path, size)}}
COMPLETED = {}   # track -> object path
COUNTER = [0]
GATE = {"port": 0, "store": 0, "seen": None, "count": 0}
BUCKET = "zav-logs"
COMMON_KEYS = {"logType", "batterySn", "rcProductSn", "chargeSn", "uploadTime", "droneType", "droneSn",
               "smpTrackNum", "uploadMode", "region", "chargeType", "batteryType", "caseId"}


class Handler(BaseHandler):
    def oss_error(self, status, code, message):
        rid = "RID%d" % time.monotonic_ns()
        body = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>%s</Code><Message>%s</Message>"
                "<RequestId>%s</RequestId><HostId>127.0.0.1</HostId></Error>" % (code, message, rid)).encode()
        self.send_body(status, body, "application/xml", {"x-oss-request-id": rid})

    def hold(self, what):
        """Holds the request until the switch "release"; False when the client gave it up."""
        event(dict({"kind": "held"}, **what))
        while not control().get("release") and not STOP.is_set():
            if self.client_gone():
                event(dict({"kind": "abandoned"}, **what))
                self.close_connection = True
                return False
            time.sleep(0.02)
        return True

    def drip(self, what, etag):
        """Answers with the ETag, then the body a byte at a time as the switch "drip_bytes" allows."""
        length = int(control().get("drip_length", 4000))
        self.send_response(200)
        self.send_header("Content-Type", "application/xml")
        self.send_header("Content-Length", str(length))
        self.send_header("ETag", etag)
        self.end_headers()
        self.wfile.flush()
        event(dict({"kind": "dripping"}, **what))
        sent = 0
        try:
            while sent < length and not STOP.is_set():
                if sent < int(control().get("drip_bytes", 0)):
                    self.wfile.write(b" ")
                    self.wfile.flush()
                    sent += 1
                    continue
                if self.client_gone():
                    event(dict({"kind": "abandoned"}, **what))
                    break
                time.sleep(0.005)
        except (OSError, ssl.SSLError):
            event(dict({"kind": "abandoned"}, **what))
        self.close_connection = True

    def client_gone(self):
        """The client closed its end (it sends nothing while it waits for the answer)."""
        readable, _, _ = select.select([self.connection], [], [], 0)
        if not readable:
            return False
        try:
            return self.connection.recv(1) == b""
        except (OSError, ssl.SSLError):
            return True

    def read_body(self):
        length = int(self.headers.get("Content-Length", "0"))
        return self.rfile.read(length) if length else b""

    def log_mode(self, mode, good):
        """Answers as the switch says; True when it did."""
        if mode == "error":
            self.send_json({"result": {"code": 7, "message": "refused by switch"}})
        elif mode == "nonjson":
            self.send_body(200, b"<html>not json</html>", "text/html")
        elif mode == "empty":
            self.send_body(200, b"")
        elif mode == "silent":
            STOP.wait()
            self.close_connection = True
        else:
            self.send_json(good)
        return True

    def do_GET(self):
        self.route("GET")

    def do_POST(self):
        self.route("POST")

    def do_PUT(self):
        self.route("PUT")

    def route(self, method):
        target = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(target.query, keep_blank_values=True)
        event({"kind": "request", "method": method, "target": self.path, "path": target.path,
               "query": target.query, "headers": {k.lower(): v for k, v in self.headers.items()}})
        ctl = control()
        if target.path == "/api/log/sts_token_multi" and method == "POST":
            return self.sts_token(ctl)
        if target.path == "/api/log/confirm" and method == "GET":
            return self.confirm(ctl, query)
        if target.path == "/api/log/tn_ok" and method == "GET":
            return self.tn_ok(ctl, query)
        if target.path.startswith("/" + BUCKET + "/"):
            return self.storage(method, target, query, ctl)
        self.send_body(404, b'{"result":{"code":404,"message":"no such path"}}')

    def sts_token(self, ctl):
        try:
            request = json.loads(self.read_body())
        except ValueError:
            return self.send_json({"result": {"code": 400, "message": "bad json"}})
        message = (request.get("token", "") + request.get("rc_sn", "") + request.get("file_type", "")).encode()
        want = hmac.new(ARGS.sign_key.encode(), message, hashlib.sha1).hexdigest().upper()
        common = request.get("common_info", {})
        if request.get("signature") != want or set(common) != COMMON_KEYS or request.get("file_type") != "fdpLog":
            return self.send_json({"result": {"code": 403, "message": "bad signature"}})
        with LOCK:
            COUNTER[0] += 1
            n = COUNTER[0]
        access = "AKID%d" % n
        track = "TN%d" % n
        prefix = ctl.get("file_store_dir", "logs/%s/" % common.get("caseId", ""))
        port = self.server.server_address[1]
        GATE["store"] = port
        store_host = "127.0.0.1:%d" % (GATE["port"] if "gate" in ctl else port)
        cred = {"provider": "test", "access_id": access, "access_secret": secrets.token_hex(16),
                "security_token": secrets.token_hex(24), "expiration": "", "bucket": BUCKET,
                "host": ctl.get("host", store_host), "region": "local",
                "file_store_dir": prefix, "track_number": track,
                "success_action_redirect": ctl.get(
                    "redirect", "https://127.0.0.1:%d/api/log/confirm?filename=${filename}&filesize=${filesize}&tn=%s"
                    % (port, track)),
                "callback_host": "", "callback_url": ""}
        with LOCK:
            ISSUED[access] = dict(cred, object_prefix=prefix)
        event({"kind": "issued", "access_secret": cred["access_secret"], "security_token": cred["security_token"]})
        if ctl.get("token_mode") == "error":
            # A refusal that still carries data: nothing of it may reach a log.
            return self.send_json({"result": {"code": 7, "message": "refused by switch"}, "data": cred})
        self.log_mode(ctl.get("token_mode"), {"result": {"code": 0, "message": "ok"}, "data": cred})

    def issued_by_track(self, track):
        with LOCK:
            for cred in ISSUED.values():
                if cred["track_number"] == track:
                    return cred
        return None

    def confirm(self, ctl, query):
        track = query.get("tn", [""])[0]
        cred = self.issued_by_track(track)
        name = query.get("filename", [""])[0]
        size = query.get("filesize", [""])[0]
        ok = cred is not None and name.startswith(cred["object_prefix"]) and size.isdigit()
        if ok:
            with LOCK:
                cred["key"] = name
                cred["size"] = int(size)
        good = {"result": {"code": 0 if ok else 5, "message": "ok" if ok else "bad confirm"}}
        self.log_mode(ctl.get("confirm_mode"), good)

    def tn_ok(self, ctl, query):
        track = query.get("tn", [""])[0]
        ok = track in COMPLETED and query.get("file_num", [""])[0] == "1"
        self.log_mode(ctl.get("tn_mode"), {"result": {"code": 0 if ok else 6, "message": "ok" if ok else "no object"}})

    def check_auth(self, method, key, sub):
        auth = self.headers.get("Authorization", "")
        if not auth.startswith("OSS ") or ":" not in auth:
            return None, ("AccessDenied", "no authorization")
        access, signature = auth[4:].split(":", 1)
        with LOCK:
            cred = ISSUED.get(access)
        if cred is None:
            return None, ("InvalidAccessKeyId", "unknown access id")
        token = self.headers.get("x-oss-security-token", "")
        if token != cred["security_token"]:
            return None, ("InvalidSecurityToken", "wrong security token")
        date = self.headers.get("Date", "")
        try:
            when = email.utils.parsedate_to_datetime(date).timestamp()
        except (TypeError, ValueError):
            return None, ("AccessDenied", "bad date")
        if abs(time.time() - when) > 900:
            return None, ("RequestTimeTooSkewed", "date too far off")
        oss = sorted((k.lower(), v.strip()) for k, v in self.headers.items() if k.lower().startswith("x-oss-"))
        text = "%s\n%s\n%s\n%s\n" % (method, self.headers.get("Content-MD5", ""),
                                     self.headers.get("Content-Type", ""), date)
        text += "".join("%s:%s\n" % kv for kv in oss)
        text += "/%s/%s" % (BUCKET, key) + ("?" + sub if sub else "")
        want = base64.b64encode(hmac.new(cred["access_secret"].encode(), text.encode(), hashlib.sha1).digest()).decode()
        if not hmac.compare_digest(want, signature):
            return None, ("SignatureDoesNotMatch", "signature mismatch")
        if cred.get("key") != key:
            return None, ("AccessDenied", "not the issued key")
        return cred, None

    def storage(self, method, target, query, ctl):
        key = urllib.parse.unquote(target.path[len(BUCKET) + 2:])
        if method == "POST" and "uploads" in query:
            sub = "uploads"
        elif method == "PUT" and "partNumber" in query:
            sub = "partNumber=%s&uploadId=%s" % (query["partNumber"][0], query.get("uploadId", [""])[0])
        elif method == "POST" and "uploadId" in query:
            sub = "uploadId=%s" % query["uploadId"][0]
        else:
            return self.oss_error(400, "InvalidRequest", "unknown operation")
        body = self.read_body()
        cred, error = self.check_auth(method, key, sub)
        if error:
            return self.oss_error(403, *error)
        if sub == "uploads":
            if ctl.get("fail_init"):
                return self.oss_error(int(ctl["fail_init"]), "InitFailed", "initiation refused by switch")
            upload = ctl.get("upload_id", secrets.token_hex(8))
            with LOCK:
                UPLOADS[upload] = {"access": cred["access_id"], "parts": {}, "key": key}
            return self.send_body(200, ("<InitiateMultipartUploadResult><Bucket>%s</Bucket><Key>%s</Key>"
                                        "<UploadId>%s</UploadId></InitiateMultipartUploadResult>"
                                        % (BUCKET, escape(key), escape(upload))).encode(), "application/xml")
        upload_id = query.get("uploadId", [""])[0]
        with LOCK:
            upload = UPLOADS.get(upload_id)
        if upload is None or upload["access"] != cred["access_id"]:
            return self.oss_error(404, "NoSuchUpload", "no such upload")
        if method == "PUT":
            number = int(query["partNumber"][0])
            if number == ctl.get("hold_part") and not self.hold({"part": number}):
                return
            if number == ctl.get("fail_part"):
                return self.oss_error(int(ctl.get("fail_status", 403)), ctl.get("fail_code", "PartFailed"),
                                      "part refused by switch")
            have = sorted(upload["parts"])
            if number < 1 or number > 10000 or (number not in have and number != len(have) + 1):
                return self.oss_error(400, "InvalidPartOrder", "parts must go upward from 1")
            etag = '"%s"' % hashlib.md5(body).hexdigest().upper()
            path = os.path.join(ARGS.work, "parts", "%s.%d" % (upload_id, number))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(body)
            with LOCK:
                upload["parts"][number] = (etag, path, len(body))
            event({"kind": "part", "part": number, "size": len(body)})
            if number == ctl.get("drip_part"):
                return self.drip({"part": number}, etag)
            return self.send_body(200, b"", "application/xml", {"ETag": etag})
        if ctl.get("hold_complete") and not self.hold({"complete": True}):
            return
        if ctl.get("fail_complete"):
            return self.oss_error(int(ctl["fail_complete"]), "CompleteFailed", "completion refused by switch")
        try:
            listed = [(int(p.findtext("PartNumber")), p.findtext("ETag")) for p in ET.fromstring(body).iter("Part")]
        except (ET.ParseError, TypeError, ValueError):
            return self.oss_error(400, "MalformedXML", "bad completion body")
        stored = upload["parts"]
        if not listed:
            return self.oss_error(400, "InvalidPart", "no parts listed")
        if [n for n, _ in listed] != list(range(1, len(listed) + 1)) or len(listed) != len(stored):
            return self.oss_error(400, "InvalidPartOrder", "parts listed out of order")
        for n, etag in listed:
            if stored[n][0] != etag:
                return self.oss_error(400, "InvalidPart", "ETag of part %d differs" % n)
            if n != len(listed) and stored[n][2] < 100 * 1024:
                return self.oss_error(400, "EntityTooSmall", "part %d below 100 KiB" % n)
        out = os.path.join(ARGS.work, "objects", "%s.bin" % cred["track_number"])
        os.makedirs(os.path.dirname(out), exist_ok=True)
        with open(out, "wb") as f:
            for n, _ in listed:
                with open(stored[n][1], "rb") as part:
                    f.write(part.read())
        with LOCK:
            COMPLETED[cred["track_number"]] = out
        event({"kind": "complete", "track": cred["track_number"], "key": key, "object": out})
        self.send_body(200, ("<CompleteMultipartUploadResult><Location>%s</Location><Bucket>%s</Bucket>"
                             "<Key>%s</Key><ETag>\"x\"</ETag></CompleteMultipartUploadResult>"
                             % (escape(key), BUCKET, escape(key))).encode(), "application/xml")


def relay(source, sink):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    finally:
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def gate_connection(conn):
    with LOCK:
        ctl = control().get("gate", {})
        text = json.dumps(ctl, sort_keys=True)
        if text != GATE["seen"]:
            GATE["seen"], GATE["count"] = text, 0
        GATE["count"] += 1
        n = GATE["count"]
    drop, hold = int(ctl.get("drop", 0)), int(ctl.get("hold", 0))
    action = "drop" if n <= drop else "hold" if n <= drop + hold else "relay"
    event({"kind": "gate", "action": action, "n": n})
    if action == "drop":
        conn.close()
    elif action == "hold":
        try:
            while conn.recv(65536):  # the client's greeting is read and never answered
                pass
        except OSError:
            pass
        conn.close()
    else:
        store = socket.create_connection(("127.0.0.1", GATE["store"]))
        threading.Thread(target=relay, args=(store, conn), daemon=True).start()
        relay(conn, store)


def gate():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    GATE["port"] = listener.getsockname()[1]

    def accept():
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=gate_connection, args=(conn,), daemon=True).start()
    threading.Thread(target=accept, daemon=True).start()


def main():
    global ARGS
    ARGS = arguments("--sign-key")
    gate()
    serve(Handler, ARGS.cert, ARGS.key, ARGS.work)


if __name__ == "__main__":
    main()
