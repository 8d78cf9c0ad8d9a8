#!/usr/bin/env python3
# A scripted stand-in for `codex app-server`: JSON-RPC 2.0 over stdio, one compact JSON text per
# line, replies without a "jsonrpc" key, for the cases a fake model cannot provoke.
#
# Usage: fake_app_server.py app-server, with FAKE_APP_SERVER_DIR naming a folder that holds
#   options.json  {"die_before_initialize": N, "review_root_on": "started"|"completed",
#                  "review_exit_first": true,
#                  "slow_compact": true (a compaction that starts late and runs until interrupted),
#                  "terminals": the "data" of every background-terminal listing, or "fail"}
#   threads.json  the saved threads, {id: {"archived": bool, "turns": [...]}}, kept across launches
# and receives
#   received.jsonl  every message read, one per line
#   launches        how many times the program was started
#   pid             the process id of the latest start
#
# The turn a "turn/start" runs is picked by a word in its text:
#   ask-plan     a plan-mode question (item/tool/requestUserInput), the answers echoed back
#   elicit-form  an MCP elicitation form (mcpServer/elicitation/request), the content echoed
#   elicit-confirm  an MCP elicitation without fields (a confirmation), the result echoed
#   spawn-agent  a sub-agent: a spawnAgent call whose child thread streams its own message
#   change-file  a file change (item/started with the path, then an approval without changes);
#                an accepted change writes the file
#   hold-question      a question left open until the turn is interrupted
#   resolved-question  a question the server resolves itself ("serverRequest/resolved")
#   slow         one delta, then waits for "turn/interrupt" or "turn/steer"
#   run-commands two commands started and left running, then waits for "turn/interrupt"
#   usage-twice  two token-usage notifications, each with its own "last" counts
#   anything else  "echo: TEXT" streamed in two deltas
# "thread/compact/start" answers {} and runs a compaction turn; "review/start" runs an inline
# review whose turns are linked by "rootTurnId". Unknown methods get -32600.
#
# With "realtime": true in options.json the server plays a ChatGPT login with realtime voice:
# the thread's provider is "openai", "account/read" answers type "chatgpt", listVoices offers
# options "voices" (default ["alloy", "cedar"]); "thread/realtime/start" is answered, then
# "thread/realtime/started" (version "v3", or options "realtime_version") and
# "thread/realtime/sdp" ("answer-for:" and the offer's length) follow. A file "cue" in the folder
# holding one word is acted on once and removed: "speak" sends transcript deltas, a user and an
# assistant item/completed segment (the user one twice) and an itemAdded speech_started;
# "account" sends account/updated; "close" sends thread/realtime/closed. "thread/realtime/stop"
# is answered and confirmed with thread/realtime/closed reason "requested", or, with options
# "realtime_stop_exits", the server exits on it without a word.
import json, os, sys, threading, time, uuid

DIR = os.environ.get("FAKE_APP_SERVER_DIR", ".")
OUT = threading.Lock()
PENDING = {}   # server request id -> [event, reply]
STEERS = {}    # turn id -> list of steer params (appended by the reader)
INTERRUPTS = set()
WAKE = threading.Condition()
NEXT_ID = [1000]


def path(name):
    return os.path.join(DIR, name)


def load(name, default):
    try:
        with open(path(name)) as f:
            return json.load(f)
    except Exception:
        return default


def save_threads(threads):
    tmp = path("threads.json.tmp")
    with open(tmp, "w") as f:
        json.dump(threads, f)
    os.replace(tmp, path("threads.json"))


def send(message):
    with OUT:
        sys.stdout.write(json.dumps(message, separators=(",", ":")) + "\n")
        sys.stdout.flush()


def notify(method, params):
    send({"method": method, "params": params})


def ask(method, params):
    """Sends a server request and waits for its reply (None when the session ended)."""
    with WAKE:
        NEXT_ID[0] += 1
        rid = NEXT_ID[0]
        PENDING[rid] = None
    send({"id": rid, "method": method, "params": params})
    with WAKE:
        while PENDING.get(rid) is None:
            if not WAKE.wait(30):
                return None
        return PENDING.pop(rid)


def wait_for(predicate, limit=30):
    with WAKE:
        end = time.time() + limit
        while not predicate():
            left = end - time.time()
            if left <= 0:
                return False
            WAKE.wait(left)
        return True


def usage(thread, turn, last=(7, 3), total=(7, 3)):
    notify("thread/tokenUsage/updated", {
        "threadId": thread, "turnId": turn,
        "tokenUsage": {"last": {"inputTokens": last[0], "outputTokens": last[1],
                                "totalTokens": sum(last)},
                       "total": {"inputTokens": total[0], "outputTokens": total[1],
                                 "totalTokens": sum(total)},
                       "modelContextWindow": 1000}})


