#!/usr/bin/python3
"""The bridge end to end through the service's commands: the device agent (the test runner with the
built-in sessions, personal-device mode) against the fake service over HTTPS and WSS, the
CorvaneHost it starts against the Socket.IO stand-in as stream service, fixture bundles in
HOME/Applications, Xvfb with openbox, and headless Chromium on the player link.

    bridge_commands_test.py --build <build dir> <case>

Each case builds its own desk in a network and PID namespace of its own; exit 0 passes, 1 fails,
77 skips (no namespace without root).
"""
import asyncio
import base64
import contextlib
import ctypes
import hashlib
import json
import os
import plistlib
import shlex
import shutil
import signal
import subprocess
import sys
import time
import urllib.parse
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import world  # noqa: E402
from world import open_viewer, wait_for  # noqa: E402

PEERS = world.PEERS
CASES = {}
CHANNEL_PATH = "/ws/channel"
WINDOW_APP = "CorvaneTestWindow"  # the test window's WM_CLASS class
CHROMIUM_APP = "ChatGPT"  # the built-in row "chatgpt" looks for ChatGPT.app
CHATGPT_ID = "com.openai.chat"
CHATGPT_TEAM = "2DC432GLL2"
OPENING = {"type": "state", "state": "connecting", "message": "正在打开应用画面"}


def case(fn):
    CASES[fn.__name__] = fn
    return fn


def check(cond, message):
    if not cond:
        raise AssertionError(message)


def json_answer(body, status=200):
    return {"status": status, "headers": [["content-type", "application/json"]], "body": json.dumps(body)}


# ---- fixture bundles ----------------------------------------------------------------------------

def write(path, data, mode=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)
    if mode is not None:
        os.chmod(path, mode)


def bundle(applications, name, identifier, executable_target, arguments=(), team=None):
    """<name>.app with an Info.plist, its executable a link to `executable_target`, the lines of
    `arguments` for the `open` stand-in, and a signature record when `team` is given."""
    contents = os.path.join(applications, name + ".app", "Contents")
    info = plistlib.dumps({"CFBundleIdentifier": identifier, "CFBundleExecutable": name,
                           "CFBundleName": name})
    write(os.path.join(contents, "Info.plist"), info)
    os.makedirs(os.path.join(contents, "MacOS"), exist_ok=True)
    os.symlink(executable_target, os.path.join(contents, "MacOS", name))
    if arguments:
        write(os.path.join(contents, "Resources", "linux-launch-arguments"), "".join(a + "\n" for a in arguments))
    if team:
        write(os.path.join(contents, "_CodeSignature", "signature.json"),
              json.dumps({"team": team, "identifier": identifier,
                          "infoPlistSha256": hashlib.sha256(info).hexdigest()}))
    return os.path.dirname(contents)


def chromium_bundle(applications, name, identifier, team, arguments=()):
    """A browser bundle whose executable is a hard link of Debian's Chromium (so its processes are
    known by the bundle's path) beside links to Chromium's resources."""
    macos = os.path.join(applications, name + ".app", "Contents", "MacOS")
    root = bundle(applications, name, identifier, "/usr/lib/chromium/chromium", arguments, team)
    exe = os.path.join(macos, name)
    os.unlink(exe)
    try:
        os.link("/usr/lib/chromium/chromium", exe)
    except OSError:
        shutil.copy2("/usr/lib/chromium/chromium", exe)
    for entry in os.listdir("/usr/lib/chromium"):
        if entry != "chromium":
            os.symlink(os.path.join("/usr/lib/chromium", entry), os.path.join(macos, entry))
    return root


def pids_of(executable):
    """The pids whose executable is `executable` (its real path)."""
    real = os.path.realpath(executable)
    found = []
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                if os.readlink(f"/proc/{pid}/exe") == real:
                    found.append(int(pid))
            except OSError:
                pass
    return sorted(found)


