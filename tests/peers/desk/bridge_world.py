"""The whole bridge on one desk: an X display (Xvfb with openbox), the stand-in service with its
workspace and the stream stand-in on HTTPS with one demo certificate authority, the fixture
application installed in the Applications folder of a private HOME, the real `Corvane` with its
own session bus and private XDG folders (its real `CorvaneHost` child beside it), and headless
Chromium for the workspace, the DOM viewer and the player page.

Used by bridge_desktop_test.py and scripts/demo. `Corvane` gets only what a user could give it:
--data-dir and --server, HOME and the XDG folders, the stream-service origin setting, and
SSL_CERT_FILE naming the demo authority (which its `CorvaneHost` trusts the same way).
"""
import asyncio
import contextlib
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request

import websockets

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(PEERS, "fixture_app"))
import world  # noqa: E402
from bundle import make_browser_bundle, make_bundle  # noqa: E402
from chromium_devtools import DevTools, browser, prestart  # noqa: E402
from world import wait_for  # noqa: E402

DISCOVERY_BUSY = "正在查询应用，请稍后重试。"
SLOW_LAUNCH = "应用已启动，但调试接口尚未就绪，请稍后重试。"
PAIRING = re.compile(r"配对码：([0-9A-F]{4})-([0-9A-F]{4})-([0-9A-F]{4})-([0-9A-F]{4})")


def free_port(address):
    with socket.socket() as s:
        s.bind((address, 0))
        return s.getsockname()[1]


def check(cond, message):
    if not cond:
        raise AssertionError(message)


class TextLines:
    """Collects the text lines a child writes on a pipe, on a thread of its own."""

    def __init__(self, stream, copy=None):
        self.lines = []
        self.lock = threading.Lock()
        self.copy = copy
        threading.Thread(target=self._run, args=(stream,), daemon=True).start()

    def _run(self, stream):
        for raw in stream:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self.lock:
                self.lines.append(line)
            if self.copy:
                self.copy(line)

    def snapshot(self):
        with self.lock:
            return list(self.lines)


class Tab:
    """One page of the viewer's Chromium, driven over DevTools."""

    def __init__(self, dt, ws):
        self.dt = dt
        self.ws = ws

    async def js(self, expression):
        return await self.dt.evaluate(expression)

    async def until(self, expression, limit=30.0, step=0.1, what=None):
        deadline = time.monotonic() + limit
        last = None
        while True:
            with contextlib.suppress(RuntimeError):
                last = await self.js(expression)
                if last:
                    return last
            if time.monotonic() > deadline:
                raise TimeoutError(f"timed out waiting for {what or expression} (last: {last!r})")
            await asyncio.sleep(step)

    async def click(self, selector_js):
        """A real click (DevTools input events, so the page gets the user's activation) at the
        middle of the element that `selector_js` yields."""
        at = await self.js(f"(() => {{ const r = ({selector_js}).getBoundingClientRect(); "
                           f"return [r.x + r.width / 2, r.y + r.height / 2]; }})()")
        for kind in ("mousePressed", "mouseReleased"):
            await self.dt.call("Input.dispatchMouseEvent", type=kind, x=at[0], y=at[1], button="left", clickCount=1)

    async def close(self):
        await self.ws.close()


def programs_in(folder):
    """The processes whose executable lies in `folder`."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            with contextlib.suppress(OSError):
                if os.readlink(f"/proc/{entry}/exe").startswith(folder + os.sep):
                    found.append(int(entry))
    return found


def end_programs_in(folder, grace=10.0):
    """Ends what runs from `folder`: SIGTERM, then SIGKILL for what is left after `grace` s."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        for pid in programs_in(folder):
            with contextlib.suppress(ProcessLookupError, PermissionError):
                os.kill(pid, sig)
        deadline = time.monotonic() + grace
        while programs_in(folder) and time.monotonic() < deadline:
            time.sleep(0.1)


