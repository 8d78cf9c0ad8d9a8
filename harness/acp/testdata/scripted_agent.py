#!/usr/bin/env python3
"""A scripted ACP agent (JSON-RPC 2.0, one object per line on stdio) for the adapter's tests.

Everything it receives is appended to $SCRIPTED_LOG (one JSON line each) when set. Behaviour:
  SCRIPTED_STEERING=1     initialize offers the steering extension; steers answer "injected"
                          ("lost": they answer "promptRequired" for want of a running turn)
  SCRIPTED_AUTH=1         session/new answers -32000 until "authenticate" ran
  SCRIPTED_AUTH_TYPE=T    the advertised sign-in method has type T
  SCRIPTED_LOAD=gone|other  session/load fails with -32002 / -32603 "disk broken"
  SCRIPTED_LOAD=renamed   session/load answers and announces its commands under "renamed-1"
  SCRIPTED_MODES=1        session/new offers a "mode" select (default, bypassPermissions)
  SCRIPTED_PROMPT_COMPLETE=1  a turn ends by the xAI prompt-complete notification first
  SCRIPTED_INIT_COMMANDS=1  the initialize reply carries a command list (nested in _meta)
  SCRIPTED_NO_COMMANDS=1  session/new announces no commands
  SCRIPTED_NEW_ASKS=1     session/new first sends a permission request it does not wait for
  SCRIPTED_MODEL_SELECT=a,b  session/new offers a "model" select with these values (each
                          optionally "value=Name")
  SCRIPTED_MODEL_LATER=a,b  0.3 s after session/new the "model" select is announced again with
                          these values (first for another session id, then for the new one);
                          "exit" instead makes the agent exit then
  SCRIPTED_LEVELS_AFTER_MODEL=1  setting the "model" option answers the options anew, now with a
                          "thought_level" select (low, high)
  SCRIPTED_SLOW_SET=1     session/set_config_option answers after half a second
  SCRIPTED_SET_ANNOUNCES=1  session/set_config_option announces a new command list before it answers
  SCRIPTED_SET_HANGS=1    session/set_config_option is never answered
  SCRIPTED_NEW_HANGS=1    session/new is never answered; the agent stays
  SCRIPTED_NEW_EXITS=1    session/new is never answered: the agent exits with code 4, leaving a
                          child of its group that keeps its standard output open
  SCRIPTED_DAEMON=FILE    at start leaves a daemon behind in a session of its own, its starter
                          gone (a shell that runs `setsid sleep` in the background and exits);
                          the daemon's pid goes to FILE
  SCRIPTED_SIGN_IN_LINK=stdout|stderr  prints Antigravity's sign-in link line on that stream
                          first and then answers nothing (a server waiting for its sign-in)
  SCRIPTED_NO_IMAGES=1    initialize says the agent takes no image blocks
Run as `<agent> models list --format json` it plays Devin's model listing: it logs the call,
prints the file $SCRIPTED_MODELS, sleeps $SCRIPTED_MODELS_SLEEP seconds first when set, and
exits with $SCRIPTED_MODELS_EXIT (printing "listing broke" to stderr) when set.
The prompt text picks the turn:
  ASK      a standard permission request, then "allowed" or "rejected" by the answer
  CUSTOM   a permission request with a non-standard option kind
  HANG     no reply until session/cancel (answered "cancelled")
  IGNORE   never replies, ignores session/cancel
  EXIT     exits with code 3 in the middle of the turn
  TOOL     a tool call (execute) that completes
  SYSMSG   text with an Antigravity system message inside
  SILENT   no reply and no updates (a stall)
  SIGNIN   prints Antigravity's sign-in link line on stderr and never replies
anything else: "hello world" in two chunks, a usage update and a reply with usage.
"""
import json
import os
import subprocess
import sys
import threading
import time

LOG = os.environ.get('SCRIPTED_LOG')
LOCK = threading.Lock()
STATE = {'authed': False, 'next_id': 1000, 'pending': {}, 'cancel': threading.Event(),
         'prompt': None}


