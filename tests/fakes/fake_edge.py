#!/usr/bin/env python3
"""A fake edge server over HTTPS on 127.0.0.1 for the product-account tests.

Usage: fake_edge.py FOLDER

Makes a per-run test CA and a server certificate for 127.0.0.1 with openssl (FOLDER/ca.pem is
the bundle clients trust), then serves the account routes. It prints "PORT <n>" once listening.

The behaviour is read from FOLDER/edge.json at every request (absent keys take defaults):
  codes:        {code: {"user": {...}, "org": optional org id}} accepted by /auth/exchange
  members:      list of organization ids the user may switch to
  orgs:         the /auth/orgs answer's list
  refreshStatus: status to answer /auth/refresh with instead of rotating (e.g. 401, 403, 429)
  refreshDelay: seconds to wait before answering /auth/refresh
  ttl:          lifetime of issued access tokens (exp - iat), seconds
  routes:       {"METHOD /path": {"status": n, "body": json or "raw": text}} for other routes;
                they answer 401 without a bearer this fake issued unless "open" is true
  iatOffset:    seconds added to the current time for iat (negative lies in the past)
  runnerStaleOnce: the first /runner/token request is answered 401 {"error":"stale"}
  runnerStatus: status to answer /runner/token with instead of a token
Every request is appended to FOLDER/requests.jsonl as {"method","path","auth","body"}.
"""
import base64
import json
import os
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

FOLDER = sys.argv[1]
LOCK = threading.Lock()
STATE = {"refresh": {}, "access": {}, "serial": 0}


def run(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def make_certificates():
    ca_key, ca_pem = os.path.join(FOLDER, "ca.key"), os.path.join(FOLDER, "ca.pem")
    key, csr, pem = (os.path.join(FOLDER, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(FOLDER, "server.ext")
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca_pem,
        "-days", "2", "-subj", "/CN=rovedizi test CA")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj",
        "/CN=127.0.0.1")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    run("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
        "-out", pem, "-days", "2", "-extfile", ext)
    return pem, key


def settings():
    try:
        with open(os.path.join(FOLDER, "edge.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def b64(data):
    return base64.urlsafe_b64encode(json.dumps(data).encode()).decode().rstrip("=")


def new_access_token(user, org, conf):
    now = int(time.time()) + int(conf.get("iatOffset", 0))
    claims = {"sub": user["id"], "iat": now, "exp": now + int(conf.get("ttl", 3600))}
    if org is not None:
        claims["org_id"] = org
    STATE["serial"] += 1
    token = "h." + b64(claims) + ".s" + str(STATE["serial"])
    STATE["access"][token] = {"user": user, "org": org}
    return token


def new_refresh_token(user, org):
    STATE["serial"] += 1
    token = "rt-" + str(STATE["serial"])
    STATE["refresh"][token] = {"user": user, "org": org}
    return token


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def body(self):
        length = int(self.headers.get("content-length") or 0)
        raw = self.rfile.read(length) if length else b""
        try:
            return json.loads(raw) if raw else None
        except ValueError:
            return None

    def record(self, body):
        entry = {"method": self.command, "path": self.path,
                 "auth": self.headers.get("authorization"), "body": body}
        with open(os.path.join(FOLDER, "requests.jsonl"), "a") as f:
            f.write(json.dumps(entry) + "\n")

    def bearer_session(self):
        auth = self.headers.get("authorization") or ""
        if not auth.startswith("Bearer "):
            return None
        return STATE["access"].get(auth[len("Bearer "):])

    def handle_any(self):
        body = self.body()
        conf = settings()
        with LOCK:
            self.record(body)
        path = self.path
        if path == "/auth/exchange" and self.command == "POST":
            with LOCK:
                entry = conf.get("codes", {}).get((body or {}).get("code"))
                if entry is None:
                    return self.reply(400, {"error": "invalid_grant"})
                user, org = entry["user"], entry.get("org")
                wire = {"id": user["id"], "email": user["email"]}
                for key in ("firstName", "lastName"):
                    if key in user:
                        wire[key] = user[key]
                plain = {"id": user["id"], "email": user["email"]}
                return self.reply(200, {"user": wire,
                                        "accessToken": new_access_token(plain, org, conf),
                                        "refreshToken": new_refresh_token(plain, org)})
        if path == "/auth/refresh" and self.command == "POST":
            delay = float(conf.get("refreshDelay", 0))
            if delay:
                time.sleep(delay)
            with LOCK:
                if "refreshStatus" in conf:
                    return self.reply(int(conf["refreshStatus"]), {"error": "configured"})
                sent = (body or {}).get("refreshToken")
                session = STATE["refresh"].pop(sent, None)
                if session is None:
                    return self.reply(401, {"error": "invalid_grant"})
                org = session["org"]
                wanted = (body or {}).get("organizationId")
                if wanted is not None and wanted in conf.get("members", []):
                    org = wanted
                return self.reply(200, {"accessToken": new_access_token(session["user"], org, conf),
                                        "refreshToken": new_refresh_token(session["user"], org)})
        if path == "/runner/token" and self.command == "POST":
            with LOCK:
                STATE["runnerTokens"] = STATE.get("runnerTokens", 0) + 1
                if conf.get("runnerStaleOnce") and STATE["runnerTokens"] == 1:
                    return self.reply(401, {"error": "stale", "message": "timestamp too old"})
                if "runnerStatus" in conf:
                    return self.reply(int(conf["runnerStatus"]), {"error": "revoked"})
                runner = {"id": (body or {}).get("userId"), "email": ""}
                return self.reply(200, {"accessToken": new_access_token(runner, (body or {}).get("orgId"), conf),
                                        "expiresAt": None})
        if path == "/auth/orgs":
            with LOCK:
                if self.bearer_session() is None:
                    return self.reply(401, {"error": "unauthorized"})
                if self.command == "POST":
                    return self.reply(200, {"organizationId": conf.get("createdOrg", "org-new")})
                return self.reply(int(conf.get("orgsStatus", 200)), {"orgs": conf.get("orgs", [])})
        route = conf.get("routes", {}).get(self.command + " " + path.split("?")[0])
        if route is not None:
            with LOCK:
                if not route.get("open") and self.bearer_session() is None:
                    return self.reply(401, {"error": "unauthorized"})
            if "raw" in route:
                data = route["raw"].encode()
                self.send_response(int(route.get("status", 200)))
                self.send_header("content-length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
                return None
            return self.reply(int(route.get("status", 200)), route.get("body", {}))
        return self.reply(404, {"error": "not_found"})

    do_GET = handle_any
    do_POST = handle_any
    do_PUT = handle_any
    do_DELETE = handle_any


def main():
    pem, key = make_certificates()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(pem, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
