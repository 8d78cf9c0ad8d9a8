"""A fake Anthropic Messages API for running agent programs offline in tests.

Usage: python3 fake_anthropic.py [LOG]. Binds 127.0.0.1 on a free port and prints
"PORT <n>" on its first stdout line. Each request's last user message, its message and
tool counts and whether it is a title run are appended to LOG (one JSON line per request) when
given.

The reply is chosen by a keyword in the last user message:
  RUN_BASH   a Bash tool call that creates made-by-bash.txt in the program's folder
  RUN_TASK   a Task tool call (the program runs it as a background subagent)
  ASK_Q      an AskUserQuestion tool call ("Which color?", Red or Blue)
  SLOW       twelve text deltas, half a second apart
  HOLD       text deltas half a second apart until the program closes the stream (two minutes
             at most): a test that interrupts or steers the turn never races the stream's end
  OC_BASH    OpenCode's "bash" tool creating made-by-bash.txt; OC_ASK its "question" tool;
             OC_TASK its "task" tool (a general subagent asked to "do the sub thing")
  PI_WRITE   Pi's "write" tool creating notes.txt; PI_EDIT its "edit" tool changing it
  PI_MCP     the bridged MCP tool "rovedizi_echo" with the text "ping"
  MCP_WHOAMI the engine's MCP tool whoami, as Claude Code names it
  MCP_DELEGATE  its create_chat: a Claude Code chat titled Helper, sent "Say hello" and waited for
  MCP_RUN_AUTO  its run_automation of the automation named FsNotes
  MCP_AUTO_FS /path  an automation run's tool fs__read_text_file on /path; once its result is
             back, report_result with status done and the summary "Read the notes"
  HANG       a request that never answers
  FLOOD      5,000 text deltas in one stream
  ERR400     a 400 invalid request
  ERR401     a 401 authentication error
  LIMIT429   a 429 usage limit with the rate-limit headers and a reset time one hour ahead
  LIMIT_SOON the same limit with a reset time two seconds ahead, only for the first such request
             (later ones get the greeting, as after a real reset)
  LIMIT_TWICE  the same for the first two such requests: a program on an API key retries once
anything else gets "hello from the fake server"; a message holding a tool result gets
"tool finished ok"; a title run (its system prompt says it generates session titles) and any
non-streaming request get "Fake Title Here".
"""
import http.server
import json
import re
import sys
import threading
import time

LOG = sys.argv[1] if len(sys.argv) > 1 else None
LOCK = threading.Lock()
COUNT = [0]
LIMITED = [False]
LIMITED_TWICE = [0]  # LIMIT_TWICE requests answered so far


def sse(events):
    return ''.join('event: %s\ndata: %s\n\n' % (name, json.dumps(data)) for name, data in events).encode()


def message_start(mid):
    return ('message_start', {'type': 'message_start', 'message': {
        'id': mid, 'type': 'message', 'role': 'assistant', 'model': 'fake-model', 'content': [],
        'stop_reason': None, 'stop_sequence': None,
        'usage': {'input_tokens': 7, 'cache_read_input_tokens': 3, 'cache_creation_input_tokens': 2,
                  'output_tokens': 1}}})


def text_message(mid, chunks):
    events = [message_start(mid), ('content_block_start', {
        'type': 'content_block_start', 'index': 0, 'content_block': {'type': 'text', 'text': ''}})]
    for chunk in chunks:
        events.append(('content_block_delta', {'type': 'content_block_delta', 'index': 0,
                                               'delta': {'type': 'text_delta', 'text': chunk}}))
    events += [('content_block_stop', {'type': 'content_block_stop', 'index': 0}),
               ('message_delta', {'type': 'message_delta',
                                  'delta': {'stop_reason': 'end_turn', 'stop_sequence': None},
                                  'usage': {'output_tokens': 5}}),
               ('message_stop', {'type': 'message_stop'})]
    return events


