#!/usr/bin/python3
"""Hostile peers against the running programs: a table of cases per entry point, each sent by a
real peer, after which the program must still be running, must have answered with its error where
it has one, and must still serve a normal viewer.

    hostile_test.py --build <build dir> bridge|host|application|host_floods

bridge: the device agent (the test runner with the built-in sessions) behind the fake service's
        command channel, with aiortc viewers offering the control channel "cv-control-v1".
host:   CorvaneHost on an Xvfb desk behind the Socket.IO stand-in, with aiortc as its controller
        on "MessageChannel" and "ImageTransfer".
application: the bridge in DOM mode on a Chromium application whose page turns hostile (driven
        through its own DevTools port): the recorder's binding abused, floods, a page that never
        answers again; and the viewer's valid requests repeated 10,000 times.
host_floods: the host under floods from its signalling server (candidates of a live and of an
        unanswered session, unknown events) and its controller (stray image bytes, moves).

The application and flood groups print the program's peak memory and CPU seconds of each case.

Each group builds its own desk in a network namespace of its own; exit 0 passes, 1 fails, 77 skips
(no namespace without root).
"""
import asyncio
import base64
import contextlib
import json
import os
import struct
import subprocess
import sys
import time
import uuid
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bridge_commands_test as commands  # noqa: E402
import world  # noqa: E402
from bridge_commands_test import check  # noqa: E402
from world import wait_for  # noqa: E402

GROUPS = {}
FAILED = "DOM 连接未能建立，请重试。"


def group(fn):
    GROUPS[fn.__name__] = fn
    return fn


def memory_kib(pid):
    """Resident memory and thread count of a process."""
    rss = threads = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return rss, threads


# ---- the bridge ---------------------------------------------------------------------------------

class Viewer(commands.DomViewer):
    """An aiortc viewer that can stop anywhere on the way to the handshake."""

    def __init__(self, desk, name, channels=({"label": "cv-control-v1"},)):
        super().__init__(desk, channels, name=f"viewer-{name}")
        self.desk = desk
        self.name = name
        self.key = os.urandom(32).hex()
        self.route = str(uuid.uuid4())
        self.request = None

    async def answered(self, application=None):
        """"dom-offer" with this viewer's offer; the answer back to it; its channel open. Each viewer
        shows an application of its own: a new route for an application ends its other routes."""
        self.request = self.desk.send({"type": "dom-offer", "id": self.route,
                                       "applicationId": application or f"hostile-{self.name}",
                                       "offer": await self.offer(), "key": self.key, "iceServers": []})
        result = await wait_for(lambda: self.desk.results().get(self.request), 30, 0.1, f"{self.name}: the answer")
        check("answer" in result, f"{self.name}: dom-offer: {result}")
        self.send({"type": "answer", "sdp": result["answer"]})
        try:
            await wait_for(lambda: self.event("open", "cv-control-v1"), 20, 0.1, f"{self.name}: the channel")
        except TimeoutError:
            sys.stderr.write(f"{self.name}: {self.lines.snapshot()}\n{self.proc.text()[-2000:]}\n")
            raise

    async def ready(self, application=None):
        await self.answered(application)
        self.send({"framed": {"type": "hello", "key": self.key}, "id": 0})
        await wait_for(lambda: {"type": "ready"} in self.messages(), 20, 0.1, f"{self.name}: ready")

    def event(self, kind, label=None):
        return [l for l in self.lines.snapshot()
                if l.get("event") == kind and (label is None or l.get("label") == label)]

    def ended(self):
        return [l for l in self.lines.snapshot() if l.get("event") == "state" and l["state"] in ("closed", "failed")]

    def result(self):
        return self.desk.results().get(self.request) or {}

    async def failed(self):
        await wait_for(lambda: self.result().get("error"), 30, 0.1, f"{self.name}: the error reply")
        check(self.result() == {"error": FAILED}, f"{self.name}: {self.result()}")

    async def alive(self, or_ended=False, limit=20):
        """A ping is answered with a pong. With `or_ended`, a link the bridge has ended instead
        also ends the wait (False), rather than the wait running to its limit."""
        before = self.messages().count({"type": "pong"})
        self.send({"framed": {"type": "ping"}, "id": 0})

        def answered():
            if self.messages().count({"type": "pong"}) > before:
                return "pong"
            return or_ended and (self.event("close", "cv-control-v1") or self.ended()) and "ended"
        try:
            return await wait_for(answered, limit, 0.1, f"{self.name}: a pong") == "pong"
        except TimeoutError:
            sys.stderr.write(f"{self.name}: {self.result()} {self.lines.snapshot()[-5:]}\n")
            raise

    def close(self):
        self.proc.stop(grace=2.0)


def frame(msg_id, index, count, chunk):
    return {"text": json.dumps([msg_id, index, count, chunk])}


def framed(value, **kw):
    return {"framed": value, "id": 0, **kw}


async def bridge_alive(desk):
    check(desk.runner.poll() is None, "the bridge ended: " + desk.runner_text()[-3000:])
    # Sent again until answered: a channel just made may not take frames yet.
    for _ in range(10):
        with contextlib.suppress(TimeoutError):
            result = await desk.ask({"type": "paired"}, 3)
            check(result == {"messages": []}, f"paired: {result}")
            return
    raise AssertionError("the command channel answers nothing")


def channel_requests(desk):
    return [r for r in desk.command({"op": "requests"})["requests"] if r["path"] == commands.CHANNEL_PATH]


async def frame_ends_connection(desk, op):
    """The bridge gives up its command channel on this frame and connects again."""
    before = len(channel_requests(desk))
    desk.command(op)

    def again():
        # The agent's wait between attempts only grows; a disconnect request (of no connection)
        # ends it at once.
        desk.runner.stdin.write(f"disconnect {uuid.uuid4()}\n".encode())
        desk.runner.stdin.flush()
        return len(channel_requests(desk)) > before
    await wait_for(again, 20, 0.2, f"a new command channel after {str(op)[:100]}")
    await bridge_alive(desk)


def sdp_lines(sdp):
    return [line for line in sdp.replace("\r\n", "\n").split("\n") if line]


def sdp_text(lines):
    return "\r\n".join(lines) + "\r\n"


def without(prefix):
    return lambda sdp: sdp_text([l for l in sdp_lines(sdp) if not l.startswith(prefix)])


def replaced(prefix, line):
    return lambda sdp: sdp_text([line if l.startswith(prefix) else l for l in sdp_lines(sdp)])


def added(*extra):
    return lambda sdp: sdp_text(sdp_lines(sdp) + list(extra))


def before_data(*extra):
    def edit(sdp):
        lines = sdp_lines(sdp)
        at = next(i for i, l in enumerate(lines) if l.startswith("m=application"))
        return sdp_text(lines[:at] + list(extra) + lines[at:])
    return edit


def padded(size):
    def edit(sdp):
        pad = "a=x-pad:"
        body = sdp_text(sdp_lines(sdp))
        return body + pad + "p" * (size - len(body.encode()) - len(pad) - 2) + "\r\n"
    return edit


