#!/usr/bin/env python3
"""A scripted ACP agent for sign-in tests (JSON-RPC 2.0, one object per line on stdio).

It answers `initialize` with the sign-in methods of SIGN_IN_METHODS (comma-separated,
default "oauth-personal") and plays its browser sign-in on `authenticate`:
  SIGN_IN_LOG=path        every message received, and the environment it runs in, one JSON
                          line each
  SIGN_IN_LINKS=a;b       links printed, in order and half a second apart, as the sign-in
                          sentence: "out:URL" on stdout, "err:URL" on stderr
  SIGN_IN_LINK_SEEN=p     a link after the first waits for the file p (written once the
                          engine has taken the first) instead of half a second
  SIGN_IN_BROWSER_URL=u   runs "$BROWSER u" (as a CLI hands its link to a browser)
  SIGN_IN_ASK=1           asks a permission first and logs the answer
  SIGN_IN_GO=p            waits until the file p exists before it saves and answers
  SIGN_IN_WRITE_FILE=p    writes SIGN_IN_WRITE_TEXT to p (the login it saves) before answering;
                          "$NAME" in p is the agent's variable
  SIGN_IN_AUTH=ok|fail|hang  authenticate succeeds (default), fails, or is never answered
  SIGN_IN_CHILD_PID=p     leaves a sleeping child in its group and writes its pid to p
  SIGN_IN_IGNORE_TERM=1   ignores SIGTERM
"""
import json
import os
import signal
import subprocess
import sys
import threading
import time

LOG = os.environ.get('SIGN_IN_LOG')
LOCK = threading.Lock()
ANSWERS = {}


def log(obj):
    if LOG:
        with open(LOG, 'a') as f:
            f.write(json.dumps(obj) + '\n')


def send(obj):
    with LOCK:
        sys.stdout.write(json.dumps(obj) + '\n')
        sys.stdout.flush()


def say_link(where, url):
    line = 'Open the following link to authenticate the ACP server: ' + url + '\n'
    stream = sys.stdout if where == 'out' else sys.stderr
    with LOCK:
        stream.write(line)
        stream.flush()


def authenticate(mid):
    for n, item in enumerate(filter(None, os.environ.get('SIGN_IN_LINKS', '').split(';'))):
        if n:
            # The engine has read the earlier link by then: it says so through a file where the
            # test names one, else half a second is taken for it.
            seen = os.environ.get('SIGN_IN_LINK_SEEN')
            if seen:
                for _ in range(2000):
                    if os.path.exists(seen):
                        break
                    time.sleep(0.01)
            else:
                time.sleep(0.5)
        where, _, url = item.partition(':')
        say_link(where, url)
    browser_url = os.environ.get('SIGN_IN_BROWSER_URL')
    if browser_url and os.environ.get('BROWSER'):
        subprocess.run([os.environ['BROWSER'], browser_url], check=False)
    if os.environ.get('SIGN_IN_ASK') == '1':
        # One permission request without a session, then one naming a session.
        for rid, extra in ((9001, {}), (9002, {'sessionId': 'sign-in'})):
            event = threading.Event()
            ANSWERS[rid] = event
            params = dict(extra)
            params.update({'toolCall': {'toolCallId': 't1'},
                           'options': [{'optionId': 'once', 'kind': 'allow_once', 'name': 'Once'},
                                       {'optionId': 'always', 'kind': 'allow_always',
                                        'name': 'Always'}]})
            send({'jsonrpc': '2.0', 'id': rid, 'method': 'session/request_permission',
                  'params': params})
            event.wait(30)
    go = os.environ.get('SIGN_IN_GO')
    while go and not os.path.exists(go):
        time.sleep(0.05)
    path = os.environ.get('SIGN_IN_WRITE_FILE')
    if path:
        path = os.path.expandvars(path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'w') as f:
            f.write(os.environ.get('SIGN_IN_WRITE_TEXT', '{}'))
    mode = os.environ.get('SIGN_IN_AUTH', 'ok')
    if mode == 'ok':
        send({'jsonrpc': '2.0', 'id': mid, 'result': {}})
    elif mode == 'fail':
        send({'jsonrpc': '2.0', 'id': mid, 'error': {'code': -32603, 'message': 'access denied'}})


def main():
    if os.environ.get('SIGN_IN_IGNORE_TERM') == '1':
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    child_pid = os.environ.get('SIGN_IN_CHILD_PID')
    if child_pid:
        child = subprocess.Popen(['sleep', '300'])
        with open(child_pid, 'w') as f:
            f.write(str(child.pid))
    names = ['BROWSER', 'GEMINI_HOME', 'XDG_DATA_HOME', 'XDG_CONFIG_HOME', 'XDG_CACHE_HOME',
             'ROVEDIZI_LOGIN_URL_FILE', 'TMPDIR', 'TEMP', 'TMP']
    log({'env': {n: os.environ.get(n) for n in names}, 'cwd': os.getcwd(), 'args': sys.argv[1:]})
    methods = os.environ.get('SIGN_IN_METHODS', 'oauth-personal').split(',')
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        msg = json.loads(line)
        log(msg)
        if 'method' not in msg:
            event = ANSWERS.pop(msg.get('id'), None)
            if event:
                event.set()
            continue
        method, mid = msg['method'], msg.get('id')
        if method == 'initialize':
            send({'jsonrpc': '2.0', 'id': mid, 'result': {
                'protocolVersion': 1,
                'authMethods': [{'id': m, 'name': m} for m in methods if m]}})
        elif method == 'authenticate':
            threading.Thread(target=authenticate, args=(mid,), daemon=True).start()
        elif mid is not None:
            send({'jsonrpc': '2.0', 'id': mid,
                  'error': {'code': -32601, 'message': 'unknown method ' + method}})


if __name__ == '__main__':
    main()
