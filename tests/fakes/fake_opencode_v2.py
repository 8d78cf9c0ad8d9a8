#!/usr/bin/env python3
"""A stand-in for a second-generation `opencode serve` (routes under /api/, events as
{type, data}), for the OpenCode adapter's tests. Run as `<this> serve --port P --hostname H`.

Every request needs the Basic password of OPENCODE_SERVER_USERNAME/OPENCODE_SERVER_PASSWORD.
Environment:
  STANDIN_LOG      one JSON line per request: {method, path, body, directory}
  STANDIN_VERSION  the version /api/info reports (default 2.0.4)
  STANDIN_MODE     "unhealthy": every route answers 503 (the server never gets healthy);
                   "dead_stream": /api/event answers 500 (the event stream never opens);
                   "port_once": the first start (per STANDIN_STATE folder) fails as a port in use;
                   "held_stream": /api/event sends nothing until STANDIN_STATE/release exists
  STANDIN_STATE    a folder for what outlives one start
The prompt text picks the turn:
  STANDIN_ASK   a bash permission request first; the answer's "decision" (or "reply") picks
                the text "allowed" or "rejected"
  STANDIN_SLOW  deltas every 0.2 s until the turn is interrupted
  STANDIN_DIE   one delta, then the server writes "usage limit reached" to stderr and exits 3
  anything else "hello from v2" in two deltas, with tokens 7 in and 5 out
A command (POST .../command) answers with the text "ran <name>".
"""
import base64
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote, urlparse

LOG = os.environ.get('STANDIN_LOG')
MODE = os.environ.get('STANDIN_MODE', '')
VERSION = os.environ.get('STANDIN_VERSION', '2.0.4')
USER = os.environ.get('OPENCODE_SERVER_USERNAME', 'opencode')
PASSWORD = os.environ.get('OPENCODE_SERVER_PASSWORD')
LOCK = threading.Lock()
SUBSCRIBERS = []
SESSIONS = set()
PENDING = {}
INTERRUPTS = {}
COUNTER = {'n': 0}


def log(entry):
    if LOG:
        with LOCK, open(LOG, 'a') as f:
            f.write(json.dumps(entry) + '\n')


def emit(kind, data):
    line = ('data: ' + json.dumps({'type': kind, 'data': data}) + '\n\n').encode()
    with LOCK:
        subscribers = list(SUBSCRIBERS)
    for q in subscribers:
        q.append(line)


def wait_for_subscriber():
    for _ in range(200):
        with LOCK:
            if SUBSCRIBERS:
                return
        time.sleep(0.05)


def text_turn(sid, message, text):
    emit('session.text.started', {'sessionID': sid, 'assistantMessageID': message, 'ordinal': 0})
    emit('session.text.delta', {'sessionID': sid, 'assistantMessageID': message, 'ordinal': 0,
                                'delta': text})
    emit('session.text.ended', {'sessionID': sid, 'assistantMessageID': message, 'ordinal': 0,
                                'text': text})


def run_turn(sid, text):
    wait_for_subscriber()
    COUNTER['n'] += 1
    message = 'msg_a%d' % COUNTER['n']
    interrupted = INTERRUPTS.setdefault(sid, threading.Event())
    interrupted.clear()
    emit('session.execution.started', {'sessionID': sid})
    emit('session.step.started', {'sessionID': sid, 'assistantMessageID': message,
                                  'model': {'providerID': 'fake', 'id': 'fake-model'}})
    if 'STANDIN_ASK' in text:
        waiter = threading.Event()
        PENDING['per_1'] = [waiter, None]
        emit('permission.asked', {'id': 'per_1', 'sessionID': sid, 'permission': 'bash',
                                  'patterns': ['touch standin.txt'],
                                  'metadata': {'command': 'touch standin.txt'}})
        waiter.wait(60)
        body = PENDING.pop('per_1')[1] or {}
        answer = body.get('decision', body.get('reply'))
        text_turn(sid, message, 'rejected' if answer == 'reject' else 'allowed')
    elif 'STANDIN_DIE' in text:
        emit('session.text.started', {'sessionID': sid, 'assistantMessageID': message,
                                      'ordinal': 0})
        emit('session.text.delta', {'sessionID': sid, 'assistantMessageID': message,
                                    'ordinal': 0, 'delta': 'dying'})
        time.sleep(0.3)
        sys.stderr.write('usage limit reached\n')
        sys.stderr.flush()
        os._exit(3)
    elif 'STANDIN_SLOW' in text:
        emit('session.text.started', {'sessionID': sid, 'assistantMessageID': message,
                                      'ordinal': 0})
        for _ in range(600):
            if interrupted.wait(0.2):
                emit('session.execution.interrupted', {'sessionID': sid})
                return
            emit('session.text.delta', {'sessionID': sid, 'assistantMessageID': message,
                                        'ordinal': 0, 'delta': 'tick '})
    else:
        text_turn(sid, message, text if text.startswith('ran ') else 'hello from v2')
    emit('session.step.ended', {'sessionID': sid, 'assistantMessageID': message,
                                'tokens': {'input': 7, 'output': 5, 'reasoning': 0,
                                           'cache': {'read': 0, 'write': 0}}})
    emit('session.execution.succeeded', {'sessionID': sid})


