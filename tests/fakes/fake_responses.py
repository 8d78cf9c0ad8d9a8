# A scripted stand-in for the OpenAI Responses API, for running the Codex app server offline.
#
# Usage: python3 fake_responses.py SCRIPT.json
# Binds 127.0.0.1 on a free port and prints "PORT <n>" on its first stdout line.
# The script is re-read at every request: {"replies": [REPLY, ...], "default": REPLY}.
# Each request takes the first unused reply whose "when" text (if any) occurs in the request
# body and whose "after_output" flag (if any) matches whether the body carries a tool output;
# without one it gets "default" (a short text answer when there is none). A request whose body
# holds one of the script's "ignore" texts gets "default" and uses no reply. A REPLY is one of
#   {"text": T}                                  a streamed assistant message
#   {"text": T, "deltas": N}                     the same text streamed as N deltas
#   {"call": NAME, "arguments": {...}}           a function call
#   {"status": 429, "body": {...}, "headers": {...}}  an HTTP error
#   any of them with "sleep": seconds before answering.
# Every request body is appended as one JSON line to SCRIPT.requests.
import http.server, json, os, sys, threading, time

SCRIPT = sys.argv[1]
LOCK = threading.Lock()
USED = set()
COUNT = [0]


def load():
    try:
        with open(SCRIPT) as f:
            return json.load(f)
    except Exception:
        return {}


def usage():
    return {"input_tokens": 5, "input_tokens_details": {"cached_tokens": 0}, "output_tokens": 5,
            "output_tokens_details": {"reasoning_tokens": 0}, "total_tokens": 10}


def frame(ev):
    return "event: %s\ndata: %s\n\n" % (ev["type"], json.dumps(ev))


def message_events(rid, text, deltas):
    mid = "msg_" + rid
    out = [{"type": "response.created", "response": {"id": rid}},
           {"type": "response.output_item.added", "output_index": 0,
            "item": {"type": "message", "role": "assistant", "id": mid, "content": []}}]
    n = max(1, deltas)
    for i in range(n):
        piece = text if n == 1 else text
        out.append({"type": "response.output_text.delta", "output_index": 0, "content_index": 0,
                    "item_id": mid, "delta": piece})
    full = text * n
    out.append({"type": "response.output_item.done", "output_index": 0,
                "item": {"type": "message", "role": "assistant", "id": mid,
                         "content": [{"type": "output_text", "text": full}]}})
    out.append({"type": "response.completed", "response": {"id": rid, "usage": usage()}})
    return out


def call_events(rid, reply, n):
    args = json.dumps(reply.get("arguments", {}))
    item = {"type": "function_call", "id": "fc_" + rid, "call_id": "call_%d" % n,
            "name": reply["call"], "arguments": args}
    if reply.get("namespace"):
        item["namespace"] = reply["namespace"]
    return [{"type": "response.created", "response": {"id": rid}},
            {"type": "response.output_item.added", "output_index": 0, "item": dict(item, arguments="")},
            {"type": "response.function_call_arguments.delta", "output_index": 0,
             "item_id": "fc_" + rid, "delta": args},
            {"type": "response.output_item.done", "output_index": 0, "item": item},
            {"type": "response.completed", "response": {"id": rid, "usage": usage()}}]


def has_output(body):
    return any(isinstance(x, dict) and x.get("type") in ("function_call_output", "custom_tool_call_output")
               for x in body.get("input", []))


def pick(body, raw):
    script = load()
    replies = script.get("replies", [])
    out = has_output(body)
    with LOCK:
        COUNT[0] += 1
        n = COUNT[0]
        if any(text in raw for text in script.get("ignore", [])):
            return n, script.get("default", {"text": "ok"})
        for i, r in enumerate(replies):
            if i in USED:
                continue
            if "when" in r and r["when"] not in raw:
                continue
            if "unless" in r and r["unless"] in raw:
                continue
            if "after_output" in r and bool(r["after_output"]) != out:
                continue
            USED.add(i)
            return n, r
    return n, script.get("default", {"text": "ok"})


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_POST(self):
        raw = self.rfile.read(int(self.headers.get("Content-Length", 0) or 0)).decode("utf-8", "replace")
        try:
            body = json.loads(raw)
        except Exception:
            body = {}
        with LOCK:
            with open(SCRIPT + ".requests", "a") as f:
                f.write(json.dumps(body) + "\n")
        n, reply = pick(body, raw)
        if reply.get("sleep"):
            time.sleep(float(reply["sleep"]))
        if "status" in reply:
            data = json.dumps(reply.get("body", {"error": {"message": "fake error"}})).encode()
            self.send_response(int(reply["status"]))
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            for k, v in reply.get("headers", {}).items():
                self.send_header(k, v)
            self.end_headers()
            self.wfile.write(data)
            return
        rid = "resp%d" % n
        if "call" in reply:
            events = call_events(rid, reply, n)
        else:
            events = message_events(rid, reply.get("text", "ok"), int(reply.get("deltas", 1)))
        data = "".join(frame(e) for e in events).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.send_response(404)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"{}")


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()
