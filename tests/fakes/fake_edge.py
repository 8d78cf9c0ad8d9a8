#!/usr/bin/python3
"""A fake edge server over HTTPS and WSS on one port on 127.0.0.1, for the product-account
and sync tests. Runs on Debian's python3 with python3-aiohttp.

Usage: fake_edge.py FOLDER [PORT]

Makes a per-run test CA and a server certificate for 127.0.0.1 with openssl (FOLDER/ca.pem is
the bundle clients trust; kept when it exists, so a restart serves the same CA), then serves
the account routes and the registry rooms. It prints "PORT <n>" once listening.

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
  grants:       {provider: {"status": n, "body": json}} answering POST /vault/<org>/grant (a
                runner bearer this fake issued is required); a provider missing is 404
                {"error":"not_connected"}; "staleOnce": [provider...] refuses each one's first
                request 409 {"error":"stale"}
  refuseSockets: list of tokens whose registry sockets are refused (403 before the upgrade)
  refuseHttp:   list of tokens whose registry HTTP requests are refused (403)
  refuseChatDevices: list of device ids whose chat-room sockets and chat-room row requests
                are refused (403), whatever their token
Every request is appended to FOLDER/requests.jsonl as {"method","path","auth","body"}
(registry socket frames too, as method "WS" with the frame as body).

Registry rooms (/registry/<org>/ws?token=..., /registry/<org>/push, /registry/<org>/rows):
ops are merged with the replica's own rule, one sequence number per applied push, a repeated
batch id is acknowledged without being applied, rows are broadcast to every socket of the room
before the ack, and a hello with a null or 0 cursor, or one past the head, gets the full state.
The rooms are kept in FOLDER/rooms.json, so a restart keeps them (delete the file to forget).
Test commands: a file FOLDER/drop closes every registry and device-room socket (and is removed);
a file FOLDER/registry-set.json {"kind","id","set"} writes those fields into that row of every
registry room holding it, stamped with the current time, and sends the row to the room's
sockets (and is removed).

Device rooms (/device/<id>/ws?role=host|client&connId=...&token=...): one device frame per
binary message (LEB128 header length, JSON header, payload). A client's frames reach the room's
host with "from" set to its connId; the host's frames go to the client its "to" names. A client
leaving gives the host a " relay" frame from that connId ({"error":"client_gone"}); the host
leaving gives each client one ({"error":"host_gone"}) and closes it. A client dialing a room
without a host is refused (503). GET /device/<id>/status answers {"hostConnected"}. A file
FOLDER/nudge.json ({"device","chatId","token"?}) sends a nudge to that room's host (and is
removed); the host's nudgeAck frames are recorded. A file FOLDER/play.json
{"device","frames":[{"k","payload"} or {"raw"}],"replies":n} plays a client of that room (a
"raw" text goes to the host as it is): it sends the frames, collects the first n frames
addressed to it and writes {"connId","frames":[{"header","payload"}]} to FOLDER/played.json
(payloads as latin-1 text).
Chat rooms (/chat2/<chat>/ws?token=...&device=...[&hostDevice=...]): one chat frame per
binary message (kind byte, 32-bit little-endian header length, JSON header, payload). A hello
({"cursor","device"}) gets a state frame (headSeq, seqFloor, checkpointSeq, checkpointSize,
rowCount, rowBytes; payload: the checkpoint's frontier); a subscribe ({"after","excludeOwn"})
gets the rows after "after" (the device's own left out when excludeOwn is true) and rows-done;
a push ({"batchId"}) stores a row under the next sequence number, broadcasts it to every other
subscribed socket of the room and acks {"batchId","seq"} (a repeated batch id is acked with
"dup" and not stored again); a probe gets probe-ok. Over HTTP: POST /chat2/<chat>/rows
?batchId&device[&hostDevice] stores a row the same way and answers {"batchId","seq"}; GET
/chat2/<chat>/rows?after&device answers the state, row and rows-done frames each behind a
4-byte little-endian length; POST /chat2/<chat>/checkpoint?seqCovered=N (x-chat2-frontier:
base64) stores a checkpoint; GET /chat2/<chat>/checkpoint returns it with
x-chat2-checkpoint-seq (404 without one), and with "Range: bytes=N-" the bytes from N on as 206
(416 when N is past the end; a GET is recorded with its "range"); a file
FOLDER/break-checkpoint-<chat> holding N makes the next GET of that checkpoint send its head
(with the whole length) and N bytes of its body, then drop the connection (and is removed). PUT
/chat2/<chat>/tail answers {} and is recorded with the body {"contentType","summary"} (the
transcript summary parsed, or null when it is not JSON). POST /device/<id>/nudge
{"chatId"} is recorded and, when that device's host socket is up, sent to it as a nudge frame
like FOLDER/nudge.json's. The rooms are kept in FOLDER/chat_rooms.json (a restart keeps them); a
file FOLDER/forget-<chat> forgets that room. refuseSockets and refuseHttp hold for chat rooms
too.
Tool sidecars (/blob/<chat>/<name>, a bearer required, refuseHttp refused with 401): PUT keeps
the body in memory and answers {} (or the status "blobPutStatus" names); GET answers the kept
body with its content type, else the text "blobs" holds under "<chat>/<name>", else 404. Each is
recorded with its raw (still percent-encoded) path and its authorization header; a PUT's body
is recorded as {"contentType","text"}.
"""
import asyncio
import base64
import json
import os
import ssl
import sys
import time