# The viewer's offer bent out of shape. "error": the offer is refused ("DOM 连接未能建立，请重试。"
# or "Invalid DOM offer" where named); None: answered or refused, the bridge just stays up.
SDP_CASES = [
    ("not a description", lambda sdp: "hello", "error"),
    ("empty", lambda sdp: "", "error"),
    ("version alone", lambda sdp: "v=0\r\n", "error"),
    ("no media section", lambda sdp: sdp_text([l for l in sdp_lines(sdp) if l[0] in "vost"]), "error"),
    ("no fingerprint", without("a=fingerprint"), "error"),
    ("no credentials", without("a=ice-"), "error"),
    ("unknown fingerprint algorithm", replaced("a=fingerprint", "a=fingerprint:sha-999 AB:CD"), None),
    ("fingerprint of one word", replaced("a=fingerprint", "a=fingerprint:sha-256"), "error"),
    ("ufrag of 4000 characters", replaced("a=ice-ufrag", "a=ice-ufrag:" + "u" * 4000), None),
    ("empty ufrag and password", lambda sdp: replaced("a=ice-pwd", "a=ice-pwd:")(
        replaced("a=ice-ufrag", "a=ice-ufrag:")(sdp)), None),
    ("300 media sections before the data",
     before_data(*[f"m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:a{i}\r\na=rtpmap:111 opus/48000/2"
                   for i in range(300)]), None),
    ("the data section declined", replaced("m=application", "m=application 0 DTLS/SCTP 5000"), "error"),
    ("two data sections", added("m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "a=mid:x",
                                "a=sctp-port:5000"), None),
    ("sctp port 0", lambda sdp: added("a=sctp-port:0")(without("a=sctp-port")(sdp)), None),
    ("message size 1", lambda sdp: added("a=max-message-size:1")(without("a=max-message-size")(sdp)), None),
    ("message size 2^64-1",
     lambda sdp: added("a=max-message-size:18446744073709551615")(without("a=max-message-size")(sdp)), None),
    ("message size past 64 bits",
     lambda sdp: added("a=max-message-size:99999999999999999999999")(without("a=max-message-size")(sdp)),
     "error"),
    ("media port 70000", replaced("m=application", "m=application 70000 UDP/DTLS/SCTP webrtc-datachannel"),
     "error"),
    ("garbage candidates", added("a=candidate:garbage", "a=candidate:", "a=candidate:1 1 udp 1 x.local 5000 typ host",
                                 "a=candidate:1 1 udp 1 10.79.0.2 99999 typ host",
                                 "a=candidate:1 1 udp 99999999999999999999 10.79.0.2 5000 typ host",
                                 "a=candidate:1 1 tcp 1 10.79.0.2 9 typ host tcptype active",
                                 "a=candidate:1 1 udp 1 ::1 5000 typ host",
                                 "a=candidate:1 1 udp 1 10.79.0.2 5000 typ relay raddr x rport y",
                                 "a=candidate:" + "c" * 3000), None),
    ("600 candidates", added(*[f"a=candidate:{i} 1 udp {i} 10.79.{i // 250}.{i % 250 + 1} {1024 + i} typ host"
                               for i in range(600)]), None),
    ("setup holdconn", replaced("a=setup", "a=setup:holdconn"), None),
    ("setup active", replaced("a=setup", "a=setup:active"), None),
    ("ice-lite offerer", added("a=ice-lite"), None),
    ("bare carriage returns", lambda sdp: sdp.replace("\r\n", "\r"), "error"),
    ("a NUL in the ufrag", replaced("a=ice-ufrag", "a=ice-ufrag:ab\x00cd"), None),
    ("a line of 60,000 bytes", added("a=x-long:" + "l" * 60000), None),
    ("exactly 65,536 bytes", padded(65536), None),
]


def DOM_INPUTS(stream):
    """Viewer input for a page whose recorder stream is `stream`: well formed but naming nodes,
    requests and streams that do not exist, at the edges of the ranges; and out of shape."""
    other = str(uuid.uuid4())
    big = 9007199254740991
    return [
        {"type": "click", "stream": stream, "nodeId": big, "rx": 1, "ry": 0, "sequence": big},
        {"type": "click", "stream": stream, "nodeId": 0, "rx": 0, "ry": 1},
        {"type": "click", "stream": other, "nodeId": 1, "rx": 0.5, "ry": 0.5},
        {"type": "contextmenu", "stream": stream, "nodeId": 123456, "rx": 1, "ry": 1},
        {"type": "hover", "stream": stream, "x": 1, "y": 0},
        {"type": "scroll", "stream": stream, "nodeId": big, "rx": 0, "ry": 0, "dx": 2000, "dy": -2000},
        {"type": "text", "stream": stream, "text": "字" * 16000, "nodeId": 99999, "sequence": 1},
        {"type": "text", "stream": stream, "text": "\U0001f600" * 8000},
        {"type": "key", "stream": stream, "key": "Enter", "modifiers": 15, "nodeId": big, "sequence": 2},
        {"type": "key", "stream": stream, "key": "Backspace", "modifiers": 0},
        {"type": "selection", "stream": stream, "nodeId": 5,
         "selection": {"start": 1000000, "end": 1000000, "direction": "backward"}},
        {"type": "selection", "stream": stream, "nodeId": 5,
         "selection": {"anchor": {"nodeId": big, "offset": 1000000}, "focus": {"nodeId": 0, "offset": 0}}},
        {"type": "native-menu", "stream": stream, "id": other, "item": "x" * 80},
        {"type": "respond-dialog", "stream": stream, "dialogId": other, "accept": True, "promptText": "p" * 2000},
        {"type": "file-upload", "stream": stream, "id": other, "sequence": 1,
         "action": {"kind": "chunk", "offset": 20971520, "data": "AAAA"}},
        {"type": "file-upload", "stream": stream, "id": other, "sequence": 2,
         "action": {"kind": "begin", "name": "../../x", "size": 20971520}},
        {"type": "directory-picker", "stream": stream, "id": other,
         "action": {"kind": "select", "paths": ["/etc/shadow"] * 32}},
        {"type": "directory-picker", "stream": stream, "id": other, "action": {"kind": "browse", "path": "/proc"}},
        {"type": "canvas-video", "stream": stream, "id": other,
         "signal": {"kind": "ice", "candidate": {"candidate": "c" * 4096, "sdpMid": None, "sdpMLineIndex": 8}}},
        {"type": "canvas-video", "stream": stream, "id": other, "signal": {"kind": "answer", "sdp": "v=0"}},
        {"type": "canvas-video", "stream": stream, "id": other, "signal": {"kind": "ready", "nodeId": big}},
        {"type": "resize-window", "stream": other, "sequence": 1, "width": 8192, "height": 8192},
        {"type": "select", "id": "x" * 200},
        # Out of shape or out of range.
        {"type": "click", "stream": stream, "nodeId": -1, "rx": 2, "ry": -1},
        {"type": "text", "stream": stream, "text": "x" * 16001},
        {"type": "key", "stream": stream, "key": "F13", "modifiers": 16},
        {"type": "scroll", "stream": stream, "nodeId": 1, "rx": 0, "ry": 0, "dx": 1e308, "dy": 0},
        {"type": "hover", "stream": "not-a-uuid", "x": 0.5, "y": 0.5, "extra": 1},
        {"type": "operation"}, {"type": "open", "extra": True}, {"type": "key"}, [], "click", None,
    ]