def message(thread, turn, text, deltas=None):
    item = "msg-" + uuid.uuid4().hex[:8]
    notify("item/started", {"threadId": thread, "turnId": turn,
                            "item": {"type": "agentMessage", "id": item, "text": ""}})
    for piece in (deltas if deltas is not None else [text]):
        notify("item/agentMessage/delta", {"threadId": thread, "turnId": turn, "itemId": item,
                                           "delta": piece})
    notify("item/completed", {"threadId": thread, "turnId": turn,
                              "item": {"type": "agentMessage", "id": item, "text": text}})


def completed(thread, turn, status="completed", extra=None):
    body = {"id": turn, "status": status, "items": []}
    body.update(extra or {})
    notify("turn/completed", {"threadId": thread, "turn": body})


def record_turn(thread, text):
    threads = load("threads.json", {})
    threads.setdefault(thread, {"archived": False, "turns": []})
    threads[thread]["turns"].append(
        {"id": "saved-" + uuid.uuid4().hex[:6], "status": "completed",
         "items": [{"type": "userMessage", "id": uuid.uuid4().hex[:6],
                    "content": [{"type": "text", "text": text}]}]})
    save_threads(threads)


def run_turn(thread, turn, text, cwd):
    notify("turn/started", {"threadId": thread, "turn": {"id": turn, "status": "inProgress",
                                                         "items": []}})
    status = "completed"
    if "ask-plan" in text:
        reply = ask("item/tool/requestUserInput", {
            "threadId": thread, "turnId": turn, "itemId": "ask-1",
            "questions": [{"id": "scope", "header": "Scope", "question": "How much to change?",
                           "isOther": False, "isSecret": False,
                           "options": [{"label": "Small", "description": "one file"},
                                       {"label": "Large", "description": "the module"}]}]})
        answers = (reply or {}).get("result", {}).get("answers", {})
        message(thread, turn, "answered " + json.dumps(answers, sort_keys=True))
    elif "ask-permissions" in text:
        params = {"threadId": thread, "turnId": turn, "itemId": "perm-1", "reason": "fetch"}
        if "ask-permissions-none" not in text:
            params["permissions"] = {
                "network": {"enabled": True},
                "fileSystem": {"write": ["/w", 7],
                               "entries": [{"access": "deny", "path": {"path": "/secret"}}]},
                "macos": {"accessibility": True}}
        reply = ask("item/permissions/requestApproval", params)
        result = (reply or {}).get("result", {})
        message(thread, turn, "grant " + json.dumps(result, sort_keys=True))
    elif "hold-question" in text or "resolved-question" in text:
        with WAKE:
            NEXT_ID[0] += 1
            rid = NEXT_ID[0]
        send({"id": rid, "method": "item/tool/requestUserInput", "params": {
            "threadId": thread, "turnId": turn, "itemId": "ask-2",
            "questions": [{"id": "pick", "header": "Pick", "question": "Which one?",
                           "options": [{"label": "A"}, {"label": "B"}]}]}})
        if "resolved-question" in text:
            notify("serverRequest/resolved", {"threadId": thread, "requestId": rid})
            message(thread, turn, "resolved itself")
        else:
            message_id = "hold-msg"
            notify("item/agentMessage/delta", {"threadId": thread, "turnId": turn,
                                               "itemId": message_id, "delta": "asking"})
            wait_for(lambda: turn in INTERRUPTS)
            status = "interrupted"
    elif "elicit-form" in text:
        reply = ask("mcpServer/elicitation/request", {
            "threadId": thread, "turnId": turn, "serverName": "tickets", "mode": "form",
            "message": "Describe the ticket",
            "requestedSchema": {"type": "object",
                                "properties": {"title": {"type": "string", "title": "Title"},
                                               "urgent": {"type": "boolean", "title": "Urgent"}},
                                "required": ["title"]}})
        result = (reply or {}).get("result", {})
        message(thread, turn, "form " + json.dumps(result, sort_keys=True))
    elif "elicit-confirm" in text:
        reply = ask("mcpServer/elicitation/request", {
            "threadId": thread, "turnId": turn, "serverName": "tickets", "mode": "form",
            "message": "Close the ticket?", "requestedSchema": {"type": "object"}})
        result = (reply or {}).get("result", {})
        message(thread, turn, "form " + json.dumps(result, sort_keys=True))
    elif "flood-requests" in text:
        # 32 questions left open, then a 33rd, then a method the client does not know under a
        # string id: the last two are answered at once.
        for _ in range(32):
            with WAKE:
                NEXT_ID[0] += 1
                rid = NEXT_ID[0]
            send({"id": rid, "method": "item/tool/requestUserInput", "params": {
                "threadId": thread, "turnId": turn, "itemId": "flood",
                "questions": [{"id": "q", "header": "Q", "question": "Open?"}]}})
        extra = ask("item/tool/requestUserInput", {
            "threadId": thread, "turnId": turn, "itemId": "flood-33",
            "questions": [{"id": "q", "header": "Q", "question": "One more?"}]}) or {}
        with WAKE:
            PENDING["x-7"] = None
        send({"id": "x-7", "method": "item/tool/requestuserinput", "params": {}})
        with WAKE:
            while PENDING.get("x-7") is None:
                if not WAKE.wait(30):
                    break
            odd = PENDING.pop("x-7", None) or {}
        message(thread, turn, "flood " + json.dumps(extra.get("error"), sort_keys=True) +
                " odd " + json.dumps(odd.get("id")) + " " +
                json.dumps(odd.get("error"), sort_keys=True))
    elif "spawn-agent" in text:
        child = "child-" + uuid.uuid4().hex[:8]
        call = {"type": "collabAgentToolCall", "id": "agent-call", "tool": "spawnAgent",
                "status": "inProgress", "senderThreadId": thread, "receiverThreadIds": [child],
                "prompt": "look around", "agentsStates": {}}
        notify("item/started", {"threadId": thread, "turnId": turn, "item": call})
        notify("thread/started", {"thread": {"id": child, "turns": []}})
        notify("turn/started", {"threadId": child, "turn": {"id": "child-turn", "items": [],
                                                            "status": "inProgress"}})
        message(child, "child-turn", "child found two files", ["child found ", "two files"])
        completed(child, "child-turn")
        notify("item/completed", {"threadId": thread, "turnId": turn,
                                  "item": dict(call, status="completed")})
        message(thread, turn, "parent done")
    elif "change-file" in text:
        target = os.path.join(cwd, "created.txt")
        change = {"type": "fileChange", "id": "change-1", "status": "inProgress",
                  "changes": [{"path": target, "kind": {"type": "add"}, "diff": "+made\n"}]}
        notify("item/started", {"threadId": thread, "turnId": turn, "item": change})
        reply = ask("item/fileChange/requestApproval", {"threadId": thread, "turnId": turn,
                                                        "itemId": "change-1", "reason": None})
        decision = (reply or {}).get("result", {}).get("decision")
        done = "completed" if decision == "accept" else "declined"
        if done == "completed":
            with open(target, "w") as f:
                f.write("made\n")
        notify("item/completed", {"threadId": thread, "turnId": turn,
                                  "item": dict(change, status=done)})
        message(thread, turn, "change " + done)
    elif "run-commands" in text:
        # Two commands left running: one under this program's own pid, one under a pid no
        # process has; the turn then waits for "turn/interrupt".
        for cid, pid in (("cmd-live", str(os.getpid())), ("cmd-gone", "2147483647")):
            notify("item/started", {"threadId": thread, "turnId": turn,
                                    "item": {"type": "commandExecution", "id": cid,
                                             "command": "sleep 100", "processId": pid,
                                             "status": "inProgress"}})
        notify("item/agentMessage/delta", {"threadId": thread, "turnId": turn,
                                           "itemId": "cmd-msg", "delta": "running"})
        wait_for(lambda: turn in INTERRUPTS)
        status = "interrupted"
    elif "slow" in text:
        message_id = "slow-msg"
        notify("item/started", {"threadId": thread, "turnId": turn,
                                "item": {"type": "agentMessage", "id": message_id, "text": ""}})
        notify("item/agentMessage/delta", {"threadId": thread, "turnId": turn,
                                           "itemId": message_id, "delta": "working"})
        wait_for(lambda: turn in INTERRUPTS or STEERS.get(turn))
        if turn in INTERRUPTS:
            status = "interrupted"
        else:
            steer = STEERS[turn].pop(0)
            said = steer["input"][0]["text"]
            notify("item/completed", {"threadId": thread, "turnId": turn,
                                      "item": {"type": "userMessage", "id": "steer-item",
                                               "clientId": steer.get("clientUserMessageId"),
                                               "content": [{"type": "text", "text": said}]}})
            message(thread, turn, "steered by " + said)
    elif "usage-twice" in text:
        # Two model requests: the second one's counts are the turn's.
        usage(thread, turn, (40, 9), (40, 9))
        message(thread, turn, "echo: " + text, ["echo: ", text])
        usage(thread, turn, (52, 6), (92, 15))
    else:
        message(thread, turn, "echo: " + text, ["echo: ", text])
    if "usage-twice" not in text:
        usage(thread, turn)
    if status == "completed":
        record_turn(thread, text)
    completed(thread, turn, status)


