#!/usr/bin/python3
"""A scriptable stand-in for the Corvane service's HTTP API, on loopback.

Start:   /usr/bin/python3 fake_service.py [--port N] [--tls DIR [--tls-name NAME]]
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

With --tls it serves HTTPS with a fresh self-signed certificate for NAME (default the address
127.0.0.1), written to DIR/cert.pem; the start line then reads {"port": N, "cert": PATH}, and a
client that trusts PATH (SSL_CERT_FILE) can verify the service.

The command channel: a GET with "Upgrade: websocket" on a path given by {"op": "channel", "path":
P, "refuse": status or null, "delay": s} is upgraded with aiohttp's own WebSocket server (pings are
not answered unless told, so a test controls them). Each upgraded connection gets a number from 1.
  {"op": "ws-send", "text": T, "count": N} or {"op": "ws-send", "binary": BASE64}
      to the newest connection (the text N times, default once)
  {"op": "ws-ping", "payload": T}        a Ping with that payload
  {"op": "ws-answer-pings", "on": bool}  answer the bridge's pings with pongs (default on)
  {"op": "ws-close"}                     a close frame;  {"op": "ws-drop"}: the TCP connection goes
  {"op": "ws-pause", "on": bool}         stop (or resume) reading the newest connection, down to
                                         its TCP socket, so the bridge's writes back up
  {"op": "ws-throttle", "rate": N}       read the newest connection at about N bytes a second
                                         (in slices every 50 ms); 0 or null: at full speed
  {"op": "ws-frames", "clip": N}  ->  {"ok": true, "frames": [{"kind", "data", "size", "time",
      "connection"}, ...]}
      every frame received: kind "text", "binary", "ping", "pong" or "close"; "size" the length of
      "data", which "clip" (optional) cuts to N characters; time in seconds (time.monotonic());
      requests also carry their "time".
"""

import argparse
import asyncio
import base64
import datetime
import ipaddress
import json
import os
import socket
import ssl
import sys
import time

from aiohttp import WSMsgType, web

routes = {}
requests = []
channel = {"path": None, "refuse": None, "delay": 0, "answer_pings": True, "paused": None,
           "sockets": [], "frames": [], "throttle": None}


def socket_transport(ws):
    return ws._req.transport if ws._req is not None else None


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


def small_receive_buffer(transport, size):
    """Keeps the kernel from buffering megabytes for a reader that is slow or stopped, so the
    writer feels it (loopback buffers otherwise grow to tens of megabytes)."""
    sock = transport.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, size)


class Throttle(asyncio.Protocol):
    """Lets about `rate` bytes a second through a transport: it stands between the transport and
    its protocol, pauses reading once a slice's share has arrived and resumes at the next slice."""

    SLICE = 0.05

    def __init__(self, transport, rate):
        self.transport = transport
        self.inner = transport.get_protocol()
        self.share = max(1, int(rate * self.SLICE))
        self.budget = self.share
        small_receive_buffer(transport, 256 * 1024)
        transport.set_protocol(self)
        self.task = asyncio.get_running_loop().create_task(self.refill())

    def data_received(self, data):
        self.budget -= len(data)
        if self.budget <= 0:
            self.transport.pause_reading()
        self.inner.data_received(data)

    def eof_received(self):
        return self.inner.eof_received()

    def connection_lost(self, exc):
        self.task.cancel()
        self.inner.connection_lost(exc)

    def pause_writing(self):
        self.inner.pause_writing()

    def resume_writing(self):
        self.inner.resume_writing()

    async def refill(self):
        while True:
            await asyncio.sleep(self.SLICE)
            self.budget = self.share
            if not self.transport.is_closing():
                self.transport.resume_reading()

    def stop(self):
        self.task.cancel()
        if not self.transport.is_closing():
            self.transport.set_protocol(self.inner)
            self.transport.resume_reading()