class BridgeDesk:
    def __init__(self, build_dir, work_dir=None, *, display=None, listen=world.DESK_ADDRESS, echo=False,
                 headless_browser=True):
        self.desk = world.Desk(build_dir, work_dir, display=display, listen=listen)
        self.build = self.desk.build_dir
        self.work = self.desk.work
        self.listen = listen
        self.echo = echo
        self.headless_browser = headless_browser
        self.origin = None         # the service's https origin
        self.stream_origin = None  # the stream stand-in's https origin
        self.tls = None            # {"ca", "cert", "key", "spki"}
        self.corvane = None
        self.output = None
        self.code = None
        self.bus = None
        self.fixture_state = os.path.join(self.work, "home", ".chatgpt-state.json")
        self.host_log = os.path.join(self.work, "corvane-host.log")  # the CorvaneHost Corvane starts
        self.fixture_port = None
        self._browser = None
        self.chromium_port = None

    @property
    def display(self):
        return self.desk.display

    def _start(self, argv, name, **kw):
        return self.desk._start(argv, name, **kw)

    async def start_services(self):
        viewer_dir = os.path.join(self.build, "tests", "peers", "dom-viewer")
        service = self._start(["/usr/bin/python3", os.path.join(PEERS, "workspace", "workspace_service.py"),
                               "--listen", self.listen, "--name", "127.0.0.1", "--name", "localhost",
                               "--tls-dir", os.path.join(self.work, "tls"), "--dom-viewer", viewer_dir],
                              "workspace", stdin=subprocess.PIPE, stdout_pipe=True)
        line = await asyncio.get_running_loop().run_in_executor(None, service.proc.stdout.readline)
        if not line:
            raise RuntimeError("the workspace stand-in did not start: " + service.text())
        started = json.loads(line)
        self.service = service
        self.origin = started["origin"]
        self.tls = {k: started[k] for k in ("ca", "cert", "key", "spki")}
        # On loopback: the stand-in gives the host's credentials only to loopback callers. The
        # video itself flows between the peers' own candidates: the service hands out no STUN
        # server, so the host does not look up its public fallback on a machine without network.
        stream = self._start(["/usr/bin/python3", os.path.join(PEERS, "socketio_server", "server.py"),
                              "--host", "127.0.0.1", "--tls-cert", self.tls["cert"], "--tls-key", self.tls["key"],
                              "--log-requests", "--ice-servers", "[]"],
                             "stream", stdin=subprocess.PIPE, stdout_pipe=True)
        self.desk.server = stream
        line = await asyncio.get_running_loop().run_in_executor(None, stream.proc.stdout.readline)
        if not line.startswith(b"PORT "):
            raise RuntimeError("the stream stand-in did not start: " + stream.text())
        self.desk.port = int(line.split()[1])
        self.stream_origin = f"https://127.0.0.1:{self.desk.port}"

    def install_fixture(self):
        applications = os.path.join(self.work, "home", "Applications")
        self.fixture_port = free_port("127.0.0.1")
        # the controlled browser the application's external links open in
        make_browser_bundle(applications, headless=self.headless_browser)
        return make_bundle(applications, self.fixture_port, self.fixture_state)

    def corvane_env(self):
        home = os.path.join(self.work, "home")
        runtime = os.path.join(self.work, "run")
        for d in (home, runtime):
            os.makedirs(d, mode=0o700, exist_ok=True)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("VO_QUENBY_", "CORVANE_", "XDG_"))}
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        env.update(DISPLAY=self.display, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_DATA_HOME=os.path.join(home, ".local", "share"), XDG_CACHE_HOME=os.path.join(home, ".cache"),
                   XDG_RUNTIME_DIR=runtime, NO_AT_BRIDGE="1", SSL_CERT_FILE=self.tls["ca"],
                   CORVANE_STREAM_ORIGIN=self.stream_origin, CORVANE_STUN_HOST=self.listen, USER="desk",
                   CORVANE_HOST_LOG=self.host_log)
        if self.bus is None:
            self.bus = subprocess.Popen(["dbus-daemon", "--session", "--print-address=1", "--nofork", "--nopidfile"],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True,
                                        start_new_session=True)
            self.bus_address = self.bus.stdout.readline().strip()
        env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        return env

    async def start_corvane(self):
        program = os.path.join(self.build, "desktop", "Corvane")
        self.corvane = self._start([program, "--data-dir", os.path.join(self.work, "data"), "--server", self.origin],
                                   "corvane", env=self.corvane_env(), stdout_pipe=True)
        # Its standard output (the pairing lines) is read here, and kept in its log too.
        copy = open(self.corvane.log_path, "a", encoding="utf-8", buffering=1)

        def keep(line):
            copy.write(line + "\n")
            if self.echo:
                print(line)
        self.output = TextLines(self.corvane.proc.stdout, keep)

        def code():
            for line in self.output.snapshot():
                m = PAIRING.search(line)
                if m:
                    return "".join(m.groups())
            if not self.corvane.alive():
                raise RuntimeError("Corvane ended: " + self.corvane.text()[-3000:])
            return None
        self.code = await wait_for(code, 60, 0.1, "the pairing code on Corvane's output")
        return self.code

    def bridge_log(self):
        path = os.path.join(self.work, "data", "bridge.log")
        try:
            with open(path, encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    # ---- the viewer's browser -------------------------------------------------------------------

    def browser_flags(self):
        return [f"--ignore-certificate-errors-spki-list={self.tls['spki']}"]

    async def start_browser(self):
        self._browser = browser("corvane-bridge-viewer-", self.browser_flags())
        self.chromium_port = self._browser.__enter__()

    async def tab(self, url, ready=None):
        req = urllib.request.Request(f"http://127.0.0.1:{self.chromium_port}/json/new?{urllib.parse.quote(url, safe='')}",
                                     method="PUT")
        target = json.loads(urllib.request.urlopen(req, timeout=30).read())
        ws = await websockets.connect(target["webSocketDebuggerUrl"], max_size=None)
        tab = Tab(DevTools(ws), ws)
        if ready:
            await tab.until(ready, 30, what=f"{url} to load")
        return tab

    async def opened_tab(self, prefix, limit=30.0, ready=None):
        """The tab a page opened whose address starts with `prefix` (it may start blank and be
        pointed there later), driven over DevTools."""
        def found():
            targets = json.loads(urllib.request.urlopen(f"http://127.0.0.1:{self.chromium_port}/json/list",
                                                        timeout=30).read())
            return next((t for t in targets if t.get("type") == "page" and t.get("url", "").startswith(prefix)),
                        None)
        target = await wait_for(found, limit, 0.25, f"a tab on {prefix}")
        ws = await websockets.connect(target["webSocketDebuggerUrl"], max_size=None)
        tab = Tab(DevTools(ws), ws)
        if ready:
            await tab.until(ready, 30, what=f"{target['url']} to load")
        return tab

    async def workspace(self):
        return await self.tab(self.origin + "/workspace", "typeof window.workspace === 'object'")

    def fixture(self, route, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.fixture_port}/control/{route}", data=data,
                                     method="GET" if body is None else "POST",
                                     headers={"content-type": "application/json"})
        return json.loads(urllib.request.urlopen(req, timeout=30).read())

    def fixture_eval(self, expression):
        return self.fixture("evaluate", {"expression": expression})["value"]

    # ---- the whole desk -------------------------------------------------------------------------

    async def __aenter__(self):
        try:
            # The services need no display: they start while it comes up.
            services = asyncio.ensure_future(self.start_services())
            try:
                if not self.display:
                    await self.desk.start_display()
            finally:
                await asyncio.wait([services])
            services.result()
            self.install_fixture()
            if self.headless_browser:
                # launched now, taken once Corvane is up: the two cold starts overlap
                prestart("corvane-bridge-viewer-", self.browser_flags())
            await self.start_corvane()
            if self.headless_browser:
                await self.start_browser()
        except BaseException:
            self.close(failing=True)
            raise
        return self

    def close(self, failing=False):
        if self._browser is not None:
            with contextlib.suppress(Exception):
                self._browser.__exit__(None, None, None)
            self._browser = None
        if self.corvane is not None and self.corvane.alive():
            # Quitting asks the bridge to stop its host agent first.
            self.corvane.proc.terminate()
            with contextlib.suppress(subprocess.TimeoutExpired):
                self.corvane.proc.wait(20)
        # The applications it launched outlive it, as on macOS (the fixture, the controlled
        # browser): they end before their folders go, or they write into them afterwards.
        end_programs_in(os.path.join(self.work, "home", "Applications"))
        with contextlib.suppress(Exception):
            self.service.proc.stdin.close()
        if failing and self.corvane is not None:
            sys.stderr.write("---- Corvane output (end) ----\n" + "\n".join(self.output.snapshot()[-80:]) + "\n")
            with contextlib.suppress(OSError), open(self.host_log, "rb") as f:
                f.seek(max(0, os.path.getsize(self.host_log) - 6000))
                sys.stderr.write("---- its CorvaneHost's log (end) ----\n" + f.read().decode("utf-8", "replace") + "\n")
        self.desk.close(failing=failing)
        if self.bus is not None and self.bus.poll() is None:
            self.bus.kill()
            self.bus.wait()

    async def __aexit__(self, *exc):
        self.close(failing=exc[0] is not None and exc[0] is not asyncio.CancelledError)


