#!/usr/bin/env python3
# A scripted stand-in for the voice media host `codex-voice-host`: length-prefixed JSON frames
# (4-byte big-endian length, then one JSON object) on stdin and stdout, one reply per request.
#
# Usage: fake_voice_host.py [--build-commit] MODE, where MODE is
#   host      the happy path: hello -> ready, initializeRuntime -> runtimeReady,
#             startTransport -> offer, applyAnswer -> transportReady, openDevices ->
#             devicesOpened (its "selection" echoed as "hadSelection"), inspectAudio ->
#             audioState, setAudioControls -> audioControlsApplied; anything else -> error
#   zero      answers with a frame announcing 0 bytes
#   huge      answers with a frame announcing 131,073 bytes
#   early     announces 10 bytes, sends 3 and exits
#   garbage   answers with a body that is not JSON
#   wrong     answers every request with {"type": "error"}
# Every request read is appended to $FAKE_VOICE_HOST_LOG when it is set.
import json, os, struct, sys

REPLIES = {"hello": "ready", "initializeRuntime": "runtimeReady", "startTransport": "offer",
           "applyAnswer": "transportReady", "openDevices": "devicesOpened",
           "inspectAudio": "audioState", "setAudioControls": "audioControlsApplied"}


def read_exact(n):
    data = b""
    while len(data) < n:
        chunk = sys.stdin.buffer.read(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def send_raw(data):
    sys.stdout.buffer.write(data)
    sys.stdout.buffer.flush()


def send(message):
    body = json.dumps(message).encode()
    send_raw(struct.pack(">I", len(body)) + body)


def main():
    args = sys.argv[1:]
    if args and args[0] == "--build-commit":
        print("0123456789abcdef0123456789abcdef01234567")
        return
    mode = args[0] if args else "host"
    log = os.environ.get("FAKE_VOICE_HOST_LOG")
    while True:
        header = read_exact(4)
        if header is None:
            return
        body = read_exact(struct.unpack(">I", header)[0])
        if body is None:
            return
        request = json.loads(body)
        if log:
            with open(log, "a") as f:
                f.write(json.dumps(request) + "\n")
        if mode == "zero":
            send_raw(struct.pack(">I", 0))
        elif mode == "huge":
            send_raw(struct.pack(">I", 131073))
        elif mode == "early":
            send_raw(struct.pack(">I", 10) + b"abc")
            return
        elif mode == "garbage":
            send_raw(struct.pack(">I", 5) + b"nope!")
        elif mode == "wrong":
            send({"type": "error"})
        else:
            kind = request.get("type")
            reply = {"type": REPLIES.get(kind, "error")}
            if kind == "startTransport":
                reply["sdp"] = "v=0 host-offer"
            elif kind == "openDevices":
                reply["hadSelection"] = "selection" in request
            elif kind == "inspectAudio":
                reply["state"] = {"microphonePeak": 120, "speakerPeak": 65535}
            send(reply)


if __name__ == "__main__":
    main()
