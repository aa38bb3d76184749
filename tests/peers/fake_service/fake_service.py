#!/usr/bin/python3
"""A scriptable stand-in for the Corvane service's HTTP API, on loopback.

Start:   /usr/bin/python3 fake_service.py [--port N]
It prints one JSON line {"port": N} on standard output once it listens on 127.0.0.1, then reads
one JSON command per line on standard input and answers each with one JSON line:

  {"op": "route", "method": "POST", "path": "/api/...", "answers": [ANSWER, ...]}
      Queues answers for that method and path; each request takes the next one, and the last
      one keeps answering once the others are used up.
  {"op": "requests"}  ->  {"ok": true, "requests": [REQUEST, ...]}
      Every request received so far: {"method", "path", "query", "headers": [[name, value], ...],
      "body" (text, undecodable bytes replaced), "bodyBase64"}.
  {"op": "clear"}     ->  forgets routes and requests.

ANSWER: {"status": 200, "headers": [[name, value], ...], "body": "text", "padTo": N (pad the body
with spaces to N bytes), "chunked": bool (send the body in chunks), "delayHead": s (wait before
the head), "delayBody": s (wait between head and body)}. Without a "content-type" header none is
sent. A request with no route gets 404 text/plain. Standard input closing stops the service.
"""

import argparse
import asyncio
import base64
import json
import sys

from aiohttp import web

routes = {}
requests = []


class ScriptedResponse(web.StreamResponse):
    """Sends exactly the scripted headers: aiohttp would add a content type of its own."""

    omit_content_type = False

    async def _write_headers(self):
        if self.omit_content_type:
            self.headers.popall("Content-Type", None)
        await super()._write_headers()


def answer_bytes(answer):
    body = answer.get("body", "").encode("utf-8")
    pad = answer.get("padTo")
    if pad is not None and len(body) < pad:
        body += b" " * (pad - len(body))
    return body


async def handle(request):
    raw = await request.read()
    requests.append({
        "method": request.method,
        "path": request.path,
        "query": request.query_string,
        "headers": [[k, v] for k, v in request.headers.items()],
        "body": raw.decode("utf-8", "replace"),
        "bodyBase64": base64.b64encode(raw).decode("ascii"),
    })
    queue = routes.get((request.method, request.path))
    if not queue:
        return web.Response(status=404, text="no route", content_type="text/plain")
    answer = queue.pop(0) if len(queue) > 1 else queue[0]
    await asyncio.sleep(answer.get("delayHead", 0))
    body = answer_bytes(answer)
    response = ScriptedResponse(status=answer.get("status", 200))
    for name, value in answer.get("headers", []):
        response.headers.add(name, value)
    response.omit_content_type = "Content-Type" not in response.headers
    if answer.get("chunked"):
        response.enable_chunked_encoding()
    else:
        response.content_length = len(body)
    await response.prepare(request)
    await asyncio.sleep(answer.get("delayBody", 0))
    if answer.get("chunked"):
        step = 65536
        for i in range(0, len(body), step):
            await response.write(body[i:i + step])
    elif body:
        await response.write(body)
    await response.write_eof()
    return response


async def control(stop):
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader(limit=64 * 1024 * 1024)
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            break
        try:
            command = json.loads(line)
            op = command["op"]
            if op == "route":
                routes[(command["method"], command["path"])] = list(command["answers"])
                reply = {"ok": True}
            elif op == "requests":
                reply = {"ok": True, "requests": requests}
            elif op == "clear":
                routes.clear()
                requests.clear()
                reply = {"ok": True}
            else:
                reply = {"ok": False, "error": "unknown op"}
        except Exception as e:  # a bad command is answered, not fatal
            reply = {"ok": False, "error": str(e)}
        sys.stdout.write(json.dumps(reply) + "\n")
        sys.stdout.flush()
    stop.set()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    app = web.Application(client_max_size=16 * 1024 * 1024)
    app.router.add_route("*", "/{tail:.*}", handle)
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", args.port)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    sys.stdout.write(json.dumps({"port": port}) + "\n")
    sys.stdout.flush()
    stop = asyncio.Event()
    task = asyncio.create_task(control(stop))
    await stop.wait()
    task.cancel()
    await runner.cleanup()


if __name__ == "__main__":
    asyncio.run(main())