# ---- steps a user takes ---------------------------------------------------------------------

def statuses(desk):
    return [e for e in desk.bridge_log() if e.get("event") == "bridge-status"]


async def pair(desk):
    """Types the code the bridge printed into the workspace; gives the workspace tab."""
    await wait_for(lambda: any(s.get("service") == "online" for s in statuses(desk)), 60, 0.2,
                   "the bridge to go online")
    check(not any(s.get("paired") for s in statuses(desk)), "paired before the code was typed")
    ws = await desk.workspace()
    result = await ws.js(f"workspace.pair({json.dumps(desk.code[:4] + '-' + desk.code[4:])})")
    check(result.get("ok"), f"the workspace refused the code: {result}")
    await wait_for(lambda: statuses(desk) and statuses(desk)[-1].get("paired"), 30, 0.2, "the bridge to be paired")
    return ws


async def catalogue_entry(ws):
    # The workspace lists the catalogue itself once its first device listing, which may end after
    # the pairing, names the device; a request meeting that one is answered busy, as a user's would.
    deadline = time.monotonic() + 60
    while True:
        found = await ws.js("workspace.discover(false)")
        if found.get("error") != DISCOVERY_BUSY or time.monotonic() > deadline:
            break
        await asyncio.sleep(0.5)
    check("applications" in found, f"no catalogue: {found}")
    app = next((a for a in found["applications"] if a["title"] == "ChatGPT"), None)
    check(app is not None, f"the fixture is not in the catalogue: {found}")
    return app