def die_with_parent():
    # PR_SET_PDEATHSIG; the process stays in this session.
    ctypes.CDLL("libc.so.6").prctl(1, signal.SIGKILL)


def spki_hash(cert_path):
    from cryptography import x509
    from cryptography.hazmat.primitives import serialization
    with open(cert_path, "rb") as f:
        cert = x509.load_pem_x509_certificate(f.read())
    der = cert.public_key().public_bytes(serialization.Encoding.DER,
                                         serialization.PublicFormat.SubjectPublicKeyInfo)
    return base64.b64encode(hashlib.sha256(der).digest()).decode()


# ---- the desk -----------------------------------------------------------------------------------

class BridgeDesk:
    def __init__(self, build):
        self.build = os.path.abspath(build)
        self.x = world.Desk(build)  # the display, its processes and the work folder
        self.work = self.x.work
        self.home = os.path.join(self.work, "home")
        self.applications = os.path.join(self.home, "Applications")
        os.makedirs(self.applications)
        self.service = None
        self.runner = None
        self.cert = None
        self.stream_origin = None
        self.by_hand = []

    async def __aenter__(self):
        try:
            await self.x.start_display()
            self.start_service()
            await self.start_stream_service()
        except BaseException:
            self.x.close(failing=True)
            raise
        return self

    async def __aexit__(self, *exc):
        failing = exc[0] is not None and exc[0] is not asyncio.CancelledError
        if failing and self.runner is not None:
            sys.stderr.write("---- bridge log (end) ----\n" + self.runner_text()[-6000:] + "\n")
        for pid in self.by_hand:
            with contextlib.suppress(OSError):
                os.kill(pid, signal.SIGKILL)
        if self.runner is not None and self.runner.poll() is None:
            with contextlib.suppress(Exception):
                self.runner.stdin.write(b"stop\n")
                self.runner.stdin.flush()
            try:
                self.runner.wait(10)
            except subprocess.TimeoutExpired:
                self.runner.kill()
                self.runner.wait()
        self.x.close(failing=failing)

    # ---- the service: device API and command channel

    def start_service(self):
        tls = os.path.join(self.work, "tls")
        os.makedirs(tls)
        p = self.x._start(["/usr/bin/python3", os.path.join(PEERS, "fake_service", "fake_service.py"),
                           "--tls", tls], "service", stdin=subprocess.PIPE, stdout_pipe=True)
        self.service = p
        start = json.loads(p.proc.stdout.readline())
        self.cert, port = start["cert"], start["port"]
        self.origin = f"https://127.0.0.1:{port}"
        self.command({"op": "channel", "path": CHANNEL_PATH})
        self.command({"op": "route", "method": "POST", "path": "/api/cli/v1/devices",
                      "answers": [json_answer({"paired": True})]})
        self.command({"op": "route", "method": "POST", "path": "/api/bridge/v1/gateway",
                      "answers": [json_answer({"url": f"wss://127.0.0.1:{port}{CHANNEL_PATH}",
                                               "ticket": "T", "paired": True})]})

    def command(self, op):
        self.service.proc.stdin.write((json.dumps(op) + "\n").encode())
        self.service.proc.stdin.flush()
        answer = json.loads(self.service.proc.stdout.readline())
        check(answer.get("ok", True), f"service: {op['op']}: {answer}")
        return answer

    async def start_stream_service(self):
        key = os.path.join(os.path.dirname(self.cert), "key.pem")
        p = self.x._start(["/usr/bin/python3", os.path.join(PEERS, "socketio_server", "server.py"),
                           "--tls-cert", self.cert, "--tls-key", key], "stream-service",
                          stdin=subprocess.PIPE, stdout_pipe=True)
        self.x.server = p
        line = await asyncio.get_running_loop().run_in_executor(None, p.proc.stdout.readline)
        if not line.startswith(b"PORT "):
            raise RuntimeError("the stream stand-in did not start: " + p.text())
        self.stream_origin = f"https://127.0.0.1:{int(line.split()[1])}"

    # ---- the bridge

    async def start_bridge(self, scale=None):
        """The runner; `scale` multiplies its time limits (the opening's, the window wait's...)."""
        folder = os.path.join(self.work, "data")
        os.makedirs(folder)
        env = dict(os.environ, HOME=self.home, DISPLAY=self.x.display, SSL_CERT_FILE=self.cert,
                   CORVANE_RUNNER_SESSION="built-in", CORVANE_RUNNER_STREAM_ORIGIN=self.stream_origin,
                   VO_QUENBY_INSTANCE_ID="i-desk", USER="desk")
        env.pop("CORVANE_RUNNER_SCALE", None)
        if scale is not None:
            env["CORVANE_RUNNER_SCALE"] = str(scale)
        for key in ("VO_QUENBY_API_BASE_URL", "VO_QUENBY_WS_BASE_URL", "VO_QUENBY_WEB_INVITE_BASE_URL"):
            env.pop(key, None)
        exe = os.path.join(self.build, "services", "corvane-bridge", "tests", "corvane_agent_runner")
        # In this process's session, as instances started by hand below: the quit only ends
        # instances of the bridge's own session.
        self.runner_log = os.path.join(self.work, "bridge.log")
        log = open(self.runner_log, "wb")
        self.runner = subprocess.Popen([exe, folder, self.origin], env=env, stdin=subprocess.PIPE,
                                       stdout=log, stderr=log, preexec_fn=die_with_parent)
        await wait_for(lambda: self.connected() or self.runner.poll() is not None, 30, 0.1,
                       "the command channel")
        check(self.runner.poll() is None, "the bridge ended: " + self.runner_text()[-3000:])

    def runner_text(self):
        with open(self.runner_log, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def connected(self):
        self.service.proc.stdin.write(b'{"op": "ws-frames"}\n')
        self.service.proc.stdin.flush()
        answer = json.loads(self.service.proc.stdout.readline())
        return answer.get("ok") and bool(answer["frames"])

    def send(self, command):
        request = str(uuid.uuid4())
        self.command({"op": "ws-send", "text": json.dumps({"requestId": request, "command": command})})
        return request

    def results(self):
        out = {}
        for frame in self.command({"op": "ws-frames"})["frames"]:
            if frame["kind"] != "text":
                continue
            with contextlib.suppress(Exception):
                value = json.loads(frame["data"])
                if "requestId" in value and "result" in value:
                    out[value["requestId"]] = value["result"]
        return out

    async def ask(self, command, limit=60.0):
        """Sends one command and waits for its result."""
        request = self.send(command)
        return await wait_for(lambda: self.results().get(request), limit, 0.1, f"the result of {command['type']}")

    async def open(self, application_id, route=None, limit=90.0):
        """The inner messages of an "open" result, and the route."""
        route = route or str(uuid.uuid4())
        result = await self.ask({"type": "open", "id": route, "applicationId": application_id}, limit)
        check("messages" in result, f"open failed: {result}")
        inner = []
        for m in result["messages"]:
            check(m.get("id") == route, f"a message for another route: {m}")
            inner.append(m.get("message", m))
        return inner, route

    async def discover_request(self, refresh=False):
        request = self.send({"type": "discover", "refresh": refresh})
        result = await wait_for(lambda: self.results().get(request), 60, 0.1, "the discovery")
        check("messages" in result and len(result["messages"]) == 1, f"discover: {result}")
        return request, result["messages"][0]

    async def discover(self, refresh=False):
        return (await self.discover_request(refresh))[1]

    def viewer_flags(self):
        return [f"--ignore-certificate-errors-spki-list={spki_hash(self.cert)}"]

    def window_size(self, name):
        out = self.x.x("xdotool", "search", "--class", f"^{name}$").split()
        check(out, f"no X window of class {name}")
        geometry = self.x.x("xdotool", "getwindowgeometry", "--shell", out[-1].decode()).decode()
        g = dict(line.split("=", 1) for line in geometry.split() if "=" in line)
        return int(g["WIDTH"]), int(g["HEIGHT"])


def window_bundle(desk):
    exe = os.path.join(desk.build, "quenby-platform", "quenby_platform_test_window")
    return bundle(desk.applications, WINDOW_APP, "com.corvane.testwindow", exe,
                  ["--title", "Corvane Bridge Desk", "--x", "80", "--y", "90", "--w", "640", "--h", "400",
                   "--animate", "10"])


def entry_titled(reply, title):
    found = [a for a in reply["applications"] if a["title"] == title]
    check(len(found) == 1, f"{title} listed {len(found)} times: {[a['title'] for a in reply['applications']]}")
    return found[0]


async def wait_size(viewer, width, height, limit=30.0):
    got = None
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        inbound = (await viewer.stats()).get("inbound") or {}
        got = inbound.get("frameWidth"), inbound.get("frameHeight")
        if got == (width, height) and inbound.get("framesDecoded", 0) > 0:
            return
        await asyncio.sleep(0.25)
    raise AssertionError(f"decoded size {got}, wanted {(width, height)}")


# ---- cases --------------------------------------------------------------------------------------

@case
async def stream(build):
    """Stream mode through "open": launched once, the waiting state, a pinned link with "resize",
    ready; the video has the window's size; a resize reaches the X window and the video, a stale
    one is refused; an open with the window up launches nothing; the whole screen."""
    async with BridgeDesk(build) as desk:
        root = window_bundle(desk)
        exe = os.path.join(root, "Contents", "MacOS", WINDOW_APP)
        await desk.start_bridge()
        app = entry_titled(await desk.discover(), WINDOW_APP)
        check(app["dom"] is False and app["id"].startswith("stream:"), app)

        messages, route = await desk.open(app["id"])
        check(messages[0] == OPENING, messages)
        messages = messages[1:]
        check([m["type"] for m in messages] == ["state", "window-stream", "application-ready"], messages)
        check(messages[0] == {"type": "state", "state": "connecting", "message": "正在等待应用窗口"}, messages[0])
        check(messages[2] == {"type": "application-ready", "applicationId": app["id"], "mode": "stream",
                              "dom": False}, messages[2])
        stream_msg = messages[1]
        check("resize" in stream_msg, f"no resize binding: {stream_msg}")
        link, resize = stream_msg["url"], stream_msg["resize"]
        check(link.startswith(desk.stream_origin + "/#/remote?"), link)
        check(f"window={urllib.parse.quote(resize['window'], safe='')}" in link and "mode=app" in link, link)
        check(len(pids_of(exe)) == 1, f"instances: {pids_of(exe)}")

        async with open_viewer(link, desk.viewer_flags()) as viewer:
            await viewer.wait_frames(5)
            await wait_size(viewer, *desk.window_size(WINDOW_APP))
            check(desk.window_size(WINDOW_APP) == (640, 400), desk.window_size(WINDOW_APP))

            resize_cmd = {"type": "resize-window", "stream": resize["stream"], "sequence": 1,
                          "width": 800, "height": 600}
            result = await desk.ask({"type": "input", "id": route, "applicationId": app["id"],
                                     "command": resize_cmd})
            resized = result["messages"][0]["message"]
            check(resized == {"type": "window-resized", "stream": resize["stream"], "sequence": 1,
                              "result": {"status": "resized", "width": 800, "height": 600}}, resized)
            check(desk.window_size(WINDOW_APP) == (800, 600), desk.window_size(WINDOW_APP))
            await wait_size(viewer, 800, 600)

            result = await desk.ask({"type": "input", "id": route, "applicationId": app["id"],
                                     "command": resize_cmd})
            stale = result["messages"][0]["message"]
            check(stale["result"] == {"status": "failed", "message": "尺寸请求已失效。"}, stale)

        # Open again elsewhere: the window is up, nothing is launched, "connecting" is still sent.
        messages, _ = await desk.open(app["id"])
        check([m["type"] for m in messages] == ["state", "state", "window-stream", "application-ready"], messages)
        check(messages[1]["message"] == "正在等待应用窗口", messages)
        check(len(pids_of(exe)) == 1, f"instances: {pids_of(exe)}")

        # The whole screen: the screen link, no waiting, no pinning.
        messages, _ = await desk.open("stream:desktop")
        check([m["type"] for m in messages] == ["state", "window-stream", "application-ready"], messages)
        check("mode=screen" in messages[1]["url"] and "window=" not in messages[1]["url"]
              and "resize" not in messages[1], messages[1])
        check(messages[2]["dom"] is False, messages[2])


@case
async def stream_limits(build):
    """Stream openings past their limits, at the bridge's own times: an application that never
    shows a window gets the window wait's text; another opened meanwhile waits for the host agent
    first and then for its own window, and runs out of the opening's limit. Halved times left 27 s
    between the two limits, less than a loaded 2-core machine took to list, launch and start the
    host agent before the window wait began."""
    async with BridgeDesk(build) as desk:
        for name in ("Quiet", "Silent"):
            bundle(desk.applications, name, f"com.corvane.{name.lower()}", "/bin/sleep", ["600"])
        await desk.start_bridge()
        reply = await desk.discover()
        quiet, silent = entry_titled(reply, "Quiet"), entry_titled(reply, "Silent")
        routes = {}
        for app in (quiet, silent):
            route = str(uuid.uuid4())
            routes[app["title"]] = (route, desk.send({"type": "open", "id": route, "applicationId": app["id"]}),
                                    time.monotonic())

        def inner(title):
            route, request, _ = routes[title]
            result = desk.results().get(request)
            if result is None:
                return None
            check("messages" in result, f"open {title}: {result}")
            check(all(m.get("id") == route for m in result["messages"]), result)
            return [m["message"] for m in result["messages"]]

        # 65 s: the wait alone, after the launch.
        first = await wait_for(lambda: inner("Quiet"), 200, 0.2, "the first opening's end")
        check(first == [OPENING, {"type": "state", "state": "connecting", "message": "正在等待应用窗口"},
                        {"type": "state", "state": "offline",
                         "message": "已请求启动应用，但等待可见窗口超时，请在设备上检查应用状态。"}], first)
        # 120 s: the host agent held by the first opening, then a wait of its own.
        second = await wait_for(lambda: inner("Silent"), 200, 0.2, "the second opening's end")
        took = time.monotonic() - routes["Silent"][2]
        check(second[0] == OPENING and second[-1] == {"type": "state", "state": "offline",
                                                       "message": "应用画面准备超时，请重试。"}, second)
        check(took >= 119, f"the opening ended after {took:.1f} s, before its limit")


def chatgpt_bundle(desk, team=CHATGPT_TEAM):
    """The Chromium fixture the built-in row "chatgpt" verifies, opened with a window whose
    WM_CLASS class is the bundle's name."""
    return chromium_bundle(desk.applications, CHROMIUM_APP, CHATGPT_ID, team,
                           ["--no-sandbox", "--disable-gpu", "--no-first-run", f"--class={CHROMIUM_APP}",
                            "about:blank"])


@case
async def discovery(build):
    """"discover": "catalog" echoed, ids stable, the Chromium fixture marked "dom" by its bundle id
    whatever its signature says (that is checked when it opens), a bundle added later listed only
    on "refresh"."""
    async with BridgeDesk(build) as desk:
        window_bundle(desk)
        root = chatgpt_bundle(desk, team="OTHERTEAM1")
        await desk.start_bridge()
        request, first = await desk.discover_request()
        check(first["type"] == "stream-applications" and first.get("catalog") == request, first)
        titles = sorted(a["title"] for a in first["applications"])
        check(titles == [CHROMIUM_APP, WINDOW_APP], titles)
        check(entry_titled(first, CHROMIUM_APP)["dom"], "a failing signature check hides DOM mode")
        for entry in first["applications"]:
            check(set(entry) <= {"id", "title", "pinned", "dom", "icon"}, entry)
            check(len(entry["id"]) == 39 and entry["id"].startswith("stream:"), entry)

        # The signature fixed: the same ids, still marked, without a refresh.
        signature = os.path.join(root, "Contents", "_CodeSignature", "signature.json")
        record = json.load(open(signature))
        record["team"] = CHATGPT_TEAM
        write(signature, json.dumps(record))
        second = await desk.discover()
        check({a["id"] for a in second["applications"]} == {a["id"] for a in first["applications"]}, second)
        check(entry_titled(second, CHROMIUM_APP)["dom"], "the verified fixture is not marked dom")

        # A bundle added later: only a refresh lists it.
        bundle(desk.applications, "Later", "com.corvane.later", "/bin/true")
        check(len((await desk.discover())["applications"]) == 2, "listed without a refresh")
        refreshed = await desk.discover(refresh=True)
        check(sorted(a["title"] for a in refreshed["applications"]) == sorted([CHROMIUM_APP, "Later", WINDOW_APP]),
              refreshed)


def start_by_hand(desk, exe, profile, devtools_port=None):
    """An instance started by the user in the bridge's session, left to the namespace's first
    process (as one started through "open" is), so a killed one does not stay a zombie here."""
    argv = [exe, "--no-sandbox", "--headless", "--disable-gpu", f"--user-data-dir={profile}"]
    if devtools_port:
        argv.append(f"--remote-debugging-port={devtools_port}")
    argv.append("about:blank")
    line = " ".join(shlex.quote(a) for a in argv)
    out = subprocess.run(["sh", "-c", f"{line} >{shlex.quote(profile)}.log 2>&1 & echo $!"],
                         capture_output=True, text=True, check=True).stdout
    pid = int(out.strip())
    desk.by_hand.append(pid)
    return pid


async def instance_up(desk, pid, devtools_port=None):
    def up():
        if not alive(pid):
            raise RuntimeError("the fixture instance ended")
        if devtools_port is None:
            return True
        return subprocess.run(["curl", "-sf", f"http://127.0.0.1:{devtools_port}/json/version"],
                              capture_output=True).returncode == 0
    await wait_for(up, 30, 0.2, "the fixture instance")
    await asyncio.sleep(0.5)


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[1][0] != "Z"
    except OSError:
        return False


@case
async def quit_for_stream(build):
    """An instance listening on a DevTools port is quit before a stream opening, which then
    launches the application anew and streams its window; nothing else is touched."""
    async with BridgeDesk(build) as desk:
        root = chatgpt_bundle(desk)
        exe = os.path.join(root, "Contents", "MacOS", CHROMIUM_APP)
        await desk.start_bridge()
        app = entry_titled(await desk.discover(), CHROMIUM_APP)
        check(app["dom"], app)
        debug = start_by_hand(desk, exe, os.path.join(desk.work, "profile-debug"), 9333)
        await instance_up(desk, debug, 9333)
        bystander = start_by_hand(desk, "/usr/lib/chromium/chromium", os.path.join(desk.work, "profile-other"))
        await instance_up(desk, bystander)

        messages, _ = await desk.open(app["id"])
        check(not alive(debug), "the DevTools instance still runs")
        check(alive(bystander), "another Chromium was touched")
        check([m["type"] for m in messages] == ["state", "state", "window-stream", "application-ready"], messages)
        check(messages[3] == {"type": "application-ready", "applicationId": app["id"], "mode": "stream",
                              "dom": True}, messages[2])
        check(pids_of(exe), "the application was not launched again")


class DomViewer:
    """aiortc as the DOM viewer: offers the control channel and reports framed messages."""

    def __init__(self, desk, channels=({"label": "cv-control-v1"},), name="dom-viewer"):
        self.proc = desk.x._start(["/usr/bin/python3", os.path.join(PEERS, "rtc", "aiortc_peer.py"), "viewer"],
                                  name, stdin=subprocess.PIPE, stdout_pipe=True,
                                  env=dict(os.environ, CORVANE_AIORTC_ADDRESSES=world.PEER_ADDRESS))
        self.lines = world.LineReader(self.proc.proc.stdout)
        self.send({"channels": list(channels)})

    def send(self, value):
        self.proc.proc.stdin.write((json.dumps(value) + "\n").encode())
        self.proc.proc.stdin.flush()

    async def offer(self):
        return (await wait_for(lambda: next((l for l in self.lines.snapshot() if l.get("type") == "offer"), None),
                               20, what="the viewer's offer"))["sdp"]

    def messages(self):
        return [l["json"] for l in self.lines.snapshot() if l.get("event") == "message" and "json" in l]

    async def connect(self, desk, application_id):
        """"dom-offer" with the viewer's offer; the answer back to it; hello and "ready"."""
        key = os.urandom(32).hex()
        route = str(uuid.uuid4())
        result = await desk.ask({"type": "dom-offer", "id": route, "applicationId": application_id,
                                 "offer": await self.offer(), "key": key, "iceServers": []})
        check("answer" in result, f"dom-offer: {result}")
        self.send({"type": "answer", "sdp": result["answer"]})
        try:
            await wait_for(lambda: any(l.get("event") == "open" for l in self.lines.snapshot()), 20,
                           what="the channel")
        except TimeoutError:
            sys.stderr.write(f"answer: {json.dumps(result)}\nviewer: {self.lines.snapshot()}\n")
            raise
        self.send({"framed": {"type": "hello", "key": key}, "id": 0})
        await wait_for(lambda: {"type": "ready"} in self.messages(), 20, what="ready")
        return route


def offline_message(messages):
    for m in messages:
        inner = m.get("message", m)
        if isinstance(inner, dict) and inner.get("state") == "offline":
            return inner["message"]
    return None


@case
async def dom_quit(build):
    """DOM mode through "dom-offer": two instances without DevTools are refused and nothing is
    killed; one is quit (its pid gone, nothing else touched) before the capture starts."""
    async with BridgeDesk(build) as desk:
        root = chatgpt_bundle(desk)
        exe = os.path.join(root, "Contents", "MacOS", CHROMIUM_APP)
        await desk.start_bridge()
        app = entry_titled(await desk.discover(), CHROMIUM_APP)
        first = start_by_hand(desk, exe, os.path.join(desk.work, "profile-a"))
        second = start_by_hand(desk, exe, os.path.join(desk.work, "profile-b"))
        bystander = start_by_hand(desk, "/usr/lib/chromium/chromium", os.path.join(desk.work, "profile-other"))
        for p in (first, second, bystander):
            await instance_up(desk, p)

        viewer = DomViewer(desk)
        await viewer.connect(desk, app["id"])
        refused = await wait_for(lambda: offline_message(viewer.messages()), 30, what="the refusal")
        check(refused == "同一用户存在多个应用实例，暂不退出。", refused)
        check(alive(first) and alive(second) and alive(bystander), "an instance was killed")

        os.kill(second, signal.SIGKILL)
        await wait_for(lambda: not alive(second), 10, what="the end of the second instance")
        viewer = DomViewer(desk)
        await viewer.connect(desk, app["id"])
        await wait_for(lambda: not alive(first), 30, what="the quit of the instance without DevTools")
        check(alive(bystander), "another Chromium was touched")


if __name__ == "__main__":
    world.main(CASES)
