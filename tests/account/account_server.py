#!/usr/bin/python3
"""HTTPS peer for the login and update tests: the user centre, the general cloud API and the
update server in one server.

Usage: account_server.py --cert server.pem --key server.key --work DIR --uc-key K --api-key K

Prints its port (127.0.0.1, free) as the first line and ends when its standard input closes.
DIR/control.json is read for every request; DIR/events.jsonl gets one JSON line per request
(method, path, query, headers in lower case, form fields without "password").

User centre (/apis/apprest/v1/...): user_login, logout and token are form POSTs that must carry
all six -Mc headers with AppId-Mc "ZavVelmar2", a braced InvokeId-Mc never seen before, a
Timestamp-Mc within 15 minutes and Sign-Mc = Base64 HMAC-SHA1 under the user-centre key of the
five others (names in alphabetical order, each followed by its value); a bad one gets 403.
user_login takes the password "right-password" and issues a fresh token; token accepts only a
live token; logout revokes it. vcode (GET, no -Mc headers) answers raw image bytes.
General API: register_device (lower-case hex HMAC-SHA1 "sign" under the API key), geoip,
user_type (header "Token" = the issued device token, "data" = a live user token).
Update server: /api/v3/upgrade_velmar answers {"status": 200, "data": control["update"]};
/files/<name> serves DIR/files/<name>.

control.json switches: "<route>_mode" for user_login, token, logout, vcode, user_type and
upgrade and files: "code504" | "nonjson" | "empty" | "silent"; "fail_all_mc": true refuses every signed
request as badly signed.
"""
import base64
import hashlib
import hmac
import json
import os
import re
import sys
import time
import urllib.parse
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peer_base import LOCK, STOP, BaseHandler, arguments, control, event, serve  # noqa: E402

ARGS = None
SEEN_INVOKE = set()
TOKENS = set()
COUNTER = [0]
DEVICE_TOKEN = "device-token-1"
MC = ["AppId-Mc", "ClientName-Mc", "DeviceId-Mc", "InvokeId-Mc", "Timestamp-Mc"]


class Handler(BaseHandler):
    def mode_answer(self, mode):
        """Answers as the switch says; True when it did."""
        if mode == "code504":
            self.send_json({"code": 504, "message": "token expired"})
        elif mode == "nonjson":
            self.send_body(200, b"<html>oops</html>", "text/html")
        elif mode == "empty":
            self.send_body(200, b"")
        elif mode == "silent":
            STOP.wait()
            self.close_connection = True
        else:
            return False
        return True

    def do_GET(self):
        self.route("GET", b"")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        self.route("POST", self.rfile.read(length) if length else b"")

    def check_mc(self):
        h = {name: self.headers.get(name) for name in MC + ["Sign-Mc"]}
        if any(v is None for v in h.values()) or control().get("fail_all_mc"):
            return "missing header"
        if h["AppId-Mc"] != "ZavVelmar2" or not re.fullmatch(r"\{[0-9a-f-]{36}\}", h["InvokeId-Mc"]):
            return "bad app id or invoke id"
        if abs(time.time() * 1000 - int(h["Timestamp-Mc"])) > 900000:
            return "stale timestamp"
        message = "".join(name + h[name] for name in MC).encode()
        want = base64.b64encode(hmac.new(ARGS.uc_key.encode(), message, hashlib.sha1).digest()).decode()
        if not hmac.compare_digest(want, h["Sign-Mc"]):
            return "bad signature"
        with LOCK:
            if h["InvokeId-Mc"] in SEEN_INVOKE:
                return "replayed invoke id"
            SEEN_INVOKE.add(h["InvokeId-Mc"])
        return None

    def route(self, method, body):
        target = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(target.query, keep_blank_values=True))
        form = dict(urllib.parse.parse_qsl(body.decode("utf-8", "replace"), keep_blank_values=True))
        event({"method": method, "path": target.path, "query": query,
               "headers": {k.lower(): v for k, v in self.headers.items()},
               "form": {k: v for k, v in form.items() if k != "password"},
               "form_keys": list(form.keys())})
        ctl = control()
        path = target.path
        if path.startswith("/apis/apprest/v1/"):
            name = path.rsplit("/", 1)[1]
            if name == "vcode":
                if not self.mode_answer(ctl.get("vcode_mode")):
                    self.send_body(200, b"\x89PNG\r\n\x1a\n" + query.get("srandom", "").encode(), "image/png")
                return
            error = self.check_mc()
            if error:
                return self.send_json({"code": 403, "message": error}, 403)
            if self.mode_answer(ctl.get(name + "_mode")):
                return
            if name == "user_login":
                if form.get("password") != "right-password":
                    return self.send_json({"code": 1001, "message": "wrong password"})
                with LOCK:
                    COUNTER[0] += 1
                    token = "user-token-%d" % COUNTER[0]
                    TOKENS.add(token)
                return self.send_json({"code": 0, "data": {"token": token, "user_id": "uid-42"}})
            if name == "token":
                live = form.get("token") in TOKENS
                return self.send_json({"code": 0} if live else {"code": 401, "message": "unknown token"})
            if name == "logout":
                with LOCK:
                    TOKENS.discard(form.get("token"))
                return self.send_json({"code": 0})
        if path == "/api/v2/register_device":
            message = (form.get("app_version", "") + form.get("app_name", "") + form.get("device_sn", "") +
                       form.get("os_platform", "")).encode()
            want = hmac.new(ARGS.api_key.encode(), message, hashlib.sha1).hexdigest()
            if form.get("sign") != want:
                return self.send_json({"status": 403})
            return self.send_json({"status": 0, "token": DEVICE_TOKEN})
        if path == "/api/v2/geocoder_service/geoip":
            return self.send_json({"status": 0, "result": {"country_code": "CN"}})
        if path == "/api/v2/user/user_type":
            if self.mode_answer(ctl.get("user_type_mode")):
                return
            ok = self.headers.get("Token") == DEVICE_TOKEN and form.get("data") in TOKENS
            return self.send_json({"status": 0, "user_type": "pro"} if ok else {"status": 401})
        if path == "/api/v3/upgrade_velmar":
            if self.mode_answer(ctl.get("upgrade_mode")):
                return
            return self.send_json({"status": ctl.get("status", 200), "data": ctl.get("update", {})})
        if path.startswith("/files/"):
            if self.mode_answer(ctl.get("files_mode")):
                return
            name = os.path.basename(path)
            try:
                with open(os.path.join(ARGS.work, "files", name), "rb") as f:
                    data = f.read()
            except OSError:
                return self.send_json({"code": 404}, 404)
            return self.send_body(200, data, "application/octet-stream")
        self.send_json({"code": 404}, 404)


def main():
    global ARGS
    ARGS = arguments("--uc-key", "--api-key")
    serve(Handler, ARGS.cert, ARGS.key, ARGS.work)


if __name__ == "__main__":
    main()
