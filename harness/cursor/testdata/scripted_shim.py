#!/usr/bin/env python3
"""A scripted stand-in for the Cursor shim: speaks the shim's JSON lines, chosen by a keyword in
the first prompt. Every line it reads is appended to $SHIM_LOG (with "term" when it gets
SIGTERM); in models mode it prints $SHIM_MODELS (a catalog line) or a default one, or with
$SHIM_MODELS_HANG set logs its pid and never answers."""
import json
import os
import signal
import sys
import time

log_path = os.environ.get("SHIM_LOG")


def log(text):
    if log_path:
        with open(log_path, "a") as f:
            f.write(text + "\n")


def say(**frame):
    sys.stdout.write(json.dumps(frame) + "\n")
    sys.stdout.flush()


if sys.argv[1:] == ["models"]:
    log("models")
    if os.environ.get("SHIM_MODELS_HANG"):
        log("models pid %d" % os.getpid())
        while True:
            time.sleep(1)
    text = os.environ.get("SHIM_MODELS")
    if text:
        sys.stdout.write(text + "\n")
    else:
        say(ev="models", items=[{"id": "composer-2", "displayName": "Composer 2",
                                 "parameters": [], "variants": []}])
    sys.exit(int(os.environ.get("SHIM_MODELS_EXIT", "0")))

first = sys.stdin.readline()
log(first.strip())
run = json.loads(first)
prompt = run.get("prompt", "")
agent = run.get("resume") or "agent-1"


def lines():
    for line in sys.stdin:
        line = line.strip()
        if line:
            log(line)
            yield json.loads(line)


def serve(turn_text="again"):
    """Answers steers with a turn each, stops with a cancelled turn, until stdin ends."""
    for op in lines():
        if op["op"] == "steer":
            say(ev="steered")
            say(ev="text", text=turn_text + ":" + op["prompt"])
            say(ev="turn", status="finished")
        elif op["op"] == "stop":
            say(ev="turn", status="cancelled")
        elif op["op"] == "interrupt":
            say(ev="turn", status="cancelled")


if "fatal" in prompt:
    say(ev="fatal", message="Cursor sign-in required")
    sys.exit(1)

if "crash" in prompt:
    say(ev="ready", agentId=agent)
    say(ev="text", text="partial")
    sys.stderr.write("kaput: the SDK went away\n")
    sys.stderr.flush()
    sys.exit(3)

if "ignore" in prompt:
    signal.signal(signal.SIGTERM, lambda *a: log("term"))
    say(ev="ready", agentId=agent)
    say(ev="text", text="busy")
    for op in lines():
        pass
    while True:
        time.sleep(0.05)

if "error turn" in prompt:
    say(ev="ready", agentId=agent)
    say(ev="turn", status="error", error="the model refused")
    serve()
    sys.exit(0)

if "hold" in prompt:
    say(ev="ready", agentId=agent)
    # A turn that runs until it is stopped.
    for op in lines():
        if op["op"] in ("stop", "interrupt"):
            say(ev="turn", status="cancelled")
            break
    serve()
    sys.exit(0)

if "drop" in prompt:
    say(ev="ready", agentId=agent)
    # A turn that runs until it is stopped; a message sent meanwhile is shown, never
    # acknowledged, and the stop drops it, as the shim drops every message not yet "steered".
    for op in lines():
        if op["op"] == "steer":
            say(ev="text", text="held:" + op["prompt"])
        elif op["op"] in ("stop", "interrupt"):
            say(ev="turn", status="cancelled")
            break
    serve()
    sys.exit(0)

if "flood" in prompt:
    # One turn of $SHIM_FRAMES text frames (20,000 by default), for the benchmark.
    # Every frame is built before the first goes out, then all go in one write, so the reader
    # and not this stand-in sets the pace.
    say(ev="ready", agentId=agent)
    line = (json.dumps({"ev": "text", "text": "x "}) + "\n").encode()
    sys.stdout.buffer.write(line * int(os.environ.get("SHIM_FRAMES", "20000")))
    sys.stdout.buffer.flush()
    say(ev="usage", input=1, output=1)
    say(ev="turn", status="finished")
    serve()
    sys.exit(0)

if "count" in prompt:
    # One turn of $SHIM_FRAMES numbered text frames with a line that is not JSON halfway, all
    # in one write, then the usual answers to steers.
    say(ev="ready", agentId=agent)
    total = int(os.environ.get("SHIM_FRAMES", "3000"))
    frames = [json.dumps({"ev": "text", "text": "%d " % i}) + "\n" for i in range(total)]
    frames.insert(total // 2, "not a frame\n")
    sys.stdout.write("".join(frames))
    say(ev="turn", status="finished")
    serve()
    sys.exit(0)

if "orphan" in prompt:
    # A turn that leaves behind a process in a session of its own, without the session tag,
    # which outlives this stand-in when it exits on end of input.
    import subprocess
    helper = subprocess.Popen(["sleep", "300"], env={"PATH": os.environ.get("PATH", "")},
                              start_new_session=True)
    log("orphan pid %d" % helper.pid)
    say(ev="ready", agentId=agent)
    say(ev="turn", status="finished")
    serve()
    sys.exit(0)

# The plain turn: text, reasoning, a task subagent with a nested tool, usage.
say(ev="ready", agentId=agent, model="composer-2")
say(ev="thinking", text="pondering")
say(ev="text", text="hello ")
say(ev="tool", phase="start", id="t1", name="task",
    args={"description": "Look around", "prompt": "List the files"})
say(ev="text", text="sub text", parent="t1")
say(ev="tool", phase="start", id="s1", name="shell", args={"command": "ls"}, parent="t1")
say(ev="tool", phase="end", id="s1", name="shell", args={"command": "ls"}, error=False,
    parent="t1")
say(ev="tool", phase="end", id="t1", name="task", args={"description": "Look around"},
    error=False)
say(ev="tool", phase="start", id="r1", name="read", args={"path": "a.txt"})
say(ev="tool", phase="end", id="r1", name="read", args={"path": "a.txt"}, error=True)
say(ev="text", text="world \ud83d")  # cut inside an emoji: a lone surrogate
say(ev="usage", input=12, output=34)
say(ev="turn", status="finished")
serve()
