"""The viewer side of the stand-in service: a controller page starts a remote session on a host
that joined with the device code and password it was given, and the session's signalling is
relayed between the page (plain HTTP) and the host (Socket.IO)."""
import asyncio
import os
import secrets

from aiohttp import web

PAGE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "viewer")
PAGE_FILES = {"": ("index.html", "text/html"), "index.html": ("index.html", "text/html"),
              "viewer.js": ("viewer.js", "text/javascript")}
RELAYED = ("nativeWebRtcOffer", "nativeWebRtcCandidate")
POLL_WAIT = 15.0


def _relay_of(record):
    data = record.get("data")
    if isinstance(data, dict) and isinstance(data.get("data"), dict):
        return data["data"]
    return data if isinstance(data, dict) else {}


class ViewerRelay:
    def __init__(self, sio, state):
        self.sio = sio
        self.state = state
        self.sessions = {}  # session id -> {"host": sid, "events": [...], "changed": Event}
        self.count = 0

    def attach(self, app):
        app.router.add_post("/viewer/start", self.start)
        app.router.add_get("/viewer/poll", self.poll)
        app.router.add_post("/viewer/answer", self.answer)
        app.router.add_post("/viewer/candidate", self.candidate)
        app.router.add_post("/viewer/restart", self.restart)
        app.router.add_post("/viewer/end", self.end)
        app.router.add_get("/viewer/{name:[a-z.]*}", self.page)  # after the fixed paths
        # Player links are on the origin itself: the page at "/" too.
        app.router.add_get("/", self.page)
        self.state.setdefault("viewer_ice", [])

    def host_event(self, record):
        if record["event"] not in RELAYED:
            return
        session = self.sessions.get(_relay_of(record).get("sessionId"))
        if session is None or session["host"] != record["sid"]:
            return
        session["events"].append({"event": record["event"], "data": _relay_of(record)})
        session["changed"].set()

    def _joined_host(self, device, password):
        """The newest host socket that joined with these credentials and is still connected."""
        gone = {d["sid"] for d in self.state["disconnects"]}
        for record in reversed(self.state["events"]):
            if record["event"] != "voQuenbyJoin" or record["sid"] in gone:
                continue
            join = _relay_of(record)
            if (secrets.compare_digest(str(join.get("deskUserUuid", "")), device) and
                    secrets.compare_digest(str(join.get("deskUserPassword", "")), password)):
                return record["sid"]
        return None

    async def page(self, request):
        entry = PAGE_FILES.get(request.match_info.get("name", ""))
        if entry is None:
            raise web.HTTPNotFound()
        with open(os.path.join(PAGE_DIR, entry[0]), encoding="utf-8") as f:
            return web.Response(text=f.read(), content_type=entry[1],
                                headers={"Cache-Control": "no-store"})

    async def _session(self, request):
        body = await request.json()
        session = self.sessions.get(body.get("session"))
        if session is None:
            raise web.HTTPNotFound(text="no such session")
        return body, session

    async def start(self, request):
        body = await request.json()
        device, password = str(body.get("device", "")), str(body.get("password", ""))
        host = self._joined_host(device, password)
        if host is None:
            return web.json_response({"error": "电脑不在线，或设备码、密码有误，请确认后重新打开画面。"}, status=403)
        self.count += 1
        session_id = secrets.token_hex(8)
        viewer = f"viewer-{self.count}"
        self.sessions[session_id] = {"host": host, "viewer": viewer, "events": [],
                                     "changed": asyncio.Event()}
        data = {"sender": viewer, "receiver": device, "roomId": f"room-{session_id}",
                "deskUserUuid": viewer, "remoteDeskUserUuid": device,
                "maxBitrate": body.get("maxBitrate", 2000), "maxFramerate": body.get("maxFramerate", 30),
                "resolutionRatio": body.get("resolutionRatio", 1.0),
                "audioContentHint": "", "videoContentHint": "detail"}
        grant = {"id": session_id, "token": secrets.token_hex(8), "socketId": host,
                 "peerId": viewer, "offerer": True}
        await self.sio.emit("voQuenbyStartRemoteResult", {"code": 0, "data": data, "session": grant},
                            to=host)
        return web.json_response({"session": session_id, "iceServers": self.state["viewer_ice"]})

    async def poll(self, request):
        session = self.sessions.get(request.query.get("session"))
        if session is None:
            raise web.HTTPNotFound(text="no such session")
        after = int(request.query.get("after", "0"))
        if len(session["events"]) <= after and request.query.get("session") in self.sessions:
            session["changed"].clear()
            try:
                await asyncio.wait_for(session["changed"].wait(), POLL_WAIT)
            except asyncio.TimeoutError:
                pass
        return web.json_response({"events": session["events"][after:], "next": len(session["events"])})

    async def _to_host(self, session, event, relay):
        await self.sio.emit(event, {"data": relay}, to=session["host"])
        return web.json_response({"ok": True})

    async def answer(self, request):
        body, session = await self._session(request)
        return await self._to_host(session, "nativeWebRtcAnswer",
                                   {"sessionId": body["session"], "sdp": body.get("sdp")})

    async def candidate(self, request):
        body, session = await self._session(request)
        return await self._to_host(session, "nativeWebRtcCandidate",
                                   {"sessionId": body["session"], "candidate": body.get("candidate")})

    async def restart(self, request):
        body, session = await self._session(request)
        return await self._to_host(session, "nativeWebRtcRestart", {"sessionId": body["session"]})

    async def end(self, request):
        body, session = await self._session(request)
        # Forgotten here: the page's next poll gets 404 and stops.
        del self.sessions[body["session"]]
        session["changed"].set()
        return await self._to_host(session, "voQuenbySessionEnded",
                                   {"sessionId": body["session"], "peerId": session["viewer"],
                                    "reason": body.get("reason", "closed")})
