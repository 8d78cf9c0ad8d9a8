#!/usr/bin/env python3
"""A release feed for the self-update tests: HTTPS on 127.0.0.1 with a test CA's certificate.

Serves the files under --root by path. Special path prefixes:
  /redirect/N/<rest>   answers 302 to /redirect/N-1/<rest>; /redirect/0/<rest> serves <rest>
  /downgrade/<rest>    answers 302 to the same <rest> on the plain-HTTP port
  /slow/<rest>         sends <rest> in 64 KiB pieces, pausing --slow-pause seconds between them
  /stall/<rest>        sends the head and nothing else until the client gives up
  /short/<rest>        declares one byte more than <rest> holds, sends <rest> and closes
Every request's path is appended to <root>/requests.log. Prints "https=<port> http=<port>"
on standard output once both listeners are up.
"""
import argparse
import http.server
import os
import socket
import ssl
import sys
import threading
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--slow-pause", type=float, default=0.05)
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    log_lock = threading.Lock()
    ports = {}

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *_):
            pass

        def record(self):
            with log_lock, open(os.path.join(root, "requests.log"), "a") as log:
                log.write(self.path + "\n")

        def redirect(self, location):
            self.send_response(302)
            self.send_header("Location", location)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def do_GET(self):
            self.record()
            path = self.path.split("?", 1)[0]
            parts = path.lstrip("/").split("/")
            if parts[0] == "redirect" and len(parts) > 2:
                left = int(parts[1])
                rest = "/".join(parts[2:])
                if left > 0:
                    self.redirect("/redirect/%d/%s" % (left - 1, rest))
                    return
                path = "/" + rest
            elif parts[0] == "downgrade":
                self.redirect("http://127.0.0.1:%d/%s" % (ports["http"], "/".join(parts[1:])))
                return
            mode = None
            if parts[0] in ("slow", "stall", "short"):
                mode = parts[0]
                path = "/" + "/".join(parts[1:])
            file = os.path.normpath(os.path.join(root, path.lstrip("/")))
            if not file.startswith(root + os.sep) or not os.path.isfile(file):
                body = b"not found\n"
                self.send_response(404)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                return
            size = os.path.getsize(file)
            self.send_response(200)
            self.send_header("Content-Length", str(size + 1 if mode == "short" else size))
            self.end_headers()
            if mode == "stall":
                time.sleep(3600)
                return
            with open(file, "rb") as f:
                while True:
                    piece = f.read(65536)
                    if not piece:
                        break
                    try:
                        self.wfile.write(piece)
                    except (BrokenPipeError, ConnectionResetError):
                        return
                    if mode == "slow":
                        time.sleep(args.slow_pause)
            if mode == "short":
                # Ends the connection at once, the declared last byte never sent.
                self.wfile.flush()
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True

    secure = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    secure.socket = context.wrap_socket(secure.socket, server_side=True,
                                        do_handshake_on_connect=False)
    plain = Server(("127.0.0.1", 0), Handler)
    ports["https"] = secure.server_address[1]
    ports["http"] = plain.server_address[1]
    threading.Thread(target=plain.serve_forever, daemon=True).start()
    print("https=%d http=%d" % (ports["https"], ports["http"]), flush=True)
    secure.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