def compact(thread, slow):
    turn = "compact-" + uuid.uuid4().hex[:8]
    if slow:
        # The turn starts a little later, and then runs until it is interrupted.
        time.sleep(0.3)
    notify("turn/started", {"threadId": thread, "turn": {"id": turn, "status": "inProgress",
                                                         "items": []}})
    item = {"type": "contextCompaction", "id": "compaction-1"}
    notify("item/started", {"threadId": thread, "turnId": turn, "item": item})
    if slow and wait_for(lambda: turn in INTERRUPTS):
        completed(thread, turn, "interrupted")
        return
    notify("item/completed", {"threadId": thread, "turnId": turn, "item": item})
    completed(thread, turn)


def review(thread, root, root_on):
    inner = "review-" + uuid.uuid4().hex[:8]
    started = {"id": inner, "status": "inProgress", "items": []}
    if root_on == "started":
        started["rootTurnId"] = root
    else:
        started["id"] = root
    notify("turn/started", {"threadId": thread, "turn": started})
    text = "Review: no issues found."
    notify("item/completed", {"threadId": thread, "turnId": inner,
                              "item": {"type": "enteredReviewMode", "id": "enter-1",
                                       "review": "current changes"}})
    exited = {"threadId": thread, "turnId": inner,
              "item": {"type": "exitedReviewMode", "id": "exit-1", "review": text}}
    if load("options.json", {}).get("review_exit_first"):
        # The review's end comes first, then its text as an agent message that streams nothing.
        notify("item/completed", exited)
        message(thread, inner, text, deltas=[])
    else:
        message(thread, inner, text)
        notify("item/completed", exited)
    completed(thread, inner, extra={"rootTurnId": root})


