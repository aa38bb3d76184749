#!/usr/bin/python3
"""The stand-in service with its web workspace, over HTTPS with a demo certificate authority.

Start:  /usr/bin/python3 workspace_service.py --tls-dir DIR [--listen ADDR] [--port N]
        [--name NAME ...] [--dom-viewer DIR]
It makes the demo authority in DIR (ca.pem, server.pem, server-key.pem; see demo_ca.py) for the
listen address and the names given, listens on ADDR (default 127.0.0.1), and prints one JSON line:
{"port", "origin", "ca", "cert", "key", "spki"}. Standard input closing stops it.

What the bridge meets (its device API, as a real service answers it):
  POST /api/cli/v1/devices     "register" {id, name, code} and "unpair" {id}, bearer = device secret;
                               answers {"paired": bool}. A device id keeps the secret it first
                               registered with; another secret for it is refused with 403.
  POST /api/bridge/v1/gateway  {id}, same bearer: {"url": wss channel, "ticket", "paired"}; the
                               ticket opens the channel once, within 60 s.
  GET  /api/bridge/v1/channel  the command channel (WebSocket, "authorization: Bearer <ticket>").
What a user meets:
  GET  /workspace              the workspace page: confirm the pairing code, list the catalogue,
                               open an application in DOM mode (the DOM viewer) or in stream mode.
  GET  /dom-viewer/...         the DOM viewer page (built bundle folder given by --dom-viewer).
  /workspace/api/*             the page's JSON calls (below); they need the header
                               "x-workspace: 1", which a page of another origin cannot send
                               without a preflight this service never grants.
    GET  devices                       [{id, name, paired, online, code}]
    POST pair      {code}              confirms a registered code: that device becomes paired and
                                       gets the "paired" command when its channel is up
    POST command   {device, command}   sends one command ("discover", "open", "dom-offer",
                                       "detach", "dom-close", "input") and answers its result
                                       (the bridge's {"messages": [...]}, {answer, candidates}
                                       or {"error": text}); {"error"} also when the device has
                                       no channel or does not answer within 150 s
"""
import argparse
import asyncio
import hmac
import json
import os
import re
import secrets
import sys
import time
import uuid

from aiohttp import WSMsgType, web

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from demo_ca import DemoAuthority  # noqa: E402

PAGE_DIR = os.path.join(HERE, "page")
TICKET_LIFE = 60.0
COMMAND_WAIT = 150.0  # the bridge holds a request up to 135 s
WORKSPACE_COMMANDS = ("discover", "open", "dom-offer", "detach", "dom-close", "input")
CODE = re.compile(r"^[0-9A-F]{16}$")


class Device:
    def __init__(self, device_id, secret):
        self.id = device_id
        self.secret = secret
        self.name = ""
        self.code = None
        self.code_time = 0.0
        self.paired = False
        self.socket = None
        self.waiting = {}  # request id -> future of its result

    def view(self):
        return {"id": self.id, "name": self.name, "paired": self.paired,
                "online": self.socket is not None, "code": self.code}