def log(obj):
    if LOG:
        with open(LOG, 'a') as f:
            f.write(json.dumps(obj) + '\n')


def send(obj):
    with LOCK:
        sys.stdout.write(json.dumps(obj) + '\n')
        sys.stdout.flush()


def reply(mid, result):
    send({'jsonrpc': '2.0', 'id': mid, 'result': result})


def fail(mid, code, message):
    send({'jsonrpc': '2.0', 'id': mid, 'error': {'code': code, 'message': message}})


def update(sid, upd):
    send({'jsonrpc': '2.0', 'method': 'session/update', 'params': {'sessionId': sid, 'update': upd}})


def chunk(sid, text):
    update(sid, {'sessionUpdate': 'agent_message_chunk', 'content': {'type': 'text', 'text': text}})


def ask(params):
    rid = STATE['next_id']
    STATE['next_id'] += 1
    ev = threading.Event()
    STATE['pending'][rid] = [ev, None]
    send({'jsonrpc': '2.0', 'id': rid, 'method': 'session/request_permission', 'params': params})
    ev.wait()
    return STATE['pending'].pop(rid)[1]


def run_turn(mid, params):
    sid = params['sessionId']
    text = ''.join(b.get('text', '') for b in params.get('prompt', []) if b.get('type') == 'text')
    STATE['cancel'].clear()
    meta = params.get('_meta') or {}
    if 'HANG' in text:
        STATE['cancel'].wait()
        reply(mid, {'stopReason': 'cancelled'})
        return
    if 'IGNORE' in text or 'SILENT' in text:
        return
    if 'SIGNIN' in text:
        sys.stderr.write('Open the following link to authenticate the ACP server: '
                         'https://accounts.example/o/oauth2/auth?client=agy\n')
        sys.stderr.flush()
        return
    if 'EXIT' in text:
        chunk(sid, 'bye')
        time.sleep(0.05)
        os._exit(3)
    if 'ASK' in text or 'CUSTOM' in text:
        kinds = ['allow_once', 'reject_once'] if 'ASK' in text else ['allow_once', 'later_maybe']
        options = [{'optionId': 'opt-' + k, 'name': k.replace('_', ' ').title(), 'kind': k}
                   for k in kinds]
        answer = ask({'sessionId': sid, 'toolCall': {'toolCallId': 't1', 'title': 'Run rm -rf build'},
                      'options': options})
        outcome = (answer or {}).get('outcome', {})
        if outcome.get('outcome') == 'selected' and outcome.get('optionId') == 'opt-allow_once':
            update(sid, {'sessionUpdate': 'tool_call', 'toolCallId': 't1', 'kind': 'execute',
                         'title': 'rm -rf build', 'rawInput': {'command': 'rm -rf build'},
                         'status': 'completed',
                         'content': [{'type': 'content', 'content': {'type': 'text', 'text': 'ran'}}]})
            chunk(sid, 'allowed')
        else:
            chunk(sid, 'rejected:' + outcome.get('outcome', 'none'))
        reply(mid, {'stopReason': 'end_turn'})
        return
    if 'TOOL' in text:
        update(sid, {'sessionUpdate': 'tool_call', 'toolCallId': 'tc', 'kind': 'execute',
                     'title': '`ls -la`', 'status': 'pending'})
        update(sid, {'sessionUpdate': 'tool_call_update', 'toolCallId': 'tc', 'status': 'completed',
                     'content': [{'type': 'content', 'content': {'type': 'text', 'text': 'total 0'}}]})
    if 'SYSMSG' in text:
        chunk(sid, 'Hi <SYSTEM_')
        chunk(sid, 'MESSAGE>[Message]secret</SYSTEM_MESSAGE> there')
        reply(mid, {'stopReason': 'end_turn'})
        return
    if 'SLOW' in text:
        for i in range(40):
            if STATE['cancel'].wait(0.05):
                reply(mid, {'stopReason': 'cancelled'})
                return
            chunk(sid, '.')
    chunk(sid, 'hello ')
    chunk(sid, 'world')
    update(sid, {'sessionUpdate': 'usage_update', 'used': 1200, 'size': 200000})
    if os.environ.get('SCRIPTED_PROMPT_COMPLETE') and meta.get('promptId'):
        send({'jsonrpc': '2.0', 'method': '_x.ai/session/prompt_complete',
              'params': {'sessionId': sid, 'promptId': meta['promptId'], 'stopReason': 'end_turn'}})
        time.sleep(0.1)
    reply(mid, {'stopReason': 'end_turn', 'usage': {'inputTokens': 11, 'outputTokens': 5}})