@group
async def bridge(build):
    async with commands.BridgeDesk(build) as desk:
        commands.chatgpt_bundle(desk)
        await desk.start_bridge()
        pid = desk.runner.pid
        print(f"bridge at start: rss {memory_kib(pid)[0]} KiB, {memory_kib(pid)[1]} threads")

        # ---- the command channel: frames that end it, then commands answered with their error
        started = time.monotonic()
        for op in ({"op": "ws-send", "text": "{{{"},
                   {"op": "ws-send", "binary": base64.b64encode(b"\x00" * 64).decode()},
                   {"op": "ws-send", "text": "[" * 200000},
                   {"op": "ws-send", "text": json.dumps({"requestId": str(uuid.uuid4()),
                                                         "command": {"type": "surprise"}})},
                   {"op": "ws-send", "text": json.dumps({"requestId": "x" * 100000, "command": {"type": "paired"}})},
                   {"op": "ws-send", "text": json.dumps({"requestId": str(uuid.uuid4()),
                                                         "command": {"type": "paired"}, "pad": "p" * (4 << 20)})}):
            await frame_ends_connection(desk, op)
        key = os.urandom(32).hex()
        refused = [
            ({"type": "dom-offer", "id": None, "applicationId": "a", "offer": "v=0", "key": key.upper(),
              "iceServers": []}, "Invalid DOM offer"),
            ({"type": "dom-offer", "id": None, "applicationId": "a", "offer": "v" * 65537, "key": key,
              "iceServers": []}, "Invalid DOM offer"),
            ({"type": "dom-offer", "id": None, "applicationId": "a", "offer": "v=0", "key": key,
              "iceServers": [{"urls": ["http://x"], "username": None, "credential": None}]}, None),
            ({"type": "dom-offer", "id": None, "applicationId": "a", "offer": "v=0", "key": key,
              "iceServers": [{"urls": [], "username": None, "credential": None}] * 2000}, None),
            ({"type": "input", "id": None, "applicationId": "a", "command": {"type": "resize-window"}},
             "应用控制页已失效"),
            ({"type": "open-workspace-folder", "id": None, "applicationId": "a", "space": "personal",
              "path": "../../etc"}, "云电脑桌面连接不可用"),
        ]
        for command, text in refused:
            command["id"] = str(uuid.uuid4())
            result = await desk.ask(command, 30)
            check("error" in result and (text is None or result["error"] == text), f"{command['type']}: {result}")
        for command in ({"type": "detach", "id": str(uuid.uuid4()), "applicationId": "a"},
                        {"type": "dom-close", "id": str(uuid.uuid4()), "applicationId": "a"}):
            check(await desk.ask(command, 30) == {"messages": []}, command)
        # A flood of commands: each answered once.
        flood = str(uuid.uuid4())
        desk.command({"op": "ws-send", "text": json.dumps({"requestId": flood, "command": {"type": "paired"}}),
                      "count": 500})

        def answers():
            frames = desk.command({"op": "ws-frames", "clip": 200})["frames"]
            return sum(1 for f in frames if f["kind"] == "text" and flood in f["data"])
        await wait_for(lambda: answers() >= 500, 60, 0.2, "500 answers")
        print(f"command channel: {time.monotonic() - started:.1f} s")

        # ---- the viewer's offer
        started = time.monotonic()
        model = Viewer(desk, "model")
        base_offer = await model.offer()
        model.close()
        requests = []
        for n, (name, edit, expect) in enumerate(SDP_CASES):
            sdp = edit(base_offer)
            requests.append((name, expect, desk.send({
                "type": "dom-offer", "id": str(uuid.uuid4()), "applicationId": f"hostile-sdp-{n}", "offer": sdp,
                "key": os.urandom(32).hex(), "iceServers": []})))
        for name, expect, request in requests:
            result = await wait_for(lambda: desk.results().get(request), 60, 0.1, f"the offer {name!r}")
            if expect == "error":
                check(result == {"error": FAILED}, f"offer {name!r}: {result}")
            else:
                check("answer" in result or result == {"error": FAILED}, f"offer {name!r}: {result}")
        result = await desk.ask({"type": "dom-offer", "id": str(uuid.uuid4()), "applicationId": "a",
                                 "offer": padded(65537)(base_offer), "key": key, "iceServers": []})
        check(result == {"error": "Invalid DOM offer"}, f"65,537 bytes: {result}")
        await bridge_alive(desk)
        print(f"offers: {time.monotonic() - started:.1f} s")

        # ---- the control channel, before and after the handshake
        started = time.monotonic()
        failing = {
            "hello with another key": [framed({"type": "hello", "key": "0" * 64})],
            "hello with the key in upper case": "upper",
            "ping before hello": [framed({"type": "ping"})],
            "input before hello": "input",
            "not a frame": [{"text": "hello"}],
            "frame of count 0": [frame(0, 0, 0, "{}")],
            "frame of count 8193": [frame(0, 0, 8193, "{")],
            "frame with index 1 first": [frame(0, 1, 2, "{}")],
            "interleaved frames": [frame(0, 0, 2, "{"), frame(1, 0, 1, "{}")],
            "a repeated index": [frame(0, 0, 3, "["), frame(0, 0, 3, "1")],
            "a chunk of 8001 units": [frame(0, 0, 1, "a" * 8001)],
            "a message past 512 KiB": [{"framed_text": '"' + "a" * 524287 + '"', "id": 0}],
            "nesting 300,000 deep": [{"framed_text": "[" * 300000 + "]" * 200000, "id": 0}],
            "a frame of five elements": [{"text": "[0,0,1,\"{}\",5]"}],
            "a negative id": [frame(-1, 0, 1, "{}")],
        }
        quiet = {
            "binary before hello": [{"binary": 100}],
            "text of 50,001 bytes": [{"repeat": "a", "count": 50001}],
            "text that is not UTF-8": [{"invalid_utf8": True}],
        }
        after_hello = {
            "a second hello": [framed({"type": "hello", "key": "KEY"})],
            "input for the route in upper case": "upper-input",
            "input for another route": [framed({"type": "application-input", "id": str(uuid.uuid4()),
                                                "command": {"type": "sync"}})],
            "an unknown type": [framed({"type": "surprise"})],
            "no type": [framed({})],
            "an array": [framed([1, 2, 3])],
            "a type that is a number": [framed({"type": 7})],
            "Infinity, which JSON has not": [{"framed_text": '{"type":"ping","x":Infinity}', "id": 0}],
            "NaN": [{"framed_text": '{"type":"application-input","id":"x","command":{"x":NaN}}', "id": 0}],
        }

        async def failing_case(name, steps):
            v = Viewer(desk, name)
            try:
                await v.answered()
                if steps == "upper":
                    steps = [framed({"type": "hello", "key": v.key.upper()})]
                elif steps == "input":
                    steps = [framed({"type": "application-input", "id": v.route, "command": {"type": "sync"}})]
                for step in steps:
                    v.send(step)
                await v.failed()
            finally:
                v.close()

        async def quiet_case(name, steps):
            v = Viewer(desk, name)
            try:
                await v.answered()
                for step in steps:
                    v.send(step)
                await wait_for(lambda: v.event("close", "cv-control-v1") or v.ended(), 20, 0.1,
                               f"{name}: the channel closed")
                return v
            except BaseException:
                v.close()
                raise

        async def after_hello_case(name, steps):
            v = Viewer(desk, name)
            try:
                await v.ready()
                if steps == "upper-input":
                    steps = [framed({"type": "application-input", "id": v.route.upper(),
                                     "command": {"type": "sync"}})]
                for step in steps:
                    v.send(step)
                await v.failed()
            finally:
                v.close()

        async def in_batches(calls, size=6):
            out = []
            for i in range(0, len(calls), size):
                out += await asyncio.gather(*calls[i:i + size])
            return out

        quiet_viewers = await in_batches([quiet_case(n, s) for n, s in quiet.items()])
        await in_batches([failing_case(n, s) for n, s in failing.items()] +
                         [after_hello_case(n, s) for n, s in after_hello.items()])
        print(f"control channel: {time.monotonic() - started:.1f} s")

        # ---- a live link under abuse: extra channels, floods, inputs of every wrong shape
        started = time.monotonic()
        extra = ({"label": "cv-control-v1"}, {"label": "other", "name": "other"},
                 {"label": "cv-control-v1", "name": "unordered", "ordered": False},
                 {"label": "cv-control-v1", "name": "partial", "maxRetransmits": 0},
                 {"label": "cv-control-v1", "name": "lifetime", "maxPacketLifeTime": 100})
        v = Viewer(desk, "abused", channels=extra)
        try:
            await v.ready()
            for name in ("other", "unordered", "partial", "lifetime"):
                await wait_for(lambda: v.event("close", name), 20, 0.1, f"the channel {name} closed")
            for i in range(40):
                v.send({"open": "cv-control-v1", "name": f"late{i}"})
            await wait_for(lambda: len([e for e in v.event("close") if e["label"].startswith("late")]) == 40,
                           30, 0.1, "40 late channels closed")
            print("abused: extra channels closed", flush=True)
            await v.alive()

            def inputs(command):
                return framed({"type": "application-input", "id": v.route, "command": command})
            stream = str(uuid.uuid4())
            for command in [
                {"type": "click", "nodeId": 9007199254740991, "x": 1e308, "y": -1e308},
                {"type": "click", "nodeId": -1},
                {"type": "hover", "x": 1e-320, "y": 0},
                {"type": "text", "nodeId": 1, "text": "字" * 150000},
                {"type": "key", "key": "x" * 100000, "code": None},
                {"type": "scroll", "nodeId": 1, "x": 1e308, "y": 1e308},
                {"type": "select", "id": "x" * 100000},
                {"type": "resize-window", "stream": stream, "sequence": 9007199254740992, "width": 1e9,
                 "height": -5},
                {"type": "file-upload", "stream": stream, "id": str(uuid.uuid4()), "sequence": 1,
                 "action": {"kind": "chunk", "offset": 0, "data": "!!!!" * 8192}},
                {"type": "directory-picker", "stream": stream, "id": str(uuid.uuid4()),
                 "action": {"kind": "browse", "path": "../../../../../etc"}},
                {"type": "canvas-video", "stream": stream, "id": str(uuid.uuid4()),
                 "signal": {"kind": "answer", "sdp": "s" * 100000}},
                {"type": "respond-dialog", "stream": stream, "dialogId": str(uuid.uuid4()), "accept": True,
                 "promptText": "p" * 3000},
                {"type": "operation"}, {"type": "open"}, "text", None, [], {},
            ]:
                v.send(inputs(command))
            v.send(dict(inputs({"type": "hover", "x": 1, "y": 1}), times=3000))
            v.send(dict(framed({"type": "ping"}), times=500))
            print("abused: inputs sent", flush=True)
            await v.alive()
            check(len(v.messages()) < 5000, "unbounded answers")
            # A second offer for the live route is refused; the link stays.
            again = await desk.ask({"type": "dom-offer", "id": v.route, "applicationId": "hostile-other",
                                    "offer": "v=0", "key": v.key, "iceServers": []})
            check(again == {"error": "DOM 控制页已存在"}, f"a second offer: {again}")
            await v.alive()
            # The link ends with the viewer mid-request.
            v.send(inputs({"type": "sync"}))
            v.send({"hang_up": "peer", "after": 0})
            v.send({"close": True})
        finally:
            v.close()
        print(f"live link: {time.monotonic() - started:.1f} s")

        # ---- DOM mode: inputs of every wrong shape replayed in a live page, then a new stream
        started = time.monotonic()
        app = commands.entry_titled(await desk.discover(), commands.CHROMIUM_APP)
        d = Viewer(desk, "dom")
        try:
            await d.ready(app["id"])

            def inner(kind):
                return [m["message"] for m in d.messages() if m.get("type") == "application-message"
                        and isinstance(m.get("message"), dict) and m["message"].get("type") == kind]
            await wait_for(lambda: inner("application-ready") or inner("state") and
                           inner("state")[-1].get("state") == "offline", 120, 0.2, "the application in DOM mode")
            check(inner("application-ready"), f"DOM mode: {inner('state')}")
            await wait_for(lambda: inner("reset"), 60, 0.2, "the first recorder stream")
            stream = inner("reset")[-1]["stream"]

            def page_input(command):
                return framed({"type": "application-input", "id": d.route, "command": command})
            for command in DOM_INPUTS(stream):
                d.send(page_input(command))
            d.send(dict(page_input({"type": "hover", "stream": stream, "x": 0.5, "y": 0.5}), times=2000))
            d.send(page_input({"type": "sync"}))
            await wait_for(lambda: len(inner("reset")) > 1, 60, 0.2, "a new recorder stream after the inputs")
            await d.alive()
            offline = [m for m in inner("state") if m.get("state") == "offline"]
            check(not offline, f"the capture went offline: {offline}")
        finally:
            d.close()
        print(f"DOM mode: {time.monotonic() - started:.1f} s")

        # ---- afterwards: nothing answered with an error for the quiet ones, and a normal viewer
        for q in quiet_viewers:
            check("error" not in q.result(), f"{q.name}: {q.result()}")
            q.close()
        normal = Viewer(desk, "normal")
        try:
            await normal.ready()
            await normal.alive()
            # The service closes the route: the link ends without an error.
            closed = await desk.ask({"type": "dom-close", "id": normal.route,
                                     "applicationId": f"hostile-{normal.name}"}, 40)
            check(closed == {"messages": []}, f"dom-close: {closed}")
            await wait_for(lambda: normal.event("close", "cv-control-v1") or normal.ended(), 20, 0.1,
                           "the closed route's link")
            check("error" not in normal.result(), f"dom-close: {normal.result()}")
        finally:
            normal.close()
        await bridge_alive(desk)
        rss, threads = memory_kib(pid)
        print(f"bridge at the end: rss {rss} KiB, {threads} threads")