class Service:
    def __init__(self, origin):
        self.origin = origin
        self.devices = {}
        self.tickets = {}  # ticket -> (device id, expiry)
        self.log = []

    def note(self, event):
        """Keeps what happened for the page and tests, and writes it to standard error."""
        event["time"] = round(time.monotonic(), 3)
        self.log.append(event)
        print(json.dumps(event, ensure_ascii=False), file=sys.stderr, flush=True)

    # ---- the bridge's side ----------------------------------------------------------------

    def _bearer(self, request):
        value = request.headers.get("authorization", "")
        return value[len("Bearer "):] if value.startswith("Bearer ") else None

    def _device_for(self, request, device_id):
        """The device whose secret the request carries, or None."""
        device = self.devices.get(device_id)
        token = self._bearer(request)
        if device is None or token is None or not hmac.compare_digest(device.secret, token):
            return None
        return device

    async def devices_api(self, request):
        try:
            action = await request.json()
            kind, device_id = action["type"], str(uuid.UUID(action["id"]))
        except (ValueError, KeyError, TypeError):
            return web.json_response({"error": "bad action"}, status=400)
        token = self._bearer(request)
        if not token:
            return web.json_response({"error": "no credential"}, status=401)
        device = self.devices.get(device_id)
        if device is not None and not hmac.compare_digest(device.secret, token):
            return web.json_response({"error": "not this device"}, status=403)
        if kind == "register":
            if device is None:
                device = self.devices[device_id] = Device(device_id, token)
            code = action.get("code")
            if isinstance(code, str) and CODE.match(code):
                device.name = str(action.get("name", ""))[:200]
                device.code, device.code_time = code, time.monotonic()
            self.note({"event": "register", "device": device_id, "paired": device.paired})
            return web.json_response({"paired": device.paired})
        if kind == "unpair" and device is not None:
            device.paired = False
            return web.json_response({"paired": False})
        return web.json_response({"error": "unknown action"}, status=400)

    async def gateway_api(self, request):
        try:
            body = await request.json()
            device = self._device_for(request, str(uuid.UUID(body["id"])))
        except (ValueError, KeyError, TypeError):
            return web.json_response({"error": "bad request"}, status=400)
        if device is None:
            return web.json_response({"error": "not this device"}, status=403)
        ticket = secrets.token_urlsafe(24)
        self.tickets[ticket] = (device.id, time.monotonic() + TICKET_LIFE)
        url = self.origin.replace("https://", "wss://", 1) + "/api/bridge/v1/channel"
        return web.json_response({"url": url, "ticket": ticket, "paired": device.paired})

    async def channel(self, request):
        ticket = self._bearer(request) or ""
        device_id, expiry = self.tickets.pop(ticket, (None, 0.0))
        device = self.devices.get(device_id)
        if device is None or expiry < time.monotonic():
            return web.Response(status=401, text="no ticket")
        ws = web.WebSocketResponse(autoping=True, heartbeat=None, max_msg_size=64 * 1024 * 1024)
        await ws.prepare(request)
        old, device.socket = device.socket, ws
        if old is not None:
            await old.close()
        self.note({"event": "channel", "device": device.id})
        try:
            async for msg in ws:
                if msg.type != WSMsgType.TEXT:
                    continue
                with_reply = json.loads(msg.data)
                future = device.waiting.pop(with_reply.get("requestId"), None)
                if future is not None and not future.done():
                    future.set_result(with_reply.get("result"))
        finally:
            self.note({"event": "channel-ended", "device": device.id})
            if device.socket is ws:
                device.socket = None
                for future in device.waiting.values():
                    if not future.done():
                        future.set_result({"error": "设备指令连接已断开"})
                device.waiting.clear()
        return ws

    async def send(self, device, command, wait=COMMAND_WAIT):
        if device.socket is None:
            return {"error": "设备不在线"}
        request_id = str(uuid.uuid4())
        future = asyncio.get_running_loop().create_future()
        device.waiting[request_id] = future
        text = json.dumps({"requestId": request_id, "command": command}, separators=(",", ":"),
                          ensure_ascii=False)
        self.note({"event": "command", "device": device.id, "type": command.get("type"),
                   "text": text[:3000]})
        await device.socket.send_str(text)
        try:
            result = await asyncio.wait_for(future, wait)
            self.note({"event": "result", "device": device.id, "type": command.get("type"),
                       "result": json.dumps(result, ensure_ascii=False)[:400]})
            return result
        except asyncio.TimeoutError:
            device.waiting.pop(request_id, None)
            return {"error": "设备没有应答"}

    # ---- the user's side ------------------------------------------------------------------

    async def page(self, request):
        name = request.match_info.get("name") or "index.html"
        return self._static(PAGE_DIR, name)

    def _static(self, folder, name):
        types = {".html": "text/html", ".js": "text/javascript", ".css": "text/css",
                 ".map": "application/json"}
        path = os.path.realpath(os.path.join(folder, name))
        if (not path.startswith(os.path.realpath(folder) + os.sep) or not os.path.isfile(path) or
                os.path.splitext(path)[1] not in types):
            raise web.HTTPNotFound()
        with open(path, "rb") as f:
            return web.Response(body=f.read(), content_type=types[os.path.splitext(path)[1]],
                                headers={"Cache-Control": "no-store"})

    @web.middleware
    async def workspace_calls(self, request, handler):
        if request.path.startswith("/workspace/api/") and request.headers.get("x-workspace") != "1":
            return web.json_response({"error": "workspace calls only"}, status=403)
        return await handler(request)

    async def list_devices(self, request):
        return web.json_response([d.view() for d in self.devices.values()])

    async def pair(self, request):
        body = await request.json()
        code = re.sub(r"[\s-]", "", str(body.get("code", ""))).upper()
        device = next((d for d in self.devices.values()
                       if d.code is not None and hmac.compare_digest(d.code, code)), None)
        # The bridge treats its code as valid for 10 minutes.
        if device is None or time.monotonic() - device.code_time > 600:
            return web.json_response({"ok": False, "error": "配对码无效或已过期"})
        device.paired, device.code = True, None
        self.note({"event": "paired", "device": device.id})
        if device.socket is not None:
            asyncio.create_task(self.send(device, {"type": "paired"}))
        return web.json_response({"ok": True, "device": device.view()})

    async def command(self, request):
        body = await request.json()
        device = self.devices.get(str(body.get("device", "")))
        command = body.get("command")
        if device is None or not device.paired:
            return web.json_response({"error": "设备未配对"})
        if not isinstance(command, dict) or command.get("type") not in WORKSPACE_COMMANDS:
            return web.json_response({"error": "不支持的指令"})
        # The bridge drops a channel that carries a malformed command: check what the page gave.
        if command["type"] != "discover" and not all(
                isinstance(command.get(k), str) and command[k] for k in ("id", "applicationId")):
            return web.json_response({"error": "指令缺少应用或路由"})
        return web.json_response(await self.send(device, command))

    async def events(self, request):
        return web.json_response(self.log)