class Handler(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, *args):
        pass

    def authorized(self):
        if PASSWORD is None:
            return True
        expected = 'Basic ' + base64.b64encode(('%s:%s' % (USER, PASSWORD)).encode()).decode()
        return self.headers.get('Authorization') == expected

    def answer(self, status, body=None):
        data = json.dumps(body if body is not None else {}).encode()
        self.send_response(status)
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def body(self):
        length = int(self.headers.get('Content-Length') or 0)
        raw = self.rfile.read(length) if length else b''
        try:
            return json.loads(raw) if raw else None
        except ValueError:
            return None

    def handle_any(self, method):
        path = urlparse(self.path).path
        body = self.body() if method == 'POST' else None
        directory = self.headers.get('x-opencode-directory')
        log({'method': method, 'path': path, 'body': body,
             'directory': unquote(directory) if directory else None})
        if not self.authorized():
            return self.answer(401, {'error': 'unauthorized'})
        if MODE == 'unhealthy':
            return self.answer(503, {'error': 'starting'})
        parts = [unquote(p) for p in path.strip('/').split('/')]
        if parts[:1] != ['api']:
            return self.answer(404, {'error': 'not found'})
        parts = parts[1:]
        if parts == ['info']:
            return self.answer(200, {'version': VERSION})
        if parts == ['event'] and method == 'GET':
            return self.stream()
        if parts == ['model']:
            return self.answer(200, {'data': [
                {'providerID': 'fake', 'id': 'fake-model', 'name': 'Fake Model',
                 'limit': {'context': 200000, 'output': 8192}}]})
        if parts == ['agent']:
            return self.answer(200, {'data': [
                {'id': 'build', 'name': 'Build'},
                {'id': 'helper', 'name': 'Helper', 'mode': 'subagent'},
                {'id': 'secret', 'name': 'Secret', 'hidden': True}]})
        if parts == ['command']:
            return self.answer(200, {'data': [{'name': 'review', 'description': 'Review'},
                                              {'name': 'tidy', 'description': 'Tidy',
                                               'source': 'skill'}]})
        if parts == ['session'] and method == 'POST':
            COUNTER['n'] += 1
            sid = 'ses_standin%d' % COUNTER['n']
            SESSIONS.add(sid)
            emit('session.created', {'sessionID': sid, 'title': 'New session'})
            return self.answer(200, {'data': {'id': sid}})
        if parts == ['session', 'active']:
            return self.answer(200, {'data': {}})
        if len(parts) >= 2 and parts[0] == 'session':
            sid = parts[1]
            if sid == 'ses_broken':
                return self.answer(500, {'error': 'store unreadable'})
            if sid not in SESSIONS:
                return self.answer(404, {'error': 'session not found'})
            rest = parts[2:]
            if rest == [] and method == 'GET':
                return self.answer(200, {'data': {'id': sid}})
            if rest in (['model'], ['agent']):
                return self.answer(200, {'data': {}})
            if rest == ['prompt']:
                text = (body or {}).get('text', '')
                threading.Thread(target=run_turn, args=(sid, text), daemon=True).start()
                return self.answer(200, {'data': {}})
            if rest == ['command']:
                name = (body or {}).get('name') or (body or {}).get('command') or ''
                threading.Thread(target=run_turn, args=(sid, 'ran ' + name),
                                 daemon=True).start()
                return self.answer(200, {'data': {}})
            if rest == ['interrupt']:
                INTERRUPTS.setdefault(sid, threading.Event()).set()
                return self.answer(200, {'data': {}})
            if rest in (['permission'], ['form']):
                return self.answer(200, {'data': []})
            if len(rest) == 3 and rest[0] == 'permission' and rest[2] == 'reply':
                pending = PENDING.get(rest[1])
                if not pending:
                    return self.answer(404, {'error': 'no such request'})
                pending[1] = body
                pending[0].set()
                return self.answer(200, {'data': {}})
            if len(rest) == 3 and rest[0] == 'message':
                return self.answer(404, {'error': 'no such message'})
        return self.answer(404, {'error': 'not found'})

    def stream(self):
        if MODE == 'dead_stream':
            return self.answer(500, {'error': 'event bus down'})
        queue = []
        self.send_response(200)
        self.send_header('Content-Type', 'text/event-stream')
        self.send_header('Cache-Control', 'no-cache')
        self.end_headers()
        self.close_connection = True
        with LOCK:
            SUBSCRIBERS.append(queue)
        try:
            release = os.path.join(os.environ.get('STANDIN_STATE', ''), 'release')
            while MODE == 'held_stream' and not os.path.exists(release):
                time.sleep(0.01)
            self.wfile.write(('data: ' + json.dumps({'type': 'server.connected', 'data': {}}) +
                              '\n\n').encode())
            self.wfile.flush()
            idle = 0
            while True:
                if queue:
                    self.wfile.write(queue.pop(0))
                    self.wfile.flush()
                    idle = 0
                    continue
                time.sleep(0.01)
                idle += 1
                if idle >= 500:
                    self.wfile.write(b': ping\n\n')
                    self.wfile.flush()
                    idle = 0
        except (BrokenPipeError, ConnectionResetError):
            pass
        finally:
            with LOCK:
                SUBSCRIBERS.remove(queue)

    def do_GET(self):
        self.handle_any('GET')

    def do_POST(self):
        self.handle_any('POST')


def main():
    args = sys.argv[1:]
    if args[:1] == ['--version']:
        print(VERSION)
        return
    port = int(args[args.index('--port') + 1])
    host = args[args.index('--hostname') + 1]
    state = os.environ.get('STANDIN_STATE')
    if MODE == 'port_once' and state:
        marker = os.path.join(state, 'started-once')
        if not os.path.exists(marker):
            open(marker, 'w').close()
            sys.stderr.write('Failed to start server: EADDRINUSE: address already in use '
                             '%s:%d\n' % (host, port))
            sys.exit(1)
    server = ThreadingHTTPServer((host, port), Handler)
    server.daemon_threads = True
    print('opencode server listening on http://%s:%d' % (host, port), flush=True)
    server.serve_forever()


if __name__ == '__main__':
    main()