# ---- a hostile application ----------------------------------------------------------------------

class Watch:
    """Samples a process's resident memory and CPU time while a case runs: the peak and the CPU
    seconds spent, so a flood that the bridge buffers or spins on shows."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = 0
        self.task = None

    def cpu(self):
        with open(f"/proc/{self.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    async def _sample(self):
        while True:
            with contextlib.suppress(OSError):
                self.peak = max(self.peak, memory_kib(self.pid)[0])
            await asyncio.sleep(0.05)

    def __enter__(self):
        self.peak = memory_kib(self.pid)[0]
        self.started = (time.monotonic(), self.cpu())
        self.task = asyncio.get_running_loop().create_task(self._sample())
        return self

    def __exit__(self, *exc):
        self.task.cancel()
        self.seconds = time.monotonic() - self.started[0]
        self.cpu_seconds = self.cpu() - self.started[1]

    def line(self):
        rss, threads = memory_kib(self.pid)
        return (f"{self.seconds:5.1f} s, cpu {self.cpu_seconds:5.1f} s, peak rss {self.peak} KiB, "
                f"now {rss} KiB, {threads} threads")


def cpu_seconds(pids):
    """The CPU seconds each of `pids` still running has used."""
    used = {}
    for pid in pids:
        with contextlib.suppress(OSError, IndexError, ValueError):
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            used[pid] = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return used


async def settled(pids, limit=10.0, window=0.5, quiet=0.05):
    """Waits until the processes `pids()` names spend less than `quiet` CPU seconds together in
    `window` s, twice running: what a case sent them has been taken in. Gives the seconds waited;
    a case still busy at `limit` (the bridge following 150 new windows one by one) goes on to its
    checks all the same."""
    started = time.monotonic()
    calm = 0
    before = cpu_seconds(pids())
    while calm < 2 and time.monotonic() - started < limit:
        await asyncio.sleep(window)
        now = cpu_seconds(pids())
        spent = sum(max(0.0, now[p] - before[p]) for p in now if p in before)
        calm = calm + 1 if spent < quiet else 0
        before = now
    return time.monotonic() - started


async def application_devtools(exe):
    """The application's own DevTools page connection, the one the bridge also holds: a page that
    turns hostile is driven through it."""
    import urllib.request
    import websockets
    ports = set()
    for pid in commands.pids_of(exe):
        with contextlib.suppress(OSError):
            for arg in open(f"/proc/{pid}/cmdline", "rb").read().split(b"\0"):
                if arg.startswith(b"--remote-debugging-port="):
                    ports.add(int(arg.split(b"=", 1)[1]))
    check(len(ports) == 1, f"the application's DevTools ports: {ports}")
    port = ports.pop()
    targets = json.load(urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=10))
    page = next(t for t in targets if t["type"] == "page")
    return await websockets.connect(page["webSocketDebuggerUrl"], max_size=None, ping_interval=None)


class PageScript:
    def __init__(self, ws):
        self.ws = ws
        self.next_id = 0

    async def run(self, expression, wait=True):
        """Runs `expression` in the page; without `wait` it is not awaited (a page stuck for good)."""
        self.next_id += 1
        my_id = self.next_id
        await self.ws.send(json.dumps({"id": my_id, "method": "Runtime.evaluate",
                                       "params": {"expression": expression, "awaitPromise": True,
                                                  "userGesture": True}}))
        while wait:
            message = json.loads(await asyncio.wait_for(self.ws.recv(), 120))
            if message.get("id") == my_id:
                check("error" not in message and "exceptionDetails" not in message.get("result", {}),
                      f"{expression[:200]}: {message}")
                return message["result"]["result"].get("value")


def record(kind, body):
    """A page script expression that builds one recorder record of the current stream."""
    return f'JSON.stringify(Object.assign({{type: "{kind}", stream: window.__cvStream}}, {body}))'


# What a hostile page does to the recorder's binding and its own DevTools connection. Each runs
# inside the application's page; the bridge must stay up and bounded, and serve the viewer after.
APPLICATION_CASES = [
    ("not JSON", 'for (const p of ["", "{{{", "null", "[]", "\\u0000", "x".repeat(100000)]) __cvEmit(p)'),
    ("nested a million deep", '__cvEmit("[".repeat(1000000) + "]".repeat(1000000));'
     '__cvEmit(' + record("event", '{event: JSON.parse("[".repeat(100) + "]".repeat(100))}') + ');'
     '__cvEmit(\'{"type":"event","stream":"\' + __cvStream + \'","event":\' + "{\\"a\\":".repeat(200000) + "1" + '
     '"}".repeat(200000) + "}")'),
    ("records of the wrong shape",
     'for (const body of [{}, {event: null}, {event: {type: 99}}, {event: {type: 3, data: 5}},'
     ' {event: {type: 3, timestamp: -1, data: {source: 0, adds: [{parentId: -1, node: {id: 1e308}}]}}},'
     ' {event: {type: 3, timestamp: 1, data: {source: 2, id: 9007199254740993, type: 1, x: 1e309}}},'
     ' {focus: {nodeId: -5}}, {sheets: [[[]]]}, {sequence: -1, text: 5}]) {'
     ' for (const kind of ["event", "focus", "styles", "clipboard", "canvas-video", "other"])'
     '  __cvEmit(JSON.stringify(Object.assign({type: kind, stream: __cvStream}, body))); }'),
    ("a snapshot of 400,000 nodes",
     'const nodes = []; for (let i = 0; i < 400000; i++) nodes.push({type: 2, tagName: "div", attributes: {},'
     ' childNodes: [], id: i + 10});'
     '__cvEmit(' + record("event", '{event: {type: 2, timestamp: Date.now(), data: {node: {type: 0, id: 1,'
                                    ' childNodes: nodes}, initialOffset: {top: 0, left: 0}}}}') + ')'),
    # Floods past the 1,024 events and 32 MiB the connection and the page queue.
    ("records flooded, 1 KiB each",
     'const r = ' + record("event", '{event: {type: 3, timestamp: Date.now(), data: {source: 2, type: 1, id: 1,'
                                     ' x: 1, y: 1, pad: "p".repeat(1000)}}}') + ';'
     'for (let i = 0; i < 5000; i++) __cvEmit(r)'),
    ("records flooded, 1 MiB each",
     'const r = ' + record("event", '{event: {type: 3, timestamp: Date.now(), data: {source: 2, type: 1, id: 1,'
                                     ' x: 1, y: 1, pad: "p".repeat(1 << 20)}}}') + ';'
     'for (let i = 0; i < 48; i++) __cvEmit(r)'),
    ("console flooded", 'const t = "c".repeat(10000); for (let i = 0; i < 5000; i++) console.log(t)'),
    ("DOM churned", 'for (let i = 0; i < 20000; i++) document.body.appendChild(document.createElement("p"));'
     'for (let k = 0; k < 20; k++) for (const p of document.querySelectorAll("p")) p.className = "c" + k'),
    ("style sheets churned", 'for (let i = 0; i < 300; i++) { const s = document.createElement("style");'
     ' s.textContent = "p{color:red}".repeat(1000); document.head.appendChild(s); }'),
    # Past the page connection's 32 MiB message limit: the page is let go and not attached again
    # by itself (last, so that the cases above meet an attached page).
    (OVERSIZED := "a message of 40 MiB", '__cvEmit("x".repeat(40 << 20))'),
]
# After the viewer's requests have attached the page again: one of the new windows is attached.
WINDOWS_CASE = ("windows opened", 'for (let i = 0; i < 150; i++) window.open("about:blank", "w" + i)')
TOO_LARGE = {"type": "state", "state": "idle", "message": "应用页面内容过大，无法在 DOM 模式下显示。"}
PAGE_CHANGED = {"type": "state", "state": "connecting", "message": "应用页面已变化，正在重新接入。"}


@group
async def application(build):
    async with commands.BridgeDesk(build) as desk:
        root = commands.chatgpt_bundle(desk)
        exe = os.path.join(root, "Contents", "MacOS", commands.CHROMIUM_APP)
        await desk.start_bridge()
        pid = desk.runner.pid
        app = commands.entry_titled(await desk.discover(), commands.CHROMIUM_APP)
        viewers = []

        def inner(kind, viewer=None):
            return [m["message"] for m in (viewer or viewers[-1]).messages() if m.get("type") == "application-message"
                    and isinstance(m.get("message"), dict) and m["message"].get("type") == kind]

        async def open_viewer():
            viewers.append(Viewer(desk, f"application-{len(viewers)}"))
            await viewers[-1].ready(app["id"])
            await wait_for(lambda: inner("reset"), 120, 0.2, "the first recorder stream")

        async def live_viewer():
            """The viewer answers; one the bridge dropped (it could not take what the page sent
            within the writer's time limit) is replaced by a new one. True when replaced."""
            v = viewers[-1]
            # The pong comes after what the floods left queued for the viewer: full snapshots of
            # several MB each, which the Python viewer reads slowly on a loaded machine.
            if await v.alive(or_ended=True, limit=60):
                return False
            v.close()
            await open_viewer()
            return True

        ws = None
        try:
            await open_viewer()
            print(f"bridge in DOM mode: rss {memory_kib(pid)[0]} KiB, {memory_kib(pid)[1]} threads", flush=True)
            ws = await application_devtools(exe)
            page = PageScript(ws)

            async def page_case(name, script):
                # Each case meets the page attached, or let go as too large by the case before.
                await wait_for(lambda: inner("state") and (inner("state")[-1].get("state") == "recording" or
                                                           inner("state")[-1] == TOO_LARGE), 60, 0.2,
                               f"{name}: the page attached")
                viewer, resets, states = viewers[-1], len(inner("reset")), len(inner("state"))
                with Watch(pid) as w:
                    await page.run(f"(() => {{ {script} }})(); true")
                    waited = await settled(lambda: [pid] + commands.pids_of(exe))
                    await bridge_alive(desk)
                    replaced = await live_viewer()
                print(f"{name}: {w.line()}; settled after {waited:.1f} s; " +
                      ("the viewer was dropped" if replaced else f"{len(inner('reset')) - resets} new streams") +
                      f"; states {[(m.get('state'), m.get('message')) for m in inner('state')[states:]]}",
                      flush=True)
                return inner("state", viewer)[states:]

            for name, script in APPLICATION_CASES:
                seen = await page_case(name, script)
                if name != OVERSIZED:
                    continue
                # A starved machine can keep the page from answering the bridge's 10 s request before
                # its 40 MiB message is even sent: the page is then let go as unresponsive and attached
                # again, which is right too. The case is run again then, twice at most.
                for _ in range(2):
                    if TOO_LARGE in seen:
                        break
                    print(f"{name}: the page was let go before its message came; again", flush=True)
                    seen = await page_case(name, script)
                if TOO_LARGE not in seen:
                    # Let go as unresponsive every time (the CI machine under its own build can be
                    # that starved): the bridge survived it, which is this case's point. The limit
                    # itself and the refusal are checked by the connection's and the capture's cases.
                    check(seen[:1] == [PAGE_CHANGED], f"{name}: {seen}")
                    print(f"{name}: let go as unresponsive on every try; the machine is too loaded to "
                          "see the refusal", flush=True)
            # The viewer's sync attaches the page again; then it repeats valid requests: each a full
            # snapshot of the page, or a click.
            viewers[-1].send(framed({"type": "application-input", "id": viewers[-1].route,
                                     "command": {"type": "sync"}}))
            await wait_for(lambda: inner("state")[-1].get("state") == "recording", 60, 0.2, "the page attached again")
            for name, command in [("sync", lambda: {"type": "sync"}),
                                  ("click", lambda: {"type": "click", "stream": inner("reset")[-1]["stream"],
                                                     "nodeId": 1, "rx": 0.5, "ry": 0.5})]:
                with Watch(pid) as w:
                    viewers[-1].send(dict(framed({"type": "application-input", "id": viewers[-1].route,
                                                  "command": command()}), times=10000))
                    replaced = await live_viewer()
                    await bridge_alive(desk)
                print(f"{name} 10,000 times: {w.line()}" + ("; the viewer was dropped" if replaced else ""),
                      flush=True)
                await wait_for(lambda: inner("state")[-1].get("state") == "recording", 60, 0.2,
                               f"{name}: the page attached")
            await page_case(*WINDOWS_CASE)
            # A page that never answers again (nor do the windows it opened, in its process): the
            # bridge gives up on it, and stays up.
            with Watch(pid) as w:
                states = len(inner("state"))
                await page.run("while (true) {}", wait=False)
                viewers[-1].send(framed({"type": "application-input", "id": viewers[-1].route, "command": {
                    "type": "click", "stream": inner("reset")[-1]["stream"], "nodeId": 1, "rx": 0.5, "ry": 0.5}}))
                # The click's and the upkeep's requests run out of time and the page is let go, or
                # the bridge is still busy with the windows: either way, 30 s at most.
                with contextlib.suppress(TimeoutError):
                    await wait_for(lambda: [m for m in inner("state")[states:] if m.get("state") != "recording"],
                                   30, 0.2, "the bridge to give up on the page")
                await bridge_alive(desk)
            print(f"a page that never answers: {w.line()}; states {inner('state')[states:]}", flush=True)
        finally:
            if ws is not None:
                await ws.close()
            for v in viewers:
                v.close()
        rss, threads = memory_kib(pid)
        print(f"bridge at the end: rss {rss} KiB, {threads} threads")


# ---- the host agent -----------------------------------------------------------------------------

START = "voQuenbyStartRemoteResult"


def start_event(grant, desk_user="viewer-h", **data):
    body = {"sender": desk_user, "receiver": "dev", "roomId": f"room-{grant}", "deskUserUuid": desk_user,
            "remoteDeskUserUuid": "dev", "maxBitrate": 2000, "maxFramerate": 30, "resolutionRatio": 1.0,
            "audioContentHint": "", "videoContentHint": "detail"}
    body.update(data)
    return {"code": 0, "data": body,
            "session": {"id": grant, "token": "t", "socketId": "s", "peerId": desk_user, "offerer": True}}


def emit(desk, event, data):
    desk.control("/control/emit", {"event": event, "data": data})


def offers(desk, grant):
    return [e for e in desk.host_events("nativeWebRtcOffer")
            if isinstance(e["data"], dict) and (e["data"].get("data") or {}).get("sessionId") == grant]


def host_alive(desk):
    check(desk.host.alive(), "CorvaneHost ended: " + desk.host.text()[-4000:])


def png_declaring(width, height):
    """A small PNG whose header declares this size, with one row of data."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(b"\x00" * 64)) + chunk(b"IEND", b""))


class Controller:
    """aiortc as the controller of one session of the host."""

    def __init__(self, desk, grant):
        self.desk = desk
        self.grant = grant
        self.proc = desk._start(["/usr/bin/python3", os.path.join(world.PEERS, "rtc", "aiortc_peer.py"),
                                 "controller"], f"controller-{grant}", stdin=subprocess.PIPE, stdout_pipe=True,
                                env=dict(os.environ, CORVANE_AIORTC_ADDRESSES=world.PEER_ADDRESS))
        self.lines = world.LineReader(self.proc.proc.stdout)

    def send(self, value):
        self.proc.proc.stdin.write((json.dumps(value) + "\n").encode())
        self.proc.proc.stdin.flush()

    async def connect(self, **data):
        emit(self.desk, START, start_event(self.grant, desk_user=f"viewer-{self.grant}", **data))
        offer = await wait_for(lambda: offers(self.desk, self.grant), 30, 0.2, f"{self.grant}: the offer")
        self.send({"type": "offer", "sdp": offer[-1]["data"]["data"]["sdp"]["sdp"]})
        answer = await wait_for(lambda: next((l for l in self.lines.snapshot() if l.get("type") == "answer"), None),
                                30, 0.1, f"{self.grant}: the answer")
        self.answer = answer["sdp"]
        emit(self.desk, "nativeWebRtcAnswer",
             {"data": {"sessionId": self.grant, "sdp": {"type": "answer", "sdp": answer["sdp"]}}})
        await wait_for(lambda: self.channel("MessageChannel") and self.channel("ImageTransfer"), 30, 0.1,
                       f"{self.grant}: the host's channels")

    def channel(self, label):
        return [l for l in self.lines.snapshot() if l.get("event") == "channel" and l["label"] == label]

    def received(self, label="MessageChannel"):
        out = []
        for l in self.lines.snapshot():
            if l.get("event") == "message" and l["label"] == label:
                try:
                    out.append(json.loads(l["data"]))
                except ValueError:
                    out.append(l["data"])
        return out

    def packet(self, msg_type, data=None, request=None, **kw):
        body = {"msgType": msg_type, "data": data}
        if request is not None:
            body["requestId"] = request
        self.send({"text": json.dumps(body), **kw})

    async def reply(self, msg_type, request, limit=20.0):
        def found():
            return next((m for m in self.received() if isinstance(m, dict) and m.get("msgType") == msg_type
                         and m.get("requestId") == request), None)
        return await wait_for(found, limit, 0.1, f"{self.grant}: {msg_type} for {request}")

    async def image_answer(self, upload, ready=False, limit=20.0):
        """The first answer to an upload on "ImageTransfer": its "ready", or else the one after."""
        def found():
            return next((m for m in self.received("ImageTransfer") if isinstance(m, dict) and m.get("id") == upload
                         and (m.get("type") == "ready") == ready), None)
        return await wait_for(found, limit, 0.1, f"{self.grant}: the image answer for {upload}")

    async def alive(self, tag):
        """Answered in turn: after every input queued before it, each injected in order."""
        self.packet("remoteControllerState", {"visible": False, "video": False}, tag)
        answer = await self.reply("remoteControllerStateResult", tag, 90)
        check(answer["data"] == {"hostPlatform": "macos", "hostVersion": "0.4.9", "supported": True}, answer)

    def close(self):
        self.proc.stop(grace=2.0)


def nested(depth):
    return "[" * depth + "]" * depth


# Signalling events of every wrong shape: none of them may stop the host.
SIGNALLING_CASES = [
    (START, None), (START, "start"), (START, 7), (START, []), (START, {}),
    (START, {"code": "0", "data": {}, "session": {"id": "g"}}),
    (START, {"code": 1e30, "session": {"id": "g"}}),
    (START, {"code": 0, "session": {"id": 5}}),
    (START, {"code": 0, "session": {"id": "no-data", "token": "t", "socketId": "s", "peerId": "p",
                                    "offerer": True}}),
    (START, {"code": 0, "data": "x", "session": {"id": "g", "token": "t", "socketId": "s", "peerId": "p",
                                                 "offerer": True}}),
    (START, start_event("", desk_user="")),
    (START, start_event("odd-quality", maxBitrate=-1, maxFramerate=4294967296, resolutionRatio=0)),
    (START, start_event("huge-quality", maxBitrate=1e308, maxFramerate=-5, resolutionRatio=1e308)),
    (START, start_event("g" * 100000)),
    (START, {"data": start_event("wrapped")}),
    ("nativeWebRtcAnswer", {"data": {"sessionId": "nobody", "sdp": {"type": "answer", "sdp": "v=0"}}}),
    ("nativeWebRtcAnswer", {"data": {"sessionId": "odd-quality", "sdp": "text"}}),
    ("nativeWebRtcAnswer", {"data": {"sessionId": "odd-quality", "sdp": {"type": 1, "sdp": []}}}),
    ("nativeWebRtcAnswer", {"data": {"sessionId": "odd-quality", "sdp": {"type": "offer", "sdp": "v=0\r\n"}}}),
    ("nativeWebRtcAnswer", {"data": {"sessionId": "huge-quality", "sdp": {"type": "answer", "sdp": "x" * 200000}}}),
    ("nativeWebRtcAnswer", None), ("nativeWebRtcAnswer", [1, 2]),
    ("nativeWebRtcCandidate", {"data": {"sessionId": "nobody", "candidate": {"candidate": "candidate:1"}}}),
    ("nativeWebRtcCandidate", {"data": {"sessionId": "odd-quality", "candidate": "text"}}),
    ("nativeWebRtcCandidate", {"data": {"sessionId": "odd-quality",
                                        "candidate": {"candidate": "garbage", "sdpMLineIndex": -1}}}),
    ("nativeWebRtcCandidate", {"data": {"sessionId": "odd-quality",
                                        "candidate": {"candidate": "candidate:x.local", "sdpMLineIndex": 70000}}}),
    ("nativeWebRtcCandidate", {"data": {"sessionId": "odd-quality",
                                        "candidate": {"candidate": "c" * 100000, "sdpMid": 5}}}),
    ("nativeWebRtcRestart", {"data": {"sessionId": "nobody"}}), ("nativeWebRtcRestart", "x"),
    ("voQuenbySessionEnded", {"data": {"sessionId": "nobody", "reason": 5}}),
    ("voQuenbySessionEnded", None),
    ("voQuenbySessionEnded", {"data": {"sessionId": "huge-quality", "peerId": [], "reason": "peer-disconnected"}}),
    ("surprise", {"a": 1}), ("nativeWebRtcOffer", {"data": {"sessionId": "odd-quality"}}),
    (START, {"pad": "p" * (8 << 20)}),
]

# Socket.IO packets written by hand.
RAW_PACKETS = [
    '2["voQuenbyStartRemoteResult",' + nested(100000) + "]",
    '2["nativeWebRtcCandidate",{"data":' + nested(5000) + "}]",
    "2[", "2", "2[]", "2[1,2]", "2[null]", '2["a"', "3[]", "5-[\"x\"]", "9", "2\x00\xff",
]


@group
async def host(build):
    async with world.Desk(build, window={"title": "Hostile Desk Window", "x": 60, "y": 60, "w": 320, "h": 200},
                          host_env={"VO_QUENBY_LOG": "quenby_host=info"}) as desk:
        pid = desk.host.proc.pid
        print(f"host at start: rss {memory_kib(pid)[0]} KiB, {memory_kib(pid)[1]} threads")

        # ---- signalling
        started = time.monotonic()
        for n in range(150):
            emit(desk, "nativeWebRtcCandidate",
                 {"data": {"sessionId": "odd-quality", "candidate": {"candidate": f"candidate:{n} 1 udp 1 10.0.0.1 1 typ host"}}})
        for event, data in SIGNALLING_CASES:
            emit(desk, event, data)
        for text in RAW_PACKETS:
            desk.control("/control/raw_message", {"text": text})
        # Replayed and duplicated starts.
        for _ in range(10):
            emit(desk, START, start_event("again"))
        for n in range(25):
            emit(desk, START, start_event(f"burst-{n}", desk_user=f"burst-user-{n}"))
        await wait_for(lambda: offers(desk, "burst-24"), 60, 0.2, "the last start's offer")
        host_alive(desk)
        print(f"signalling: {time.monotonic() - started:.1f} s, "
              f"rss {memory_kib(pid)[0]} KiB, {memory_kib(pid)[1]} threads")

        # ---- a controller on the data channels
        started = time.monotonic()
        c = Controller(desk, "hostile")
        await c.connect()
        await c.alive("first")
        # The live session's signalling replayed: its answer again, candidates of every shape, a
        # restart nobody answers.
        emit(desk, "nativeWebRtcAnswer", {"data": {"sessionId": "hostile", "sdp": {"type": "answer", "sdp": c.answer}}})
        for candidate in [{"candidate": "candidate:1 1 udp 1 10.79.0.2 9 typ host", "sdpMLineIndex": 0},
                          {"candidate": "garbage", "sdpMid": "0"}, {"candidate": "candidate:x.local"},
                          {"candidate": "", "sdpMLineIndex": 65535}, {"candidate": "c" * 100000}]:
            emit(desk, "nativeWebRtcCandidate", {"data": {"sessionId": "hostile", "candidate": candidate}})
        emit(desk, "nativeWebRtcRestart", {"data": {"sessionId": "hostile"}})
        await wait_for(lambda: len(offers(desk, "hostile")) >= 2, 20, 0.2, "the offer of the restart")
        await c.alive("after-replay")
        # Packets that are not packets, or carry the wrong payload.
        for text in ["", "x", "{", "[]", "[1,2,3,4]", '{"msgType":5}', '{"msgType":"voQuenbyBehavior","requestId":7}',
                     nested(100000), '{"msgType":"x","msgType":"y"}', json.dumps({"msgType": "m" * 100000})]:
            c.send({"text": text})
        c.send({"invalid_utf8": True})
        c.send({"binary": 70000})
        c.packet("remoteControllerState", "hidden", "shape")
        check((await c.reply("remoteControllerStateResult", "shape"))["data"]["supported"] is True, "shape")
        # Input of absurd values; the over-long text is refused whole.
        for data in [
            {"type": "mouseMove", "x": 1e308, "y": -1e308},
            {"type": 0, "x": -1, "y": 1e-320},
            {"type": "mouseMoveRelative", "dx": 1e308, "dy": -1e308},
            {"type": "scrollDown", "amount": 2147483647}, {"type": "scrollLeft", "amount": -2147483648},
            {"type": "keyboardPressKey", "key": [65535, -1, 1e308, "NoSuchKey", None, [], {}, "x" * 10000]},
            {"type": "keyboardReleaseKey", "key": [1] * 2000},
            {"type": "keyboardType", "text": "\x00\ud7ff\ufffe" * 100},
            {"type": "pressButtonLeft", "x": 500, "y": 500}, {"type": "releaseAll"},
            {"type": "leftClick", "x": 1e308, "y": 1e308, "syncSeq": 18446744073709551615},
            {"type": 19, "text": ""}, {"type": 2.0}, {"type": -1}, {"type": "x" * 100000},
            {"type": "keyboardPressKey", "key": ["Meta", "Control", "Alt", "Shift", "CapsLock"]},
            {"type": "keyboardReleaseKey", "key": ["Meta", "Control", "Alt", "Shift", "CapsLock"]},
        ]:
            c.packet("voQuenbyBehavior", data)
        c.packet("voQuenbyBehavior", {"type": "keyboardType", "text": "x" * 16001}, "long")
        long_text = await c.reply("remoteInputResult", "long")
        check(long_text["data"] == {"error": "粘贴的文字过长（最多 16000 个字符），请分段粘贴。", "inputBlocked": False},
              long_text)
        c.packet("voQuenbyBehavior", {"type": "keyboardType", "text": "x" * 200000}, "huge")
        check((await c.reply("remoteInputResult", "huge"))["data"] == long_text["data"], "a text of 200,000")
        # Past the channel's message size: dropped on the way in.
        c.packet("voQuenbyBehavior", {"type": "keyboardType", "text": "x" * 1000000}, "past-limit")
        # Quality of every wrong value.
        for msg_type, values in [("changeMaxBitrate", [0, -1, 1e308, "x", None]),
                                 ("changeMaxFramerate", [0, 4294967296, 18446744073709551615, -1, 30.5]),
                                 ("changeResolutionRatio", [0, -1, 1e-300, 1e308, []])]:
            for value in values:
                c.packet(msg_type, {"val": value})
        c.packet("requestKeyframe", None, times=200)
        # Window selection of windows that do not exist.
        for request, data, error in [
            ("pin-zero", {"pin": True, "id": "window:0:0"}, "固定窗口请求必须只指定窗口 ID"),
            ("pin-app", {"pin": True, "id": "window:5:0", "app": "x"}, "固定窗口请求必须只指定窗口 ID"),
            ("missing", {"id": "window:4294967295:0"}, None),
            ("past-64-bits", {"id": "window:99999999999999999999999:0"}, None),
            ("token", {"resumeToken": "qnwin:!!!!"}, None),
            ("token-json", {"resumeToken": "qnwin:" + base64.urlsafe_b64encode(b"[[[[").decode()}, None),
            ("app", {"mode": "app", "app": "\x00" * 1000}, None),
            ("screen", {"id": "screen:99:0"}, None),
        ]:
            c.packet("remoteWindowSelect", data, request)
            answer = await c.reply("remoteWindowSelected", request)
            check("error" in answer["data"] and (error is None or answer["data"]["error"] == error),
                  f"{request}: {answer}")
        for n in range(100):
            c.packet("remoteWindowsRequest", None, f"list-{n}")
        await wait_for(lambda: [m for m in c.received() if isinstance(m, dict) and m.get("requestId") == "list-99"
                                and (m.get("data") or {}).get("done")], 60, 0.1, "the last window list")
        print(f"  packets, input and selection: {time.monotonic() - started:.1f} s", flush=True)
        # Uploads: refused before a selection, then refused for size, bytes and content.
        c.send({"label": "ImageTransfer", "binary": 5000})
        c.send({"label": "ImageTransfer", "text": json.dumps({"type": "finish", "id": "u0"})})
        check((await c.image_answer("u0"))["message"] == "图片上传状态已丢失", "finish without upload")
        c.send({"label": "ImageTransfer", "text": json.dumps({"type": "start", "id": "u1", "sessionId": "none",
                                                              "size": 10, "mime": "image/png"})})
        check((await c.image_answer("u1"))["message"] == "当前窗口不支持粘贴图片或会话已过期", "start before selection")
        c.packet("remoteImagePaste", {"sessionId": "none", "id": "u2"})
        check((await c.image_answer("u2"))["message"] == "未找到已上传的图片数据", "paste without upload")
        listed = [m["data"]["source"] for m in c.received() if isinstance(m, dict)
                  and m.get("requestId") == "list-99" and "source" in (m.get("data") or {})]
        mine = [w for w in listed if w.get("name") == desk.window["title"]]
        check(mine, f"the test window is not listed: {listed}")
        c.packet("remoteWindowSelect", {"id": mine[0]["id"]}, "select")
        selected = await c.reply("remoteWindowSelected", "select")
        check("imagePasteSession" in selected["data"], f"select: {selected}")
        session = selected["data"]["imagePasteSession"]
        # The lease on and the pipeline's quality bent while it encodes.
        c.packet("remoteControllerState", {"visible": True, "video": True}, "visible")
        await c.reply("remoteControllerStateResult", "visible")
        for msg_type, value in [("changeResolutionRatio", 1e-300), ("changeMaxFramerate", 0),
                                ("changeMaxBitrate", 0), ("changeResolutionRatio", 1e308),
                                ("changeMaxFramerate", 4294967295), ("changeMaxBitrate", 1e308),
                                ("changeResolutionRatio", -1), ("changeResolutionRatio", 0)]:
            c.packet(msg_type, {"val": value})
            await asyncio.sleep(0.3)
        c.packet("changeResolutionRatio", {"val": 1.0})
        c.packet("changeMaxFramerate", {"val": 30})
        c.packet("changeMaxBitrate", {"val": 2000})

        def start(upload, size, mime="image/png", sid=None):
            c.send({"label": "ImageTransfer", "text": json.dumps(
                {"type": "start", "id": upload, "sessionId": session if sid is None else sid, "size": size,
                 "mime": mime})})

        def finish(upload):
            c.send({"label": "ImageTransfer", "text": json.dumps({"type": "finish", "id": upload})})

        def piece(data):
            c.send({"label": "ImageTransfer", "bytes": base64.b64encode(data).decode()})

        start("big", 10485761)
        check((await c.image_answer("big"))["message"] == "图片大小超出限制（最大 10 MiB）", "size")
        start("over", 100)
        await c.image_answer("over", ready=True)
        piece(b"\x00" * 60)
        piece(b"\x00" * 50)
        check((await c.image_answer("over"))["message"] == "图片数据超出声明大小", "overflow")
        for upload, data, mime in [("bomb", png_declaring(100000, 100000), "image/png"),
                                   ("wide", png_declaring(1, 0x7fffffff), "image/png"),
                                   ("cut", png_declaring(64, 64)[:40], "image/png"),
                                   ("garbage", os.urandom(3000), "image/png"),
                                   ("liar", png_declaring(8, 8), "image/gif"),
                                   ("mime", b"GIF89a" + b"\xff" * 30, "text/html")]:
            start(upload, len(data), mime)
            await c.image_answer(upload, ready=True)
            piece(data)
            finish(upload)
            answer = await c.image_answer(upload)
            check(answer["type"] == "error", f"{upload}: {answer}")
        c.packet("remoteImagePaste", {"sessionId": session, "id": "after-refusal"})
        check((await c.image_answer("after-refusal"))["message"] == "未找到已上传的图片数据", "paste after a refusal")
        print(f"  quality and refused uploads: {time.monotonic() - started:.1f} s", flush=True)
        # A whole upload of 4 MiB in pieces, replaced mid-way by another start, then cancelled.
        start("whole", 4 << 20)
        for _ in range(32):
            piece(b"\x00" * (64 << 10))
        start("whole2", 1 << 20)
        for _ in range(40):
            piece(b"\x00" * (64 << 10))
        c.send({"label": "ImageTransfer", "text": json.dumps({"type": "cancel", "id": "zzz"})})
        finish("whole2")
        await wait_for(lambda: [m for m in c.received("ImageTransfer")
                                if isinstance(m, dict) and m.get("id") == "whole2" and m.get("type") == "error"],
                       30, 0.1, "the replaced upload refused")
        print(f"  large uploads: {time.monotonic() - started:.1f} s", flush=True)
        # Channels the controller opens, and floods on them.
        for n in range(30):
            c.send({"open": "MessageChannel", "name": f"mc{n}"})
            c.send({"open": "ImageTransfer", "name": f"it{n}"})
        await wait_for(lambda: len([l for l in c.lines.snapshot() if l.get("event") == "open"]) >= 60, 30, 0.1,
                       "60 more channels")
        c.packet("remoteControllerState", {"visible": True, "video": True}, "other-channel", label="mc7")
        await c.reply("remoteControllerStateResult", "other-channel")
        c.packet("voQuenbyBehavior", {"type": "mouseMove", "x": 1, "y": 1}, times=1500)
        c.send({"label": "it3", "binary": 60000, "times": 5})
        c.packet("voQuenbyBehavior", {"type": "keyboardPressKey", "key": ["c"]}, times=1)
        c.packet("voQuenbyBehavior", {"type": "keyboardPressKey", "key": ["Control", "c"]}, times=50)
        c.packet("voQuenbyBehavior", {"type": "releaseAll"})
        await c.alive("after-floods")
        host_alive(desk)
        print(f"data channels: {time.monotonic() - started:.1f} s, "
              f"rss {memory_kib(pid)[0]} KiB, {memory_kib(pid)[1]} threads")

        # ---- the session ends mid-request, then a normal controller
        c.packet("remoteWindowsRequest", None, "last")
        c.send({"hang_up": "peer", "after": 0})
        c.close()
        emit(desk, "voQuenbySessionEnded", {"data": {"sessionId": "hostile", "peerId": "p", "reason": "closed"}})
        normal = Controller(desk, "normal")
        try:
            await normal.connect()
            await normal.alive("normal")
            normal.packet("remoteWindowsRequest", None, "list")
            await normal.reply("remoteWindowsResult", "list")
        finally:
            normal.close()
        host_alive(desk)
        rss, threads = memory_kib(pid)
        print(f"host at the end: rss {rss} KiB, {threads} threads")
        warned = {}
        for line in desk.host.text().splitlines():
            if " WARN " in line or " ERROR " in line:
                what = line.split(" ", 1)[1][:160]
                warned[what] = warned.get(what, 0) + 1
        for what, n in sorted(warned.items(), key=lambda kv: -kv[1])[:25]:
            print(f"  {n:5d} x {what}")



def emit_many(desk, event, data, count):
    desk.control("/control/emit", {"event": event, "data": data, "count": count})


@group
async def host_floods(build):
    async with world.Desk(build, window={"title": "Hostile Desk Window", "x": 60, "y": 60, "w": 320, "h": 200},
                          host_env={"VO_QUENBY_LOG": "quenby_host=info"}) as desk:
        pid = desk.host.proc.pid
        print(f"host at start: rss {memory_kib(pid)[0]} KiB, {memory_kib(pid)[1]} threads", flush=True)
        c = Controller(desk, "flood")
        await c.connect()
        await c.alive("first")
        # Candidates trickled without end: the stack takes its limit and drops the rest, so the
        # host's memory stays near where it was (each one held grew it by about 1 KiB).
        before = memory_kib(pid)[0]
        with Watch(pid) as w:
            emit_many(desk, "nativeWebRtcCandidate",
                      {"data": {"sessionId": "flood", "candidate": {
                          "candidate": "candidate:{n} 1 udp 1 10.99.{n} 9 typ host", "sdpMLineIndex": 0}}}, 50000)
            await c.alive("after-candidates")
        print(f"50,000 candidates of the live session, from {before} KiB: {w.line()}", flush=True)
        check(memory_kib(pid)[0] - before < 16 << 10, f"candidates grew the host from {before} KiB: {w.line()}")
        with Watch(pid) as w:
            await asyncio.sleep(20)
            await c.alive("later")
        print(f"  20 s later: {w.line()}", flush=True)
        with Watch(pid) as w:
            emit(desk, START, start_event("unanswered", desk_user="viewer-unanswered"))
            await wait_for(lambda: offers(desk, "unanswered"), 30, 0.2, "the unanswered offer")
            emit_many(desk, "nativeWebRtcCandidate",
                      {"data": {"sessionId": "unanswered", "candidate": {
                          "candidate": "candidate:{n} 1 udp 1 10.98.0.1 {n} typ host", "sdpMLineIndex": 0}}}, 20000)
            await c.alive("after-held")
        print(f"20,000 held candidates: {w.line()}", flush=True)
        with Watch(pid) as w:
            emit_many(desk, "surprise", {"pad": "p" * 1000}, 50000)
            await c.alive("after-events")
        print(f"50,000 unknown events: {w.line()}", flush=True)
        with Watch(pid) as w:
            c.send({"label": "ImageTransfer", "binary": 60000, "times": 900})
            c.packet("voQuenbyBehavior", {"type": "mouseMove", "x": 1, "y": 1}, times=10000)
            await c.alive("after-data")
        print(f"54 MB of stray image bytes and 10,000 moves: {w.line()}", flush=True)
        host_alive(desk)
        c.close()

if __name__ == "__main__":
    world.main(GROUPS)