from aiohttp import WSMsgType, web

import test_certificates

FOLDER = sys.argv[1]
PORT = int(sys.argv[2]) if len(sys.argv) > 2 else 0
STATE = {"refresh": {}, "access": {}, "serial": 0}
ROOMS = {}    # org -> {"seq", "rows": {"kind/id": row}, "batches": [ids], "presence": {}}
SOCKETS = {}  # org -> {id(ws): ws}
HOSTS = {}    # device -> host ws
CLIENTS = {}  # device -> {connId: client}, a client being a ws or a played one (a queue)
TASKS = set()  # the played clients
CHATS = {}    # chat -> {"seq", "rows": [[seq, device, batchId, b64 bytes]], "batches": {}, "checkpoint"}
CHAT_SOCKETS = {}  # chat -> {id(ws): {"ws", "device", "subscribed", "excludeOwn"}}
BLOBS = {}    # "chat/name" -> (content type, bytes)


def make_certificates():
    # A restart on the same folder keeps the certificates its clients already trust.
    pem, key, ca = (os.path.join(FOLDER, n) for n in ("server.pem", "server.key", "ca.pem"))
    if os.path.exists(pem) and os.path.exists(key) and os.path.exists(ca):
        return pem, key
    return test_certificates.make_certificates(FOLDER, "127.0.0.1", ["IP:127.0.0.1"])