def model_select(values, current=None):
    # A value may carry its display name as "value=Name".
    choices = [(v.split('=', 1) + [v])[:2] for v in values]
    return {'id': 'model', 'name': 'Model', 'type': 'select', 'category': 'model',
            'currentValue': current or choices[0][0],
            'options': [{'value': v, 'name': n} for v, n in choices]}


def announce_models_later(sid, values):
    time.sleep(0.3)
    if values == 'exit':
        os._exit(4)
    for target in ('someone-else', sid):
        update(target, {'sessionUpdate': 'config_option_update',
                        'configOptions': [model_select(values.split(','))]})


def session_result(sid):
    result = {'sessionId': sid}
    if os.environ.get('SCRIPTED_MODEL_SELECT'):
        values = os.environ['SCRIPTED_MODEL_SELECT'].split(',')
        result['configOptions'] = [model_select(values)]
    if os.environ.get('SCRIPTED_MODES'):
        result['configOptions'] = [{'id': 'mode', 'name': 'Mode', 'type': 'select', 'category': 'mode',
                                    'currentValue': 'default',
                                    'options': [{'value': 'default', 'name': 'Default'},
                                                {'value': 'bypassPermissions', 'name': 'Bypass'}]}]
    return result


def list_models():
    log({'argv': sys.argv[1:]})
    if os.environ.get('SCRIPTED_MODELS_SLEEP'):
        time.sleep(float(os.environ['SCRIPTED_MODELS_SLEEP']))
    if os.environ.get('SCRIPTED_MODELS_EXIT'):
        sys.stderr.write('listing broke\n')
        sys.exit(int(os.environ['SCRIPTED_MODELS_EXIT']))
    with open(os.environ['SCRIPTED_MODELS']) as f:
        sys.stdout.write(f.read())