async def serve_channel(request):
    await asyncio.sleep(channel["delay"])
    if channel["refuse"]:
        return web.Response(status=channel["refuse"], text="refused")
    ws = web.WebSocketResponse(autoping=False, max_msg_size=64 * 1024 * 1024)
    await ws.prepare(request)
    channel["sockets"].append(ws)
    number = len(channel["sockets"])
    kinds = {WSMsgType.TEXT: "text", WSMsgType.BINARY: "binary", WSMsgType.PING: "ping",
             WSMsgType.PONG: "pong", WSMsgType.CLOSE: "close"}
    while True:
        if channel["paused"] is not None:
            await channel["paused"].wait()
        msg = await ws.receive()
        if msg.type in (WSMsgType.CLOSED, WSMsgType.ERROR, WSMsgType.CLOSING):
            break
        data = msg.data
        if isinstance(data, (bytes, bytearray)):
            data = base64.b64encode(bytes(data)).decode("ascii")
        elif not isinstance(data, str):
            data = str(data)
        channel["frames"].append({"kind": kinds.get(msg.type, str(msg.type)), "data": data,
                                  "size": len(data), "time": time.monotonic(),
                                  "connection": number})
        if msg.type == WSMsgType.PING and channel["answer_pings"]:
            await ws.pong(msg.data)
        if msg.type == WSMsgType.CLOSE:
            break
    return ws


async def handle(request):
    if channel["path"] == request.path and request.headers.get("Upgrade", "").lower() == "websocket":
        requests.append({"method": request.method, "path": request.path,
                         "query": request.query_string, "time": time.monotonic(),
                         "headers": [[k, v] for k, v in request.headers.items()],
                         "body": "", "bodyBase64": ""})
        return await serve_channel(request)
    raw = await request.read()
    requests.append({
        "time": time.monotonic(),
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
            elif op == "channel":
                channel.update(path=command["path"], refuse=command.get("refuse"),
                               delay=command.get("delay", 0))
                reply = {"ok": True}
            elif op.startswith("ws-"):
                reply = await channel_op(op, command)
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


async def channel_op(op, command):
    if op == "ws-frames":
        clip = command.get("clip")
        if clip is None:
            return {"ok": True, "frames": channel["frames"]}
        return {"ok": True, "frames": [dict(f, data=f["data"][:clip]) for f in channel["frames"]]}
    if op == "ws-answer-pings":
        channel["answer_pings"] = bool(command["on"])
        return {"ok": True}
    if op == "ws-pause":
        transport = socket_transport(channel["sockets"][-1]) if channel["sockets"] else None
        if command["on"]:
            channel["paused"] = asyncio.Event()
            if transport is not None:
                small_receive_buffer(transport, 64 * 1024)
                transport.pause_reading()
        elif channel["paused"] is not None:
            channel["paused"].set()
            channel["paused"] = None
            if transport is not None:
                transport.resume_reading()
        return {"ok": True}
    if not channel["sockets"]:
        return {"ok": False, "error": "no connection"}
    ws = channel["sockets"][-1]
    if op == "ws-throttle":
        if channel["throttle"] is not None:
            channel["throttle"].stop()
            channel["throttle"] = None
        transport = socket_transport(ws)
        if command.get("rate") and transport is not None:
            channel["throttle"] = Throttle(transport, command["rate"])
        return {"ok": True}
    if op == "ws-send":
        if "binary" in command:
            await ws.send_bytes(base64.b64decode(command["binary"]))
        else:
            for _ in range(command.get("count", 1)):
                await ws.send_str(command["text"])
    elif op == "ws-ping":
        await ws.ping(command.get("payload", "").encode("utf-8"))
    elif op == "ws-close":
        await ws.close()
    elif op == "ws-drop":
        transport = socket_transport(ws)
        if transport is not None:
            transport.abort()
    else:
        return {"ok": False, "error": "unknown op"}
    return {"ok": True}


def make_certificate(directory, name):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    try:
        alt = x509.IPAddress(ipaddress.ip_address(name))
    except ValueError:
        alt = x509.DNSName(name)
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    now = datetime.datetime.utcnow()
    cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(minutes=5))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName([alt]), critical=False)
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .sign(key, hashes.SHA256()))
    cert_path = os.path.join(directory, "cert.pem")
    key_path = os.path.join(directory, "key.pem")
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert_path, key_path)
    return cert_path, context


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--tls")
    parser.add_argument("--tls-name", default="127.0.0.1")
    args = parser.parse_args()
    cert_path, context = (None, None)
    if args.tls:
        cert_path, context = make_certificate(args.tls, args.tls_name)
    app = web.Application(client_max_size=16 * 1024 * 1024)
    app.router.add_route("*", "/{tail:.*}", handle)
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", args.port, ssl_context=context)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    start = {"port": port}
    if cert_path:
        start["cert"] = cert_path
    sys.stdout.write(json.dumps(start) + "\n")
    sys.stdout.flush()
    stop = asyncio.Event()
    task = asyncio.create_task(control(stop))
    await stop.wait()
    task.cancel()
    await runner.cleanup()


if __name__ == "__main__":
    asyncio.run(main())