def build_app(service, dom_viewer):
    app = web.Application(middlewares=[service.workspace_calls], client_max_size=16 * 1024 * 1024)
    app.router.add_post("/api/cli/v1/devices", service.devices_api)
    app.router.add_post("/api/bridge/v1/gateway", service.gateway_api)
    app.router.add_get("/api/bridge/v1/channel", service.channel)
    app.router.add_get("/workspace/api/devices", service.list_devices)
    app.router.add_get("/workspace/api/events", service.events)
    app.router.add_post("/workspace/api/pair", service.pair)
    app.router.add_post("/workspace/api/command", service.command)
    app.router.add_get("/workspace", service.page)
    app.router.add_get("/workspace/{name:[a-z.-]+}", service.page)
    if dom_viewer:
        async def viewer(request):
            return service._static(dom_viewer, request.match_info.get("name") or "index.html")
        app.router.add_get("/dom-viewer/", viewer)
        app.router.add_get("/dom-viewer/{name:[a-z.-]+}", viewer)
    return app


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--tls-dir", required=True)
    parser.add_argument("--name", action="append", default=[],
                        help="another name or address the certificate is for")
    parser.add_argument("--dom-viewer", help="folder of the built DOM viewer page")
    args = parser.parse_args()
    authority = DemoAuthority(args.tls_dir, [args.listen, *args.name])
    service = Service("")
    runner = web.AppRunner(build_app(service, args.dom_viewer), access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, args.listen, args.port, ssl_context=authority.server_context())
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    service.origin = f"https://{args.listen}:{port}"
    print(json.dumps({"port": port, "origin": service.origin, **authority.record()}), flush=True)
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.read)
    await runner.cleanup()


if __name__ == "__main__":
    asyncio.run(main())