async def dom_viewer(desk, ws, retry_slow_launch=False):
    """Opens the fixture in a DOM viewer tab and waits for "application-ready". With
    `retry_slow_launch`, an opening refused because the launched application's DevTools port was
    not up within the bridge's 30 s is opened once more, as its text asks the user to: on a loaded
    machine the fixture's cold start can take longer, and the second opening finds it running."""
    app = await catalogue_entry(ws)
    check(app["dom"], f"the fixture cannot be opened in DOM mode: {app}")
    device = await ws.js("workspace.device")
    for attempt in range(2 if retry_slow_launch else 1):
        viewer = await desk.tab(f"{desk.origin}/dom-viewer/?device={device}&app={app['id']}",
                                "typeof window.domViewer === 'object'")
        # An opening that failed ends there (the bridge sends nothing more on its route): any
        # "offline" state ends the wait, not only the slow launch's.
        offline = "domViewer.received.find(m => m.state === 'offline')"
        try:
            await viewer.until(f"domViewer.ready || !!{offline}", 90, 0.2, "application-ready")
        except TimeoutError:
            seen = await viewer.js("JSON.stringify({link: domViewer.link, errors: domViewer.errors, "
                                   "refused: domViewer.refused, received: domViewer.received.slice(-20)})")
            raise TimeoutError("no application-ready; the viewer saw " + seen[:3000])
        if await viewer.js("!!domViewer.ready"):
            return viewer
        failure = await viewer.js(f"{offline}.message")
        if failure != SLOW_LAUNCH:
            # which program answered on which port, for a failure that names none
            listening = subprocess.run(["ss", "-ltnpH"], capture_output=True, text=True, timeout=10).stdout
            raise AssertionError(f"the opening failed: {failure!r}; the bridge's log ends "
                                 f"{json.dumps(desk.bridge_log()[-12:], ensure_ascii=False)[:3000]}; "
                                 f"listening: {listening[:3000]}")
        await viewer.js("location.href = 'about:blank'; true")
        await viewer.close()
        print(f"opening {attempt + 1}: {SLOW_LAUNCH}", file=sys.stderr, flush=True)
    raise TimeoutError(f"no application-ready: {SLOW_LAUNCH}")
