#!/usr/bin/python3
"""A real Socket.IO signalling server (python-socketio on aiohttp) plus stubs of the host HTTP API
and of the instance-metadata endpoint, for the host agent's tests.

Runs on 127.0.0.1 with a free port (or --host/--port), printed as "PORT <n>" on stdout. Tests
script it through JSON requests under /control/ and read back what the host sent (GET
/control/log).

It also stands in for the service's viewer side: /viewer/ serves the controller page, which
starts a remote session with the device code and password the host was given, and relays the
session's offer, answer and candidates between the page and the host (see viewer_relay.py).
"""
import argparse
import asyncio
import json
import logging
import sys
import time

import engineio
import socketio
from aiohttp import web

from viewer_relay import ViewerRelay

parser = argparse.ArgumentParser()
parser.add_argument("--ping-interval", type=float, default=25.0)
parser.add_argument("--ping-timeout", type=float, default=20.0)
parser.add_argument("--host", default="127.0.0.1")
parser.add_argument("--port", type=int, default=0)
# HTTPS with this certificate and key (PEM files), as the stream service a bridge points its host
# agent at.
parser.add_argument("--tls-cert")
parser.add_argument("--tls-key")
# Each request on standard error (the desks' logs show what reached the service).
parser.add_argument("--log-requests", action="store_true")
# The ICE servers a session start is given (a JSON list; "[]" for none of the service's own).
# Without it the service answers 404 and the host falls back to its own STUN server.
parser.add_argument("--ice-servers", type=json.loads)
args = parser.parse_args()

sio = socketio.AsyncServer(async_mode="aiohttp", ping_interval=args.ping_interval,
                           ping_timeout=args.ping_timeout, logger=False, engineio_logger=False)
LOOPBACK = ("127.0.0.1", "::1", "::ffff:127.0.0.1")


@web.middleware
async def only_viewers_from_afar(request, handler):
    # Bound beyond loopback (a demo opened from another machine), the rest is the host's side:
    # the credential stubs and the control routes would hand out the device password.
    if request.remote not in LOOPBACK and not request.path.startswith("/viewer/") and request.path != "/":
        raise web.HTTPForbidden(text="only the viewer pages are served to other machines")
    return await handler(request)


# Room for the huge events a test sends through /control/emit.
app = web.Application(middlewares=[only_viewers_from_afar], client_max_size=64 << 20)
sio.attach(app)

T0 = time.monotonic()
state = {
    "events": [],       # what the host emitted
    "connects": [],     # Socket.IO connects
    "disconnects": [],
    "http": [],         # API and metadata requests
    "create": {"status": 200, "body": {"code": 200, "message": "ok",
                                        "data": {"uuid": "dev-0001", "password": "pw-0001"}}},
    "login": {"status": 200, "body": {"code": 200, "message": "ok",
                                       "data": {"uuid": "", "password": ""}}},
    "metadata": [{"status": 404, "body": ""}],
    # The ICE-server list of a session start; 404 lets the host fall back to its STUN server.
    "ice": {"status": 404, "body": ""},
}
if args.ice_servers is not None:
    state["ice"] = {"status": 200, "body": {"code": 200, "message": "ok",
                                            "data": {"iceServers": args.ice_servers}}}


def now():
    return round(time.monotonic() - T0, 4)


@sio.event
async def connect(sid, environ, auth=None):
    # A second connect on the same Engine.IO session never gets here: python-socketio answers it
    # with a connect error ("44") itself.
    eio_sid = sio.manager.eio_sid_from_sid(sid, "/")
    state["connects"].append({"t": now(), "sid": sid, "eio": eio_sid})


@sio.event
async def disconnect(sid):
    state["disconnects"].append({"t": now(), "sid": sid})


@sio.on("*")
async def any_event(event, sid, *data):
    record = {"t": now(), "sid": sid, "event": event,
              "data": data[0] if len(data) == 1 else list(data)}
    state["events"].append(record)
    viewers.host_event(record)


