"""A scripted stand-in for `pi --mode rpc`, for what the real program will not do.

PI_STAND_IN picks the behaviour of a prompt:
  crash      streams one delta, writes "boom: the model exploded" to stderr and exits 3
  odd        streams a lone high surrogate escape, a line over 32 MiB, then "after" and ends
  hang       streams one delta and waits; an abort ends the turn as aborted
  anything else: "hi" and the turn ends
"--version" prints PI_STAND_IN_VERSION (default 0.85.1). Every line received is appended to
PI_STAND_IN_LOG when set. Pi offers one model, p/m, with the thinking levels off, low and high;
PI_STAND_IN_MODEL_DELAY (seconds) delays each answer about models and thinking levels. With
PI_STAND_IN_BUSY_ONCE set, the first get_state after a prompt reports Pi as streaming and is
followed by the delta "still ": the last frame of a turn that hangs, and a frame that comes
before the last answer of a turn that ends. PI_STAND_IN_NOTIFY makes an extension notify its
text while get_commands is answered. PI_STAND_IN_STATE (a JSON object) is laid over every
get_state answer; a member whose value is null is left out of it. With PI_STAND_IN_TERM_LOG
set, a SIGTERM appends the line "SIGTERM" to that file before the signal ends the program.
"""
import json
import os
import signal
import sys
import time

MODE = os.environ.get('PI_STAND_IN', '')
MODEL_DELAY = float(os.environ.get('PI_STAND_IN_MODEL_DELAY', '0'))
MODEL_COMMANDS = ('get_available_models', 'set_model', 'get_available_thinking_levels',
                  'set_thinking_level')
LOG = os.environ.get('PI_STAND_IN_LOG')
SESSION_FILE = os.path.join(os.getcwd(), 'stand-in-session.jsonl')
STREAMING = [False]
BUSY_ONCE = [False]


def out(obj):
    sys.stdout.write(json.dumps(obj) + '\n')
    sys.stdout.flush()


def raw(text):
    sys.stdout.write(text + '\n')
    sys.stdout.flush()


def respond(msg, data=None):
    frame = {'id': msg.get('id'), 'type': 'response', 'command': msg.get('type'), 'success': True}
    if data is not None:
        frame['data'] = data
    out(frame)


def delta(text):
    out({'type': 'message_update',
         'assistantMessageEvent': {'type': 'text_delta', 'contentIndex': 0, 'delta': text}})


def end_turn(text, stop='stop'):
    out({'type': 'message_end', 'message': {
        'role': 'assistant', 'stopReason': stop, 'content': [{'type': 'text', 'text': text}],
        'usage': {'input': 3, 'output': 2, 'cacheRead': 0, 'cacheWrite': 0}}})
    out({'type': 'agent_end', 'messages': []})
    STREAMING[0] = False
    out({'type': 'agent_settled'})


def prompt(msg):
    BUSY_ONCE[0] = bool(os.environ.get('PI_STAND_IN_BUSY_ONCE'))
    respond(msg)
    STREAMING[0] = True
    out({'type': 'agent_start'})
    out({'type': 'message_start', 'message': {'role': 'user', 'content': []}})
    out({'type': 'message_start', 'message': {'role': 'assistant', 'content': []}})
    if MODE == 'crash':
        delta('partial ')
        sys.stderr.write('boom: the model exploded\n')
        sys.stderr.flush()
        os._exit(3)
    if MODE == 'odd':
        raw('{"type":"message_update","assistantMessageEvent":'
            '{"type":"text_delta","contentIndex":0,"delta":"x\\ud83d"}}')
        raw('{"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"'
            + 'y' * (32 * 1024 * 1024) + '"}}')
        delta('after')
        end_turn('x\ufffdafter')
        return
    if MODE == 'hang':
        delta('waiting ')
        return
    delta('hi')
    end_turn('hi')


def on_term(signum, frame):
    with open(os.environ['PI_STAND_IN_TERM_LOG'], 'a') as log:
        log.write('SIGTERM\n')
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    os.kill(os.getpid(), signal.SIGTERM)


def main():
    if '--version' in sys.argv:
        print(os.environ.get('PI_STAND_IN_VERSION', '0.85.1'))
        return
    if os.environ.get('PI_STAND_IN_TERM_LOG'):
        signal.signal(signal.SIGTERM, on_term)
    with open(SESSION_FILE, 'a'):
        pass
    for line in sys.stdin:
        if LOG:
            with open(LOG, 'a') as log:
                log.write(line)
        msg = json.loads(line)
        kind = msg.get('type')
        if kind in MODEL_COMMANDS:
            time.sleep(MODEL_DELAY)
        if kind == 'get_available_models':
            respond(msg, {'models': [{'provider': 'p', 'id': 'm', 'name': 'M'}]})
        elif kind == 'get_available_thinking_levels':
            respond(msg, {'levels': ['off', 'low', 'high']})
        elif kind == 'get_state':
            busy_once = BUSY_ONCE[0]
            BUSY_ONCE[0] = False
            state = {'sessionId': 'stand-in-session', 'sessionFile': SESSION_FILE,
                     'isStreaming': STREAMING[0] or busy_once, 'isCompacting': False,
                     'pendingMessageCount': 0, 'messageCount': 2,
                     'model': {'id': 'stand-in-model', 'contextWindow': 1000}}
            for key, value in json.loads(os.environ.get('PI_STAND_IN_STATE', '{}')).items():
                if value is None:
                    state.pop(key, None)
                else:
                    state[key] = value
            respond(msg, state)
            if busy_once:
                delta('still ')
        elif kind == 'get_commands':
            if os.environ.get('PI_STAND_IN_NOTIFY'):
                out({'type': 'extension_ui_request', 'id': 'notice', 'method': 'notify',
                     'message': os.environ['PI_STAND_IN_NOTIFY']})
            respond(msg, {'commands': []})
        elif kind == 'prompt':
            prompt(msg)
        elif kind == 'abort':
            respond(msg)
            if STREAMING[0]:
                end_turn('waiting ', 'aborted')
        else:
            respond(msg)


main()