def thread_body(tid, entry, cwd):
    provider = "openai" if load("options.json", {}).get("realtime") else "fake"
    return {"thread": {"id": tid, "turns": entry.get("turns", []), "preview": ""},
            "cwd": cwd, "model": "fake-model", "modelProvider": provider}


REALTIME = {"thread": None, "session": None}


def realtime_cues(stop):
    cue = path("cue")
    while not stop.is_set():
        time.sleep(0.05)
        try:
            with open(cue) as f:
                word = f.read().strip()
            os.remove(cue)
        except FileNotFoundError:
            continue
        thread, session = REALTIME["thread"], REALTIME["session"]
        if word == "account":
            notify("account/updated", {"authMode": "apikey"})
        elif word == "close" and thread:
            notify("thread/realtime/closed", {"threadId": thread, "reason": "error"})
        elif word == "speak" and thread:
            for piece in ("hel", "lo"):
                notify("thread/realtime/item/transcript/delta",
                       {"threadId": thread, "itemId": "u1", "delta": piece})
            segment = {"type": "transcriptSegment", "id": "u1", "role": "user", "text": "hello",
                       "realtimeSessionId": session}
            for _ in range(2):
                notify("thread/realtime/item/completed", {"threadId": thread, "item": segment})
            notify("thread/realtime/item/completed", {"threadId": thread, "item": {
                "type": "transcriptSegment", "id": "a1", "role": "assistant",
                "text": "hi, what shall we build?", "realtimeSessionId": session}})
            notify("thread/realtime/itemAdded",
                   {"threadId": thread, "item": {"type": "input_audio_buffer.speech_started"}})


def error(mid, text, code=-32600):
    send({"id": mid, "error": {"code": code, "message": text}})