async def control_emit(request):
    body = await request.json()
    # "count" repeats the event back to back: a flood from the server's side; "{n}" in its data
    # becomes each one's index.
    text = json.dumps(body.get("data"))
    for n in range(body.get("count", 1)):
        data = json.loads(text.replace("{n}", str(n))) if "{n}" in text else body.get("data")
        await sio.emit(body["event"], data, to=body.get("to"))
    return web.json_response({"ok": True})


async def control_raw_open(request):
    # A second Engine.IO open packet on every live connection.
    for eio_sid in list(sio.eio.sockets.keys()):
        sock = sio.eio.sockets[eio_sid]
        await sock.send(engineio.packet.Packet(engineio.packet.OPEN, {
            "sid": eio_sid, "upgrades": [], "pingTimeout": 20000, "pingInterval": 25000}))
    return web.json_response({"ok": True})


async def control_raw_message(request):
    # A Socket.IO packet written by the test itself ("2[...]" an event), to every live connection:
    # what python-socketio's own encoder would not write (nesting deeper than Python's JSON takes).
    body = await request.json()
    for eio_sid in list(sio.eio.sockets.keys()):
        await sio.eio.send(eio_sid, body["text"])
    return web.json_response({"ok": True})


async def control_disconnect(request):
    for eio_sid in list(sio.eio.sockets.keys()):
        await sio.eio.disconnect(eio_sid)
    return web.json_response({"ok": True})


async def control_config(request):
    body = await request.json()
    for key in ("create", "login", "metadata", "ice", "viewer_ice"):
        if key in body:
            state[key] = body[key]
    return web.json_response({"ok": True})


async def control_log(request):
    return web.json_response({k: state[k] for k in ("events", "connects", "disconnects", "http")} |
                             {"now": now()})


async def scripted(request, reply):
    text = await request.text()
    state["http"].append({"t": now(), "method": request.method, "path": request.path_qs,
                          "body": text, "content_type": request.headers.get("Content-Type", "")})
    delay = reply.get("delay", 0)
    if delay:
        await asyncio.sleep(delay)
    body = reply.get("body", "")
    if not isinstance(body, str):
        body = json.dumps(body)
    return web.Response(status=reply.get("status", 200), text=body,
                        content_type=reply.get("content_type", "application/json"))


async def desk_user_create(request):
    return await scripted(request, state["create"])


async def desk_user_login(request):
    return await scripted(request, state["login"])


async def ice_servers(request):
    return await scripted(request, state["ice"])


async def instance_id(request):
    replies = state["metadata"]
    reply = replies.pop(0) if len(replies) > 1 else replies[0]
    return await scripted(request, reply)


app.router.add_post("/control/emit", control_emit)
app.router.add_post("/control/raw_open", control_raw_open)
app.router.add_post("/control/raw_message", control_raw_message)
app.router.add_post("/control/disconnect", control_disconnect)
app.router.add_post("/control/config", control_config)
app.router.add_get("/control/log", control_log)
app.router.add_post("/desk_user/create", desk_user_create)
app.router.add_post("/desk_user/login", desk_user_login)
app.router.add_get("/latest/meta-data/instance-id", instance_id)
app.router.add_route("*", "/webrtc/ice-servers", ice_servers)
viewers = ViewerRelay(sio, state)
viewers.attach(app)


async def main():
    logging.basicConfig(stream=sys.stderr, level=logging.WARNING, format="%(asctime)s %(message)s")
    if args.log_requests:
        logging.getLogger("aiohttp.access").setLevel(logging.INFO)
    runner = web.AppRunner(app)
    await runner.setup()
    context = None
    if args.tls_cert:
        import ssl
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.tls_cert, args.tls_key)
    site = web.TCPSite(runner, args.host, args.port, ssl_context=context)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    print(f"PORT {port}", flush=True)
    # Ends when the test closes our stdin (or kills us).
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.read)
    await runner.cleanup()


asyncio.run(main())