def settings():
    try:
        with open(os.path.join(FOLDER, "edge.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def record(method, path, auth, body):
    entry = {"method": method, "path": path, "auth": auth, "body": body}
    with open(os.path.join(FOLDER, "requests.jsonl"), "a") as f:
        f.write(json.dumps(entry) + "\n")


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


def reply(status, body):
    return web.json_response(body, status=status)


def bearer(request):
    auth = request.headers.get("authorization") or ""
    return auth[len("Bearer "):] if auth.startswith("Bearer ") else None


# ---- Registry rooms ----

def load_rooms():
    try:
        with open(os.path.join(FOLDER, "rooms.json")) as f:
            ROOMS.update(json.load(f))
    except (OSError, ValueError):
        pass


def save_rooms():
    path = os.path.join(FOLDER, "rooms.json")
    with open(path + ".tmp", "w") as f:
        json.dump(ROOMS, f)
    os.replace(path + ".tmp", path)


def room(org):
    return ROOMS.setdefault(org, {"seq": 0, "rows": {}, "batches": [], "presence": {}})


def latest_stamp(row):
    stamps = list(row.get("clocks", {}).values())
    if row.get("delHlc"):
        stamps.append(row["delHlc"])
    return max(stamps) if stamps else None


def apply_op(current, op):
    """The replica's rule for folding one op into a row: (row or None, changed)."""
    fresh = {"kind": op["kind"], "id": op["id"], "seq": 0, "deleted": False, "delHlc": None,
             "fields": {}, "clocks": {}}
    hlc = op["hlc"]
    if op["op"] == "delete":
        if current is None:
            fresh.update(deleted=True, delHlc=hlc)
            return fresh, True
        if not current["deleted"]:
            latest = latest_stamp(current)
            if latest is not None and latest >= hlc:
                return current, False
        elif current.get("delHlc") and current["delHlc"] >= hlc:
            return current, False
        current = dict(current, deleted=True, delHlc=hlc, fields={}, clocks={})
        return current, True
    changed = False
    if current is None:
        if op["op"] == "update":
            return None, False
        base, changed = fresh, True
    elif current["deleted"]:
        if op["op"] == "update":
            return current, False
        if current.get("delHlc") and current["delHlc"] >= hlc:
            return current, False
        base = dict(current, deleted=False, fields={}, clocks={})
        changed = True
    else:
        base = dict(current, fields=dict(current["fields"]), clocks=dict(current["clocks"]))
    for field, value in (op.get("set") or {}).items():
        stamp = (op.get("clocks") or {}).get(field, hlc)
        if field in base["clocks"] and base["clocks"][field] >= stamp:
            continue
        if value is None:
            base["fields"].pop(field, None)
        else:
            base["fields"][field] = value
        base["clocks"][field] = stamp
        changed = True
    if changed:
        base["deleted"] = False
    return base, changed


def apply_push(org, batch, ops):
    """Applies one pushed batch: the rows it changed (stamped with the new head), or None for a
    batch id already applied."""
    r = room(org)
    if batch in r["batches"]:
        return None
    r["seq"] += 1
    changed = []
    for op in ops:
        key = op["kind"] + "/" + op["id"]
        row, did = apply_op(r["rows"].get(key), op)
        if did and row is not None:
            row["seq"] = r["seq"]
            r["rows"][key] = row
            changed.append(row)
    r["batches"].append(batch)
    save_rooms()
    return changed


async def broadcast(org, frame, skip=None):
    text = json.dumps(frame)
    for ws in list(SOCKETS.get(org, {}).values()):
        if ws is skip or ws.closed:
            continue
        try:
            await ws.send_str(text)
        except (ConnectionError, RuntimeError):
            pass


def state_frame(org, cursor):
    r = room(org)
    full = cursor is None or cursor == 0 or cursor > r["seq"]
    rows = [row for row in r["rows"].values() if full or row["seq"] > cursor]
    return {"t": "state", "seq": r["seq"], "full": full, "gcFloor": 0, "rows": rows,
            "presence": r["presence"]}


async def registry_socket(request):
    org = request.match_info["org"]
    token = request.query.get("token")
    conf = settings()
    record("GET", request.path, "token" if token else None, None)
    if not token or token in conf.get("refuseSockets", []):
        return reply(403, {"error": "forbidden"})
    ws = web.WebSocketResponse(heartbeat=None, autoping=True, max_msg_size=0)
    await ws.prepare(request)
    SOCKETS.setdefault(org, {})[id(ws)] = ws
    device = None
    try:
        async for message in ws:
            if message.type != WSMsgType.TEXT:
                continue
            if message.data == "ping":
                await ws.send_str("pong")
                continue
            try:
                frame = json.loads(message.data)
            except ValueError:
                await ws.send_str(json.dumps({"t": "error", "code": "bad_frame",
                                              "message": "not json"}))
                continue
            record("WS", request.path, None, frame)
            kind = frame.get("t")
            if kind == "hello":
                device = frame.get("device")
                await ws.send_str(json.dumps(state_frame(org, frame.get("cursor"))))
            elif kind == "push":
                rows = apply_push(org, frame["batch"], frame.get("ops", []))
                head = room(org)["seq"]
                if rows is not None:
                    await broadcast(org, {"t": "rows", "seq": head, "rows": rows})
                await ws.send_str(json.dumps({"t": "ack", "batch": frame["batch"], "seq": head,
                                              "applied": 0 if rows is None else len(rows)}))
            elif kind == "presence":
                if device is not None:
                    room(org)["presence"][device] = frame.get("at")
                    await broadcast(org, {"t": "presence", "device": device,
                                          "at": frame.get("at")}, skip=ws)
            elif kind == "probe":
                await ws.send_str(json.dumps({"t": "probe-ok", "seq": room(org)["seq"]}))
            else:
                await ws.send_str(json.dumps({"t": "error", "code": "unknown_frame",
                                              "message": str(kind)}))
    finally:
        SOCKETS.get(org, {}).pop(id(ws), None)
    return ws


def registry_http_refused(request):
    token = bearer(request)
    return not token or token in settings().get("refuseHttp", [])


async def registry_push(request):
    org = request.match_info["org"]
    body = await request.json()
    record("POST", request.path, "Bearer" if bearer(request) else None, body)
    if registry_http_refused(request):
        return reply(403, {"error": "forbidden"})
    rows = apply_push(org, body["batch"], body.get("ops", []))
    head = room(org)["seq"]
    if rows:
        await broadcast(org, {"t": "rows", "seq": head, "rows": rows})
    return reply(200, {"batch": body["batch"], "seq": head})


async def registry_rows(request):
    org = request.match_info["org"]
    record("GET", request.path_qs, "Bearer" if bearer(request) else None, None)
    if registry_http_refused(request):
        return reply(403, {"error": "forbidden"})
    since = int(request.query.get("since", "0"))
    r = room(org)
    full = since == 0 or since > r["seq"]
    rows = [row for row in r["rows"].values() if full or row["seq"] > since]
    return reply(200, {"seq": r["seq"], "full": full, "gcFloor": 0, "rows": rows,
                       "presence": r["presence"]})


async def set_registry_fields():
    """FOLDER/registry-set.json {"kind","id","set"}: writes those fields into that row of every
    registry room holding it, stamped with the current time (newer than the engines' earlier
    writes), as one applied push sent to the room's sockets; the file is removed."""
    path = os.path.join(FOLDER, "registry-set.json")
    if not os.path.exists(path):
        return
    with open(path) as f:
        change = json.load(f)
    os.remove(path)
    hlc = "%013d-000000-fakeedge" % int(time.time() * 1000)
    key = change["kind"] + "/" + change["id"]
    for org in list(ROOMS):
        if key not in room(org)["rows"]:
            continue
        op = {"kind": change["kind"], "id": change["id"], "op": "update", "set": change["set"],
              "hlc": hlc}
        rows = apply_push(org, "fake-edge-" + hlc, [op])
        if rows:
            await broadcast(org, {"t": "rows", "seq": room(org)["seq"], "rows": rows})


async def watch_drop_file():
    path = os.path.join(FOLDER, "drop")
    while True:
        await asyncio.sleep(0.1)
        await set_registry_fields()
        await send_nudge()
        await start_play()
        forget_chats()
        if not os.path.exists(path):
            continue
        os.remove(path)
        for sockets in SOCKETS.values():
            for ws in list(sockets.values()):
                await ws.close()
        for ws in list(HOSTS.values()):
            await ws.close()
        for sockets in CHAT_SOCKETS.values():
            for entry in list(sockets.values()):
                await entry["ws"].close()


# ---- Chat rooms ----

def load_chats():
    try:
        with open(os.path.join(FOLDER, "chat_rooms.json")) as f:
            CHATS.update(json.load(f))
    except (OSError, ValueError):
        pass


def save_chats():
    path = os.path.join(FOLDER, "chat_rooms.json")
    with open(path + ".tmp", "w") as f:
        json.dump(CHATS, f)
    os.replace(path + ".tmp", path)


def chat_room(chat):
    return CHATS.setdefault(chat, {"seq": 0, "rows": [], "batches": {}, "checkpoint": None})


def chat_frame(kind, header, payload=b""):
    head = json.dumps(header, separators=(",", ":")).encode()
    return bytes([kind]) + len(head).to_bytes(4, "little") + head + payload


def parse_chat_frame(data):
    if len(data) < 5:
        return None
    n = int.from_bytes(data[1:5], "little")
    if 5 + n > len(data):
        return None
    try:
        header = json.loads(data[5:5 + n])
    except ValueError:
        return None
    return data[0], header, data[5 + n:]


def chat_state(chat):
    r = chat_room(chat)
    cp = r["checkpoint"]
    rows = [row for row in r["rows"] if not cp or row[0] > cp["seq"]]
    header = {"headSeq": r["seq"], "seqFloor": cp["seq"] if cp else 0,
              "checkpointSeq": cp["seq"] if cp else 0,
              "checkpointSize": len(base64.b64decode(cp["bytes"])) if cp else 0,
              "rowCount": len(rows), "rowBytes": sum(len(base64.b64decode(x[3])) for x in rows)}
    frontier = base64.b64decode(cp["frontier"]) if cp else b""
    return chat_frame(2, header, frontier)


def chat_row_frame(row):
    return chat_frame(4, {"seq": row[0], "device": row[1], "batchId": row[2]},
                      base64.b64decode(row[3]))


async def chat_store(chat, device, batch, payload, skip=None):
    """Stores a pushed batch and broadcasts it; (seq, dup)."""
    r = chat_room(chat)
    if batch in r["batches"]:
        return r["batches"][batch], True
    r["seq"] += 1
    row = [r["seq"], device, batch, base64.b64encode(payload).decode()]
    r["rows"].append(row)
    r["batches"][batch] = r["seq"]
    save_chats()
    for entry in list(CHAT_SOCKETS.get(chat, {}).values()):
        if entry["ws"] is skip or not entry["subscribed"]:
            continue
        if entry["excludeOwn"] and entry["device"] == device:
            continue
        try:
            await entry["ws"].send_bytes(chat_row_frame(row))
        except (ConnectionError, RuntimeError):
            pass
    return r["seq"], False


def chat_refused(token, key):
    return not token or token in settings().get(key, [])


def chat_device_refused(device):
    return device in settings().get("refuseChatDevices", [])


async def chat_socket(request):
    chat = request.match_info["chat"]
    token = request.query.get("token")
    device = request.query.get("device")
    record("GET", request.path, "token" if token else None,
           {"device": device, "hostDevice": request.query.get("hostDevice")})
    if chat_refused(token, "refuseSockets") or chat_device_refused(device):
        return reply(403, {"error": "forbidden"})
    ws = web.WebSocketResponse(heartbeat=None, autoping=True, max_msg_size=0)
    await ws.prepare(request)
    entry = {"ws": ws, "device": device, "subscribed": False, "excludeOwn": False}
    CHAT_SOCKETS.setdefault(chat, {})[id(ws)] = entry
    try:
        async for message in ws:
            if message.type == WSMsgType.TEXT:
                if message.data == "ping":
                    await ws.send_str("pong")
                continue
            if message.type != WSMsgType.BINARY:
                continue
            frame = parse_chat_frame(message.data)
            if frame is None:
                continue
            kind, header, payload = frame
            record("WS", request.path, None, {"kind": kind, "header": header})
            if kind == 1:
                await ws.send_bytes(chat_state(chat))
            elif kind == 3:
                after = int(header.get("after", 0))
                entry["subscribed"] = True
                entry["excludeOwn"] = bool(header.get("excludeOwn"))
                r = chat_room(chat)
                for row in r["rows"]:
                    if row[0] <= after:
                        continue
                    if entry["excludeOwn"] and row[1] == device:
                        continue
                    await ws.send_bytes(chat_row_frame(row))
                await ws.send_bytes(chat_frame(5, {"headSeq": r["seq"]}))
            elif kind == 6:
                batch = header.get("batchId", "")
                if not payload:
                    await ws.send_bytes(chat_frame(11, {"code": "empty", "message": "empty push",
                                                        "batchId": batch}))
                    continue
                seq, dup = await chat_store(chat, device, batch, payload, skip=ws)
                ack = {"batchId": batch, "seq": seq}
                if dup:
                    ack["dup"] = True
                await ws.send_bytes(chat_frame(7, ack))
            elif kind == 9:
                await ws.send_bytes(chat_frame(10, {"headSeq": chat_room(chat)["seq"]}))
    finally:
        CHAT_SOCKETS.get(chat, {}).pop(id(ws), None)
    return ws


async def chat_rows(request):
    chat = request.match_info["chat"]
    record(request.method, request.path_qs, "Bearer" if bearer(request) else None, None)
    if chat_refused(bearer(request), "refuseHttp") or \
            chat_device_refused(request.query.get("device")):
        return reply(403, {"error": "forbidden"})
    if request.method == "POST":
        payload = await request.read()
        batch = request.query.get("batchId", "")
        seq, _ = await chat_store(chat, request.query.get("device"), batch, payload)
        return reply(200, {"batchId": batch, "seq": seq})
    after = int(request.query.get("after", "0"))
    r = chat_room(chat)
    frames = [chat_state(chat)] + [chat_row_frame(row) for row in r["rows"] if row[0] > after]
    frames.append(chat_frame(5, {"headSeq": r["seq"]}))
    body = b"".join(len(f).to_bytes(4, "little") + f for f in frames)
    return web.Response(body=body, status=200)


async def chat_checkpoint(request):
    chat = request.match_info["chat"]
    record(request.method, request.path_qs, "Bearer" if bearer(request) else None,
           {"acceptEncoding": request.headers.get("accept-encoding"),
            "contentType": request.headers.get("content-type"),
            "frontier": request.headers.get("x-chat2-frontier"),
            "range": request.headers.get("range")})
    if chat_refused(bearer(request), "refuseHttp"):
        return reply(403, {"error": "forbidden"})
    r = chat_room(chat)
    if request.method == "POST":
        payload = await request.read()
        r["checkpoint"] = {"seq": int(request.query.get("seqCovered", "0")),
                           "bytes": base64.b64encode(payload).decode(),
                           "frontier": request.headers.get("x-chat2-frontier", "")}
        save_chats()
        return reply(200, {})
    cp = r["checkpoint"]
    if not cp:
        return reply(404, {"error": "no_checkpoint"})
    data = base64.b64decode(cp["bytes"])
    headers = {"x-chat2-checkpoint-seq": str(cp["seq"])}
    status = 200
    wanted = request.headers.get("range", "")
    if wanted.startswith("bytes=") and wanted.endswith("-") and wanted[6:-1].isdigit():
        start = int(wanted[6:-1])
        if start >= len(data):
            return web.Response(status=416, headers=headers)
        headers["content-range"] = "bytes %d-%d/%d" % (start, len(data) - 1, len(data))
        data, status = data[start:], 206
    cut = os.path.join(FOLDER, "break-checkpoint-" + chat)
    if os.path.exists(cut):
        with open(cut) as f:
            keep = int(f.read().strip() or "0")
        os.remove(cut)
        response = web.StreamResponse(status=status, headers=headers)
        response.content_length = len(data)
        await response.prepare(request)
        await response.write(data[:keep])
        request.transport.close()
        return response
    return web.Response(body=data, status=status, headers=headers)



async def chat_tail(request):
    data = await request.read()
    try:
        summary = json.loads(data)
    except ValueError:
        summary = None
    record(request.method, request.path, "Bearer" if bearer(request) else None,
           {"contentType": request.headers.get("content-type"), "summary": summary})
    if chat_refused(bearer(request), "refuseHttp"):
        return reply(403, {"error": "forbidden"})
    return reply(200, {})


async def device_nudge(request):
    body = await request.json()
    record("POST", request.path, "Bearer" if bearer(request) else None, body)
    chat = body.get("chatId") if isinstance(body, dict) else None
    if isinstance(chat, str):
        # The device's host hears of it as of any other nudge (when its room socket is up).
        await to_host(request.match_info["device"],
                      encode_frame({"s": "nudge", "k": "nudge"},
                                   json.dumps({"chatId": chat}).encode()))
    return reply(200, {})


def forget_chats():
    for name in os.listdir(FOLDER):
        if name.startswith("forget-"):
            os.remove(os.path.join(FOLDER, name))
            CHATS.pop(name[len("forget-"):], None)
            save_chats()


# ---- Device rooms ----

def encode_frame(header, payload=b""):
    head = json.dumps(header, separators=(",", ":")).encode()
    n, prefix = len(head), bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        prefix.append(byte | (0x80 if n else 0))
        if not n:
            break
    return bytes(prefix) + head + payload


def decode_frame(data):
    n = shift = used = 0
    while True:
        byte = data[used]
        n |= (byte & 0x7F) << shift
        shift += 7
        used += 1
        if not byte & 0x80:
            break
    return json.loads(data[used:used + n]), data[used + n:]


class PlayedClient:
    """A client connection the test plays through POST /test/device/<id>/call."""

    def __init__(self):
        self.frames = asyncio.Queue()
        self.closed = False

    async def send_bytes(self, data):
        await self.frames.put(data)

    async def close(self):
        self.closed = True


def relay_frame(key, conn, code):
    return encode_frame({"s": " relay", "k": " relay", key: conn},
                        json.dumps({"error": code}).encode())


async def to_host(device, data):
    host = HOSTS.get(device)
    if host is None or host.closed:
        return False
    try:
        await host.send_bytes(data)
        return True
    except (ConnectionError, RuntimeError):
        return False


async def from_client(device, conn, data):
    try:
        header, payload = decode_frame(data)
    except (ValueError, IndexError):
        return
    record("WS", "/device/%s/ws" % device, None,
           {"role": "client", "header": header, "payload": payload.decode("latin-1")})
    header["from"] = conn
    await to_host(device, encode_frame(header, payload))


async def client_gone(device, conn):
    CLIENTS.get(device, {}).pop(conn, None)
    await to_host(device, relay_frame("from", conn, "client_gone"))


async def device_socket(request):
    device = request.match_info["device"]
    token = request.query.get("token")
    role = request.query.get("role")
    conn = request.query.get("connId")
    conf = settings()
    record("GET", request.path, "token" if token else None,
           {"role": role, "connId": conn, "nudgeAck": request.query.get("nudgeAck"),
            "keys": list(request.query.keys())})
    if not token or token in conf.get("refuseSockets", []):
        return reply(403, {"error": "forbidden"})
    if role == "client" and (not conn or HOSTS.get(device) is None):
        return reply(503, {"error": "host_offline"})
    if role not in ("host", "client"):
        return reply(400, {"error": "bad_role"})
    ws = web.WebSocketResponse(heartbeat=None, autoping=True, max_msg_size=0)
    await ws.prepare(request)
    if role == "host":
        old = HOSTS.get(device)
        HOSTS[device] = ws
        if old is not None:
            await old.close()
    else:
        CLIENTS.setdefault(device, {})[conn] = ws
    try:
        async for message in ws:
            if message.type == WSMsgType.TEXT:
                if message.data == "ping":
                    await ws.send_str("pong")
                continue
            if message.type != WSMsgType.BINARY:
                continue
            if role == "client":
                await from_client(device, conn, message.data)
                continue
            try:
                header, payload = decode_frame(message.data)
            except (ValueError, IndexError):
                continue
            record("WS", request.path, None,
                   {"role": "host", "header": header, "payload": payload.decode("latin-1")})
            target = CLIENTS.get(device, {}).get(header.get("to"))
            if target is not None:
                try:
                    await target.send_bytes(message.data)
                except (ConnectionError, RuntimeError):
                    pass
    finally:
        if role == "host":
            if HOSTS.get(device) is ws:
                del HOSTS[device]
                for cid, client in list(CLIENTS.get(device, {}).items()):
                    try:
                        await client.send_bytes(relay_frame("to", cid, "host_gone"))
                        await client.close()
                    except (ConnectionError, RuntimeError):
                        pass
                CLIENTS.pop(device, None)
        else:
            await client_gone(device, conn)
    return ws


async def device_status(request):
    device = request.match_info["device"]
    record("GET", request.path, "Bearer" if bearer(request) else None, None)
    return reply(200, {"hostConnected": device in HOSTS})


async def play_client(play):
    """Plays one client of a device's room; the outcome is written to FOLDER/played.json."""
    device = play["device"]
    out = {"connId": None, "frames": []}
    if device in HOSTS:
        STATE["serial"] += 1
        conn = "played-%d" % STATE["serial"]
        out["connId"] = conn
        client = PlayedClient()
        CLIENTS.setdefault(device, {})[conn] = client
        try:
            for frame in play.get("frames", []):
                if "raw" in frame:
                    await to_host(device, frame["raw"].encode("latin-1"))
                    continue
                payload = frame.get("payload", "").encode("latin-1")
                await from_client(device, conn,
                                  encode_frame({"s": frame["k"], "k": frame["k"]}, payload))
            for _ in range(int(play.get("replies", 0))):
                try:
                    data = await asyncio.wait_for(client.frames.get(), 20)
                except asyncio.TimeoutError:
                    break
                header, payload = decode_frame(data)
                out["frames"].append({"header": header, "payload": payload.decode("latin-1")})
        finally:
            if CLIENTS.get(device, {}).get(conn) is client:
                await client_gone(device, conn)
    path = os.path.join(FOLDER, "played.json")
    with open(path + ".tmp", "w") as f:
        json.dump(out, f)
    os.replace(path + ".tmp", path)


async def send_nudge():
    path = os.path.join(FOLDER, "nudge.json")
    if not os.path.exists(path):
        return
    with open(path) as f:
        nudge = json.load(f)
    os.remove(path)
    payload = {"chatId": nudge["chatId"]}
    if nudge.get("token") is not None:
        payload["token"] = nudge["token"]
    await to_host(nudge["device"], encode_frame({"s": "nudge", "k": "nudge"},
                                                json.dumps(payload).encode()))


async def start_play():
    path = os.path.join(FOLDER, "play.json")
    if not os.path.exists(path):
        return
    with open(path) as f:
        play = json.load(f)
    os.remove(path)
    TASKS.add(asyncio.ensure_future(play_client(play)))


# ---- Tool sidecars ----

async def blob(request):
    key = request.match_info["chat"] + "/" + request.match_info["name"]
    conf = settings()
    data = await request.read() if request.method == "PUT" else b""
    body = None
    if request.method == "PUT":
        body = {"contentType": request.headers.get("content-type"),
                "text": data.decode("utf-8", "replace")}
    record(request.method, request.raw_path, request.headers.get("authorization"), body)
    if chat_refused(bearer(request), "refuseHttp"):
        return reply(401, {"error": "unauthorized"})
    if request.method == "PUT":
        if "blobPutStatus" in conf:
            return reply(int(conf["blobPutStatus"]), {"error": "configured"})
        BLOBS[key] = (request.headers.get("content-type") or "application/octet-stream", data)
        return reply(200, {})
    kept = BLOBS.get(key)
    if kept is None and key in conf.get("blobs", {}):
        kept = ("text/plain; charset=utf-8", conf["blobs"][key].encode())
    if kept is None:
        return reply(404, {"error": "not_found"})
    return web.Response(body=kept[1], status=200, headers={"content-type": kept[0]})


# ---- Account routes ----

async def account(request):
    raw = await request.read()
    try:
        body = json.loads(raw) if raw else None
    except ValueError:
        body = None
    conf = settings()
    record(request.method, request.path_qs, request.headers.get("authorization"), body)
    path = request.path_qs
    if path == "/auth/exchange" and request.method == "POST":
        entry = conf.get("codes", {}).get((body or {}).get("code"))
        if entry is None:
            return reply(400, {"error": "invalid_grant"})
        user, org = entry["user"], entry.get("org")
        wire = {"id": user["id"], "email": user["email"]}
        for key in ("firstName", "lastName"):
            if key in user:
                wire[key] = user[key]
        plain = {"id": user["id"], "email": user["email"]}
        return reply(200, {"user": wire, "accessToken": new_access_token(plain, org, conf),
                           "refreshToken": new_refresh_token(plain, org)})
    if path == "/auth/refresh" and request.method == "POST":
        delay = float(conf.get("refreshDelay", 0))
        if delay:
            await asyncio.sleep(delay)
        if "refreshStatus" in conf:
            return reply(int(conf["refreshStatus"]), {"error": "configured"})
        sent = (body or {}).get("refreshToken")
        session = STATE["refresh"].pop(sent, None)
        if session is None:
            return reply(401, {"error": "invalid_grant"})
        org = session["org"]
        wanted = (body or {}).get("organizationId")
        if wanted is not None and wanted in conf.get("members", []):
            org = wanted
        return reply(200, {"accessToken": new_access_token(session["user"], org, conf),
                           "refreshToken": new_refresh_token(session["user"], org)})
    if path == "/runner/token" and request.method == "POST":
        STATE["runnerTokens"] = STATE.get("runnerTokens", 0) + 1
        if conf.get("runnerStaleOnce") and STATE["runnerTokens"] == 1:
            return reply(401, {"error": "stale", "message": "timestamp too old"})
        if "runnerStatus" in conf:
            return reply(int(conf["runnerStatus"]), {"error": "revoked"})
        runner = {"id": (body or {}).get("userId"), "email": ""}
        return reply(200, {"accessToken": new_access_token(runner, (body or {}).get("orgId"),
                                                           conf),
                           "expiresAt": None})
    if path.startswith("/vault/") and path.endswith("/grant") and request.method == "POST":
        if STATE["access"].get(bearer(request) or "") is None:
            return reply(401, {"error": "unauthorized"})
        provider = (body or {}).get("provider")
        STATE.setdefault("grantAsks", {})
        STATE["grantAsks"][provider] = STATE["grantAsks"].get(provider, 0) + 1
        if provider in conf.get("staleOnce", []) and STATE["grantAsks"][provider] == 1:
            return reply(409, {"error": "stale"})
        grant = conf.get("grants", {}).get(provider)
        if grant is None:
            return reply(404, {"error": "not_connected", "message": "not connected"})
        return reply(int(grant.get("status", 200)), grant.get("body", {}))
    if path == "/auth/orgs":
        if STATE["access"].get(bearer(request) or "") is None:
            return reply(401, {"error": "unauthorized"})
        if request.method == "POST":
            return reply(200, {"organizationId": conf.get("createdOrg", "org-new")})
        return reply(int(conf.get("orgsStatus", 200)), {"orgs": conf.get("orgs", [])})
    if path == "/health":
        return reply(200, {})
    route = conf.get("routes", {}).get(request.method + " " + path.split("?")[0])
    if route is not None:
        if not route.get("open") and STATE["access"].get(bearer(request) or "") is None:
            return reply(401, {"error": "unauthorized"})
        if "raw" in route:
            return web.Response(body=route["raw"].encode(), status=int(route.get("status", 200)))
        return reply(int(route.get("status", 200)), route.get("body", {}))
    return reply(404, {"error": "not_found"})


async def main():
    pem, key = make_certificates()
    load_rooms()
    load_chats()
    app = web.Application(client_max_size=64 * 1024 * 1024)
    app.router.add_get("/registry/{org}/ws", registry_socket)
    app.router.add_post("/registry/{org}/push", registry_push)
    app.router.add_get("/registry/{org}/rows", registry_rows)
    app.router.add_get("/device/{device}/ws", device_socket)
    app.router.add_get("/device/{device}/status", device_status)
    app.router.add_post("/device/{device}/nudge", device_nudge)
    app.router.add_get("/chat2/{chat}/ws", chat_socket)
    app.router.add_route("*", "/chat2/{chat}/rows", chat_rows)
    app.router.add_route("*", "/chat2/{chat}/checkpoint", chat_checkpoint)
    app.router.add_put("/chat2/{chat}/tail", chat_tail)
    app.router.add_put("/blob/{chat}/{name}", blob)
    app.router.add_get("/blob/{chat}/{name}", blob)
    app.router.add_route("*", "/{tail:.*}", account)
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(pem, key)
    site = web.TCPSite(runner, "127.0.0.1", PORT, ssl_context=context, reuse_address=True)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    print("PORT %d" % port, flush=True)
    await watch_drop_file()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
