#!/usr/bin/env python3
# A scripted JSON-RPC peer for the peer tests. It reads one JSON object per line:
#   "emit"        writes each text of params.lines as one raw line (latin-1, so "\u00ff" is 0xff)
#   "ping"        (a request) answers {"id", "result": {"id", "params"}} without "jsonrpc"
#   "exit"        exits at once
#   "close-stdin" closes its stdin, says "stdin-closed" and lingers for a second
#   "hang"        (a request) is never answered; says {"method": "hanging", "params": {"id"}}
# Every other line is echoed back as the notification {"method": "seen", "params": {"raw"}}.
import json
import os
import sys
import time

out = sys.stdout.buffer


def write(line):
    out.write(line + b"\n")
    out.flush()


for raw in sys.stdin.buffer:
    text = raw.decode("utf-8").rstrip("\n")
    msg = json.loads(text)
    method = msg.get("method")
    if method == "emit":
        for line in msg["params"]["lines"]:
            write(line.encode("latin-1"))
    elif method == "ping":
        write(json.dumps({"id": msg["id"], "result": {"id": msg["id"], "params": msg.get("params")}}).encode())
    elif method == "exit":
        sys.exit(0)
    elif method == "close-stdin":
        os.close(0)
        write(b'{"method":"stdin-closed"}')
        time.sleep(1)
        sys.exit(0)
    elif method == "hang":
        write(json.dumps({"method": "hanging", "params": {"id": msg["id"]}}).encode())
    else:
        write(json.dumps({"method": "seen", "params": {"raw": text}}).encode())
