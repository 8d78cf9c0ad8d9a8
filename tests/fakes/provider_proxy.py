#!/usr/bin/python3
"""An HTTPS proxy on 127.0.0.1 that stands for providers' public hosts, for end-to-end tests of
an engine that reaches those hosts with its own fixed addresses. Standard library only.

Usage: provider_proxy.py FOLDER HOST...

Makes a per-run test CA (FOLDER/ca.pem, the bundle a client trusts through SSL_CERT_FILE) and
one server certificate naming every HOST, then listens and prints "PORT <n>". A client pointed
at it with HTTPS_PROXY sends "CONNECT HOST:443"; for a named host the proxy answers the tunnel
itself over TLS, any other target gets 403 (nothing reaches the network). Each request inside a
tunnel is appended to FOLDER/requests.jsonl as {"host","method","path","headers","body"}
(header names in lower case) and answered from FOLDER/routes.json, read at every request:
{"METHOD HOST/PATH": {"status": n, "body": json}} with PATH without its query; a request no
route names gets 404 {}. Every answer closes its connection.
"""
import json
import os
import socketserver
import ssl
import sys
import threading

import test_certificates

FOLDER = sys.argv[1]
HOSTS = sys.argv[2:]
LOCK = threading.Lock()


def make_certificates():
    return test_certificates.make_certificates(FOLDER, HOSTS[0], ["DNS:" + h for h in HOSTS])


def read_head(reader):
    """The request line and the headers (lower-case names), or None at the end of input."""
    line = reader.readline(65536)
    if not line:
        return None
    headers = {}
    while True:
        field = reader.readline(65536)
        if field in (b"\r\n", b"\n", b""):
            break
        name, _, value = field.decode("latin-1").partition(":")
        headers[name.strip().lower()] = value.strip()
    return line.decode("latin-1").split(), headers


def answer(host, method, target, headers, body):
    path = target.split("?", 1)[0]
    with LOCK:
        with open(os.path.join(FOLDER, "requests.jsonl"), "a") as f:
            f.write(json.dumps({"host": host, "method": method, "path": target,
                                "headers": headers, "body": body}) + "\n")
        try:
            with open(os.path.join(FOLDER, "routes.json")) as f:
                routes = json.load(f)
        except (OSError, ValueError):
            routes = {}
    route = routes.get(method + " " + host + path)
    if route is None:
        return 404, "{}"
    return int(route.get("status", 200)), json.dumps(route.get("body", {}))


class Tunnel(socketserver.StreamRequestHandler):
    def handle(self):
        head = read_head(self.rfile)
        if head is None:
            return
        words, _ = head
        host, _, port = words[1].rpartition(":") if len(words) > 1 else ("", "", "")
        if words[0] != "CONNECT" or host not in HOSTS or port != "443":
            self.wfile.write(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            return
        self.wfile.write(b"HTTP/1.1 200 Connection Established\r\n\r\n")
        self.wfile.flush()
        try:
            tls = CONTEXT.wrap_socket(self.connection, server_side=True)
        except (ssl.SSLError, OSError):
            return
        reader = tls.makefile("rb")
        head = read_head(reader)
        if head is None:
            return
        (method, target, *_), headers = head
        length = int(headers.get("content-length", "0") or "0")
        body = reader.read(length).decode("utf-8", "replace") if length else ""
        status, text = answer(host, method, target, headers, body)
        data = text.encode()
        tls.sendall(("HTTP/1.1 %d Answer\r\nContent-Type: application/json\r\n"
                     "Content-Length: %d\r\nConnection: close\r\n\r\n" % (status, len(data)))
                    .encode() + data)
        try:
            tls.unwrap()
        except (ssl.SSLError, OSError):
            pass


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


CERT, KEY = make_certificates()
CONTEXT = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
CONTEXT.load_cert_chain(CERT, KEY)
SERVER = Server(("127.0.0.1", 0), Tunnel)
print("PORT %d" % SERVER.server_address[1], flush=True)
SERVER.serve_forever()
