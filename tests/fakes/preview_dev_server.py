#!/usr/bin/python3
"""A development server for the preview tests, on Debian's python3 with python3-aiohttp.

Usage: preview_dev_server.py (run in the project folder it serves)

Listens on 127.0.0.1 at a port of its choosing and prints "Serving HTTP on 127.0.0.1 port <n>"
once it accepts connections. Routes:
  GET  /headers  the request line and every header as "name: value" lines, names in lower case
  POST /echo     the request body, unchanged
  GET  /ws       a WebSocket that sends every message back as it came (text or binary)
  GET  /<file>   a file of the working folder
"""

import asyncio
import os

from aiohttp import WSMsgType, web


async def headers(request):
    lines = [f"{request.method} {request.path_qs}"]
    lines += [f"{name.lower()}: {value}" for name, value in request.headers.items()]
    return web.Response(text="\n".join(lines) + "\n")


async def echo(request):
    return web.Response(body=await request.read(), content_type="application/octet-stream")


async def socket(request):
    ws = web.WebSocketResponse(max_msg_size=0)
    await ws.prepare(request)
    async for message in ws:
        if message.type == WSMsgType.TEXT:
            await ws.send_str(message.data)
        elif message.type == WSMsgType.BINARY:
            await ws.send_bytes(message.data)
    return ws


async def main():
    app = web.Application(client_max_size=64 << 20)
    app.router.add_get("/headers", headers)
    app.router.add_post("/echo", echo)
    app.router.add_get("/ws", socket)
    app.router.add_static("/", os.getcwd())
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    print(f"Serving HTTP on 127.0.0.1 port {port}", flush=True)
    await asyncio.Event().wait()


asyncio.run(main())