def tool_message(mid, tool_id, name, tool_input):
    return [message_start(mid),
            ('content_block_start', {'type': 'content_block_start', 'index': 0,
                                     'content_block': {'type': 'text', 'text': ''}}),
            ('content_block_delta', {'type': 'content_block_delta', 'index': 0,
                                     'delta': {'type': 'text_delta', 'text': 'Let me run it.'}}),
            ('content_block_stop', {'type': 'content_block_stop', 'index': 0}),
            ('content_block_start', {'type': 'content_block_start', 'index': 1,
                                     'content_block': {'type': 'tool_use', 'id': tool_id,
                                                       'name': name, 'input': {}}}),
            ('content_block_delta', {'type': 'content_block_delta', 'index': 1,
                                     'delta': {'type': 'input_json_delta',
                                               'partial_json': json.dumps(tool_input)}}),
            ('content_block_stop', {'type': 'content_block_stop', 'index': 1}),
            ('message_delta', {'type': 'message_delta',
                               'delta': {'stop_reason': 'tool_use', 'stop_sequence': None},
                               'usage': {'output_tokens': 9}}),
            ('message_stop', {'type': 'message_stop'})]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, fmt, *args):
        pass

    def send_json(self, code, obj, headers=()):
        body = json.dumps(obj).encode()
        self.send_response(code)
        self.send_header('Content-Type', 'application/json')
        for key, value in headers:
            self.send_header(key, value)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def send_limit(self, seconds):
        # The program reads the reset time from these headers only when signed in to a
        # subscription (an OAuth token); with an API key it reports the 429 alone.
        reset = str(int(time.time()) + seconds)
        return self.send_json(429, {'type': 'error', 'error': {
            'type': 'rate_limit_error',
            'message': "This request would exceed your account's rate limit."}}, headers=[
            ('anthropic-ratelimit-unified-status', 'rejected'),
            ('anthropic-ratelimit-unified-reset', reset),
            ('anthropic-ratelimit-unified-representative-claim', 'five_hour'),
            ('anthropic-ratelimit-unified-5h-status', 'rejected'),
            ('anthropic-ratelimit-unified-5h-reset', reset),
            ('anthropic-ratelimit-unified-5h-utilization', '1.0'),
            ('anthropic-ratelimit-unified-overage-status', 'rejected'),
            ('retry-after', str(seconds))])

    def send_stream(self, events, pause=0.0):
        if not pause:
            body = sse(events)
            self.send_response(200)
            self.send_header('Content-Type', 'text/event-stream')
            self.send_header('Content-Length', str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        self.send_response(200)
        self.send_header('Content-Type', 'text/event-stream')
        self.send_header('Transfer-Encoding', 'chunked')
        self.end_headers()
        try:
            for event in events:
                chunk = sse([event])
                self.wfile.write(b'%x\r\n%s\r\n' % (len(chunk), chunk))
                self.wfile.flush()
                time.sleep(pause)
            self.wfile.write(b'0\r\n\r\n')
            self.wfile.flush()
        except OSError:
            pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('Content-Length', 0) or 0))
        try:
            request = json.loads(body)
        except ValueError:
            request = {}
        users = [m for m in request.get('messages') or [] if m.get('role') == 'user']
        last = json.dumps(users[-1]) if users else ''
        if 'count_tokens' in self.path:
            return self.send_json(200, {'input_tokens': 5})
        if LOG and 'messages' in self.path:
            with LOCK, open(LOG, 'a') as log:
                log.write(json.dumps({'stream': bool(request.get('stream')),
                                     'messages': len(request.get('messages') or []),
                                     'tools': len(request.get('tools') or []),
                                     'title': b'You generate session titles' in body,
                                     'last': last}) + '\n')
        if not request.get('stream'):
            return self.send_json(200, {
                'id': 'msg_title', 'type': 'message', 'role': 'assistant', 'model': 'fake-model',
                'content': [{'type': 'text', 'text': 'Fake Title Here'}], 'stop_reason': 'end_turn',
                'stop_sequence': None, 'usage': {'input_tokens': 5, 'output_tokens': 1}})
        with LOCK:
            COUNT[0] += 1
            n = COUNT[0]
        mid = 'msg_fake%d' % n
        if b'You generate session titles' in body:
            return self.send_stream(text_message(mid, ['Fake Title Here']))
        if 'Generate a title for this conversation' in last:
            return self.send_stream(text_message(mid, ['Fake Title Here']))
        if '"tool_result"' in last and 'toolu_autofs_' in last:
            return self.send_stream(tool_message(mid, 'toolu_report_%d' % n,
                                                 'mcp__rovedizi__report_result', {
                'status': 'done', 'summary': 'Read the notes'}))
        if '"tool_result"' in last:
            return self.send_stream(text_message(mid, ['tool finished ', 'ok']))
        if 'HANG' in last:
            time.sleep(3600)
            return
        if 'OC_BASH' in last:
            return self.send_stream(tool_message(mid, 'toolu_bash_%d' % n, 'bash', {
                'command': 'touch made-by-bash.txt && echo done-touch',
                'description': 'Touch a file'}))
        if 'PI_WRITE' in last:
            return self.send_stream(tool_message(mid, 'toolu_write_%d' % n, 'write', {
                'path': 'notes.txt', 'content': 'first line\n'}))
        if 'MCP_DELEGATE' in last:
            return self.send_stream(tool_message(mid, 'toolu_delegate_%d' % n,
                                                 'mcp__rovedizi__create_chat', {
                'harness': 'claude-code', 'title': 'Helper', 'prompt': 'Say hello',
                'wait': True, 'timeout_secs': 240}))
        if 'MCP_WHOAMI' in last:
            return self.send_stream(tool_message(mid, 'toolu_whoami_%d' % n,
                                                 'mcp__rovedizi__whoami', {}))
        if 'MCP_RUN_AUTO' in last:
            return self.send_stream(tool_message(mid, 'toolu_runauto_%d' % n,
                                                 'mcp__rovedizi__run_automation', {
                'automation': 'FsNotes'}))
        auto_fs = re.search(r'MCP_AUTO_FS (/[^\s"\\]+)', last)
        if auto_fs:
            return self.send_stream(tool_message(mid, 'toolu_autofs_%d' % n,
                                                 'mcp__rovedizi__fs__read_text_file', {
                'path': auto_fs.group(1)}))
        if 'PI_MCP' in last:
            return self.send_stream(tool_message(mid, 'toolu_mcp_%d' % n, 'rovedizi_echo', {
                'text': 'ping'}))
        if 'PI_EDIT' in last:
            return self.send_stream(tool_message(mid, 'toolu_edit_%d' % n, 'edit', {
                'path': 'notes.txt', 'edits': [{'oldText': 'first', 'newText': 'second'}]}))
        if 'OC_TASK' in last:
            return self.send_stream(tool_message(mid, 'toolu_task_%d' % n, 'task', {
                'description': 'Sub job', 'prompt': 'do the sub thing',
                'subagent_type': 'general'}))
        if 'OC_ASK' in last:
            return self.send_stream(tool_message(mid, 'toolu_ask_%d' % n, 'question', {
                'questions': [{'question': 'Which color?', 'header': 'Color',
                               'options': [{'label': 'Red', 'description': 'warm'},
                                           {'label': 'Blue', 'description': 'cool'}]}]}))
        if 'ERR400' in last:
            return self.send_json(400, {'type': 'error', 'error': {
                'type': 'invalid_request_error', 'message': 'fake bad request'}})
        if 'ERR401' in last:
            return self.send_json(401, {'type': 'error', 'error': {
                'type': 'authentication_error', 'message': 'invalid x-api-key'}})
        if 'LIMIT429' in last:
            return self.send_limit(3600)
        if 'LIMIT_SOON' in last:
            with LOCK:
                first = not LIMITED[0]
                LIMITED[0] = True
            if first:
                return self.send_limit(2)
        if 'LIMIT_TWICE' in last:
            with LOCK:
                LIMITED_TWICE[0] += 1
                refused = LIMITED_TWICE[0] <= 2
            if refused:
                return self.send_limit(2)
        if 'FLOOD' in last:
            return self.send_stream(text_message(mid, ['tok%d ' % i for i in range(5000)]))
        if 'RUN_TASK' in last:
            return self.send_stream(tool_message(mid, 'toolu_task_%d' % n, 'Task', {
                'description': 'Sub job', 'prompt': 'do the sub thing',
                'subagent_type': 'general-purpose'}))
        if 'RUN_BASH' in last:
            return self.send_stream(tool_message(mid, 'toolu_bash_%d' % n, 'Bash', {
                'command': 'touch made-by-bash.txt && echo done-touch',
                'description': 'Touch a file'}))
        if 'ASK_Q' in last:
            return self.send_stream(tool_message(mid, 'toolu_ask_%d' % n, 'AskUserQuestion', {
                'questions': [{'question': 'Which color?', 'header': 'Color', 'multiSelect': False,
                               'options': [{'label': 'Red', 'description': 'warm'},
                                           {'label': 'Blue', 'description': 'cool'}]}]}))
        if 'SLOW' in last:
            return self.send_stream(text_message(mid, ['slow %d ' % i for i in range(12)]), 0.5)
        if 'HOLD' in last:
            return self.send_stream(text_message(mid, ['held %d ' % i for i in range(240)]), 0.5)
        return self.send_stream(text_message(mid, ['hello from the fake server']))

    def do_GET(self):
        self.send_response(404)
        self.send_header('Content-Length', '2')
        self.end_headers()
        self.wfile.write(b'{}')

    do_HEAD = do_GET


def main():
    server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
    server.daemon_threads = True
    sys.stdout.write('PORT %d\n' % server.server_address[1])
    sys.stdout.flush()
    server.serve_forever()


if __name__ == '__main__':
    main()