def main():
    options = load("options.json", {})
    launches = 0
    try:
        with open(path("launches")) as f:
            launches = int(f.read() or 0)
    except Exception:
        pass
    launches += 1
    with open(path("launches"), "w") as f:
        f.write(str(launches))
    with open(path("pid"), "w") as f:
        f.write(str(os.getpid()))
    received = open(path("received.jsonl"), "a")
    cwd = os.getcwd()
    thread = None
    workers = []
    realtime = options.get("realtime", False)
    stop_cues = threading.Event()
    if realtime:
        threading.Thread(target=realtime_cues, args=(stop_cues,), daemon=True).start()
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        msg = json.loads(line)
        received.write(json.dumps(msg) + "\n")
        received.flush()
        method = msg.get("method")
        mid = msg.get("id")
        params = msg.get("params") or {}
        if method is None:
            with WAKE:
                if mid in PENDING:
                    PENDING[mid] = msg
                WAKE.notify_all()
            continue
        if method == "initialize":
            if launches <= options.get("die_before_initialize", 0):
                sys.stderr.write("fake app-server: crashed during start-up\n")
                sys.stderr.flush()
                os._exit(3)
            send({"id": mid, "result": {"userAgent": "fake-app-server/0.177.3"}})
        elif method in ("initialized",):
            pass
        elif method == "config/read":
            send({"id": mid, "result": {"config": {"mcp_servers": {}}}})
        elif method == "account/read":
            account = {"type": "chatgpt", "email": "user@example.com"} if realtime else None
            send({"id": mid, "result": {"account": account}})
        elif method == "thread/realtime/listVoices" and realtime:
            send({"id": mid, "result": {"voices": {"v1": options.get("voices", ["alloy", "cedar"])}}})
        elif method == "thread/realtime/start" and realtime:
            REALTIME["thread"] = params.get("threadId")
            REALTIME["session"] = params.get("realtimeSessionId")
            offer = (params.get("transport") or {}).get("sdp", "")
            send({"id": mid, "result": {}})
            notify("thread/realtime/started", {"threadId": REALTIME["thread"],
                                               "version": options.get("realtime_version", "v3"),
                                               "realtimeSessionId": REALTIME["session"]})
            notify("thread/realtime/sdp", {"threadId": REALTIME["thread"],
                                           "sdp": "answer-for:" + str(len(offer))})
        elif method == "thread/realtime/stop" and realtime:
            if options.get("realtime_stop_exits"):
                os._exit(0)
            send({"id": mid, "result": {}})
            notify("thread/realtime/closed", {"threadId": params.get("threadId"),
                                              "reason": "requested"})
        elif method == "thread/start":
            thread = "thread-" + uuid.uuid4().hex[:12]
            threads = load("threads.json", {})
            threads[thread] = {"archived": False, "turns": []}
            save_threads(threads)
            send({"id": mid, "result": thread_body(thread, threads[thread], cwd)})
            notify("thread/started", {"thread": {"id": thread, "turns": []}})
        elif method == "thread/resume":
            tid = params.get("threadId")
            threads = load("threads.json", {})
            if tid not in threads:
                error(mid, "no rollout found for thread id " + str(tid))
            elif threads[tid].get("archived"):
                error(mid, "thread " + tid + " is archived")
            else:
                thread = tid
                send({"id": mid, "result": thread_body(tid, threads[tid], cwd)})
        elif method == "thread/unarchive":
            tid = params.get("threadId")
            threads = load("threads.json", {})
            if tid in threads:
                threads[tid]["archived"] = False
                save_threads(threads)
                send({"id": mid, "result": {"thread": {"id": tid}}})
            else:
                error(mid, "no rollout found for thread id " + str(tid))
        elif method == "turn/start":
            turn = "turn-" + uuid.uuid4().hex[:8]
            text = "".join(i.get("text", "") for i in params.get("input", []))
            send({"id": mid, "result": {"turn": {"id": turn, "status": "inProgress", "items": []}}})
            worker = threading.Thread(target=run_turn, args=(thread, turn, text, cwd), daemon=True)
            worker.start()
            workers.append(worker)
        elif method == "turn/steer":
            turn = params.get("expectedTurnId")
            with WAKE:
                STEERS.setdefault(turn, []).append(params)
                WAKE.notify_all()
            send({"id": mid, "result": {"turnId": turn}})
        elif method == "turn/interrupt":
            with WAKE:
                INTERRUPTS.add(params.get("turnId"))
                WAKE.notify_all()
            send({"id": mid, "result": {}})
        elif method == "thread/compact/start":
            send({"id": mid, "result": {}})
            worker = threading.Thread(target=compact, args=(thread, options.get("slow_compact", False)), daemon=True)
            worker.start()
            workers.append(worker)
        elif method == "review/start":
            root = "turn-" + uuid.uuid4().hex[:8]
            send({"id": mid, "result": {"turn": {"id": root, "status": "inProgress", "items": []},
                                        "reviewThreadId": thread}})
            worker = threading.Thread(
                target=review, args=(thread, root, options.get("review_root_on", "started")),
                daemon=True)
            worker.start()
            workers.append(worker)
        elif method == "thread/backgroundTerminals/list":
            terminals = options.get("terminals", [])
            if terminals == "fail":
                error(mid, "terminals unavailable")
            else:
                send({"id": mid, "result": {"data": terminals, "nextCursor": None}})
        else:
            error(mid, "unknown method " + str(method))
    stop_cues.set()
    for worker in workers:
        worker.join(5)


if __name__ == "__main__":
    main()
