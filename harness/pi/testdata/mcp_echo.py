"""A one-tool MCP server over stdio for the bridge test: "echo" answers its text back."""
import json
import sys

for line in sys.stdin:
    msg = json.loads(line)
    if 'id' not in msg:
        continue
    method = msg.get('method')
    if method == 'initialize':
        result = {'protocolVersion': '2024-11-05', 'capabilities': {'tools': {}},
                  'serverInfo': {'name': 'echo', 'version': '1'}}
    elif method == 'tools/list':
        result = {'tools': [{'name': 'echo', 'description': 'Echo a text',
                             'inputSchema': {'type': 'object',
                                             'properties': {'text': {'type': 'string'}},
                                             'required': ['text']}}]}
    elif method == 'tools/call':
        text = msg['params']['arguments'].get('text', '')
        result = {'content': [{'type': 'text', 'text': 'echoed ' + text}]}
    else:
        result = {}
    sys.stdout.write(json.dumps({'jsonrpc': '2.0', 'id': msg['id'], 'result': result}) + '\n')
    sys.stdout.flush()