def main():
    if sys.argv[1:3] == ['models', 'list']:
        list_models()
        return
    sessions = 0
    if os.environ.get('SCRIPTED_DAEMON'):
        subprocess.run(['/bin/sh', '-c', 'setsid sleep 1000 & echo $! > "$0"',
                        os.environ['SCRIPTED_DAEMON']], check=True)
    link_stream = os.environ.get('SCRIPTED_SIGN_IN_LINK')
    if link_stream:
        stream = sys.stderr if link_stream == 'stderr' else sys.stdout
        stream.write('Open the following link to authenticate the ACP server: '
                     'https://accounts.example/o/oauth2/auth?client=agy\n')
        stream.flush()
        for line in sys.stdin:
            log(json.loads(line))
        return
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        msg = json.loads(line)
        log(msg)
        method = msg.get('method')
        mid = msg.get('id')
        params = msg.get('params') or {}
        if method is None and mid in STATE['pending']:
            STATE['pending'][mid][1] = msg.get('result')
            STATE['pending'][mid][0].set()
            continue
        if method is None:
            continue
        if method == 'initialize':
            result = {'protocolVersion': 1,
                      'agentCapabilities': {'loadSession': True,
                                            'promptCapabilities': {
                                                'image': not os.environ.get('SCRIPTED_NO_IMAGES')}},
                      'authMethods': [{'id': 'login', 'name': 'Log in',
                                       **({'type': os.environ['SCRIPTED_AUTH_TYPE']}
                                          if os.environ.get('SCRIPTED_AUTH_TYPE') else {})}],
                      '_meta': {'defaultAuthMethodId': 'login'}}
            if os.environ.get('SCRIPTED_STEERING'):
                result['_meta']['steering'] = {'supported': True}
            if os.environ.get('SCRIPTED_INIT_COMMANDS'):
                result['_meta']['commands'] = {'availableCommands': [{'name': 'init-cmd',
                                                                      'description': 'I'}]}
            reply(mid, result)
        elif method == 'authenticate':
            STATE['authed'] = True
            reply(mid, {})
        elif method == 'session/new':
            if os.environ.get('SCRIPTED_NEW_HANGS'):
                continue
            if os.environ.get('SCRIPTED_NEW_EXITS'):
                subprocess.Popen(['sleep', '1000'])
                os._exit(4)
            if os.environ.get('SCRIPTED_AUTH') and not STATE['authed']:
                fail(mid, -32000, 'Authentication required')
                continue
            sessions += 1
            sid = 'scripted-%d' % sessions
            if os.environ.get('SCRIPTED_NEW_ASKS'):
                send({'jsonrpc': '2.0', 'id': 999, 'method': 'session/request_permission',
                      'params': {'sessionId': sid, 'toolCall': {'toolCallId': 't'},
                                 'options': [{'optionId': 'ok', 'name': 'OK',
                                              'kind': 'allow_once'}]}})
            if not os.environ.get('SCRIPTED_NO_COMMANDS'):
                update(sid, {'sessionUpdate': 'available_commands_update',
                             'availableCommands': [{'name': 'review', 'description': 'Review',
                                                    'input': {'hint': 'file'}}]})
            reply(mid, session_result(sid))
            if os.environ.get('SCRIPTED_MODEL_LATER'):
                threading.Thread(target=announce_models_later,
                                 args=(sid, os.environ['SCRIPTED_MODEL_LATER']),
                                 daemon=True).start()
        elif method == 'session/load':
            mode = os.environ.get('SCRIPTED_LOAD')
            if mode == 'gone':
                fail(mid, -32002, 'Resource not found')
            elif mode == 'other':
                fail(mid, -32603, 'disk broken')
            elif mode == 'renamed':
                update('renamed-1', {'sessionUpdate': 'available_commands_update',
                                     'availableCommands': [{'name': 'review',
                                                            'description': 'Review'}]})
                reply(mid, session_result('renamed-1'))
            else:
                chunk(params['sessionId'], 'old history')
                reply(mid, session_result(params['sessionId']))
        elif method == 'session/set_config_option':
            if os.environ.get('SCRIPTED_SET_HANGS'):
                continue
            if os.environ.get('SCRIPTED_SLOW_SET'):
                time.sleep(0.5)
            if os.environ.get('SCRIPTED_SET_ANNOUNCES'):
                update(params['sessionId'], {'sessionUpdate': 'available_commands_update',
                                             'availableCommands': [{'name': 'switched',
                                                                    'description': 'S'}]})
            if os.environ.get('SCRIPTED_LEVELS_AFTER_MODEL') and params.get('configId') == 'model':
                values = os.environ.get('SCRIPTED_MODEL_SELECT', params['value']).split(',')
                levels = {'id': 'effort', 'name': 'Effort', 'type': 'select',
                          'category': 'thought_level', 'currentValue': 'low',
                          'options': [{'value': 'low', 'name': 'Low'},
                                      {'value': 'high', 'name': 'High'}]}
                reply(mid, {'configOptions': [model_select(values, params['value']), levels]})
            else:
                reply(mid, {})
        elif method == 'session/prompt':
            threading.Thread(target=run_turn, args=(mid, params), daemon=True).start()
        elif method == '_session/steering':
            if os.environ.get('SCRIPTED_STEERING') == 'lost':
                reply(mid, {'outcome': 'promptRequired', 'reason': 'noRunningTurn'})
            else:
                reply(mid, {'outcome': 'injected'})
        elif method == 'session/cancel':
            STATE['cancel'].set()
        elif mid is not None:
            fail(mid, -32601, 'unknown method ' + str(method))


if __name__ == '__main__':
    main()
