"""A whole desk for CorvaneHost: an X display (Xvfb with openbox) with test windows, the stand-in
signalling service of tests/peers/socketio_server, optionally coturn, the host itself, and
headless Chromium opening the viewer page as the controller.

Used by the end-to-end tests, the glass-to-glass benchmark and scripts/demo. With `private_network`
the process first moves into a network namespace of its own with a veth pair (Chromium gathers no
candidates on loopback alone); everything it starts then lives there.
"""
import argparse
import asyncio
import contextlib
import ctypes
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = os.path.dirname(HERE)
sys.path.insert(0, PEERS)
from chromium_devtools import open_page, prestart  # noqa: E402

# The exit status of a self-check that cannot run here (no root for a network namespace); ctest
# counts it as skipped.
SKIPPED = 77
CLONE_NEWNET = 0x40000000
CLONE_NEWNS = 0x00020000
# The addresses of the namespace's veth pair: the desk's services listen on the first.
DESK_ADDRESS = "10.79.0.1"
PEER_ADDRESS = "10.79.0.2"


def enter_private_network():
    """Moves this process into a new network namespace with lo and a veth pair; False without root.

    It also gets a mount namespace with its own /tmp/.X11-unix and /var/lib/xkb: X servers in
    other network namespaces all take display :0 (their abstract sockets do not meet), so the
    socket file would send a client that falls back to it to another desk's server, and their
    keymaps would be compiled into the same server-0.xkm.
    """
    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    if libc.unshare(CLONE_NEWNET | CLONE_NEWNS) != 0:
        return False
    script = ("mount --make-rprivate / && mkdir -p /tmp/.X11-unix /var/lib/xkb && "
              "mount -t tmpfs -o mode=1777 desk-x11 /tmp/.X11-unix && "
              "mount -t tmpfs -o mode=0755 desk-xkb /var/lib/xkb && "
              f"ip link set lo up && ip link add cvd0 type veth peer name cvd1 && "
              f"ip addr add {DESK_ADDRESS}/24 dev cvd0 && ip addr add {PEER_ADDRESS}/24 dev cvd1 && "
              f"ip link set cvd0 up && ip link set cvd1 up && ip route add default via {PEER_ADDRESS}")
    return subprocess.run(["sh", "-c", script]).returncode == 0


def main(cases):
    """The command line of a desk test: `--build <build dir> <case>`, one of `cases` (a name to an
    async function of the build folder) run in a network namespace of its own. Exits 0 passed,
    1 failed, 77 skipped (no namespace without root)."""
    async def run():
        parser = argparse.ArgumentParser()
        parser.add_argument("--build", required=True)
        parser.add_argument("case", choices=sorted(cases))
        args = parser.parse_args()
        if not enter_private_network():
            print("cannot make a network namespace (needs root)")
            return SKIPPED
        started = time.monotonic()
        await cases[args.case](args.build)
        print(f"{args.case}: passed in {time.monotonic() - started:.1f} s")
        return 0

    try:
        sys.exit(asyncio.run(run()))
    except (AssertionError, TimeoutError, RuntimeError) as e:
        print(f"FAILED: {e}")
        sys.exit(1)


def _die_with_parent():
    ctypes.CDLL("libc.so.6").prctl(1, signal.SIGKILL)
    os.setsid()


class Proc:
    """A child process with its output in a log file (or a pipe for line readers)."""

    def __init__(self, argv, log_path, env=None, stdin=subprocess.DEVNULL, stdout_pipe=False, pass_fds=()):
        self.argv = argv
        self.log_path = log_path
        # Appending: what a reader of its piped output copies there lands after, not over, it.
        open(log_path, "wb").close()
        self.log = open(log_path, "ab")
        self.proc = subprocess.Popen(argv, stdin=stdin, stdout=subprocess.PIPE if stdout_pipe else self.log,
                                     stderr=self.log, env=env, preexec_fn=_die_with_parent,
                                     pass_fds=pass_fds)

    def alive(self):
        return self.proc.poll() is None

    def stop(self, grace=5.0):
        if self.proc.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(grace)
            except subprocess.TimeoutExpired:
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.log.close()

    def text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")


class LineReader:
    """Collects the JSON lines a child writes on stdout, on a thread of its own."""

    def __init__(self, stream):
        import threading
        self.lines = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._run, args=(stream,), daemon=True)
        self.thread.start()

    def _run(self, stream):
        for raw in stream:
            with contextlib.suppress(ValueError):
                item = json.loads(raw)
                with self.lock:
                    self.lines.append(item)

    def snapshot(self):
        with self.lock:
            return list(self.lines)


async def wait_for(predicate, limit=30.0, step=0.1, what="condition"):
    deadline = time.monotonic() + limit
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out waiting for {what}")
        await asyncio.sleep(step)


# The host stops sending video when the viewer's activity lease (30 s from its last
# "remoteControllerState") lapses; frames still decoding this long after the first show the
# player renews it.
LEASE_WATCH = 45.0


async def frames_past_lease(stats, first=60, limit=60.0, watch=LEASE_WATCH, report=None):
    """Waits for `first` decoded frames (within `limit` s), then watches the video until `watch` s
    after its first frame and checks frames still arrive at the end. `stats` is an async callable
    giving the player's stats; gives (stats at `first` frames, stats at the end)."""
    started = None
    last = {}

    def decoded(s):
        return (s.get("inbound") or {}).get("framesDecoded", 0)
    deadline = time.monotonic() + limit
    while True:
        last = await stats()
        if started is None and decoded(last) > 0:
            started = time.monotonic()
        if decoded(last) >= first:
            break
        if time.monotonic() > deadline:
            raise TimeoutError(f"fewer than {first} frames decoded: {json.dumps(last)}")
        await asyncio.sleep(0.25)
    at_first = last
    if report:
        report(at_first)
    await asyncio.sleep(max(0.0, started + watch - 3.0 - time.monotonic()))
    before = await stats()
    await asyncio.sleep(3.0)
    after = await stats()
    if decoded(after) <= decoded(before):
        raise AssertionError(f"the video stopped {time.monotonic() - started:.0f} s after its first frame "
                             f"({decoded(before)} frames, then {decoded(after)} 3 s later; state {after.get('state')})")
    return at_first, after


async def until_interrupted(proc, name):
    """Waits for Ctrl-C (or SIGTERM); gives 1, with the end of its log, when `proc` ends first."""
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    while not stop.is_set():
        if not proc.alive():
            print(f"{name} ended:\n" + proc.text()[-2000:], file=sys.stderr)
            return 1
        try:
            await asyncio.wait_for(stop.wait(), 1.0)
        except asyncio.TimeoutError:
            pass
    return 0


def xprop_root(display, name):
    try:
        r = subprocess.run(["xprop", "-root", "-display", display, name], capture_output=True, text=True,
                           timeout=5)
    except subprocess.TimeoutExpired:
        return ""
    return r.stdout if r.returncode == 0 else ""


class Desk:
    def __init__(self, build_dir, work_dir=None, *, host_env=None, config_extra="", host_args=(),
                 listen=None, bind=None, display=None, window=None):
        self.build_dir = os.path.abspath(build_dir)
        self.work = work_dir or tempfile.mkdtemp(prefix="corvane-desk-")
        self.host_env = host_env or {}
        self.config_extra = config_extra
        self.host_args = list(host_args)
        self.listen = listen or "127.0.0.1"  # where the host and the viewer reach the service
        self.bind = bind or self.listen      # where the service listens
        self.display = display
        self.window_layout = window  # None, or dict(title=, x=, y=, w=, h=)
        self.procs = []
        self.window = None
        self.window_lines = None
        self.server = None
        self.port = None
        self.host = None
        self.device = None
        self.password = None
        self.kept = False  # a failing close kept the work folder: later closes keep it too

    # ---- one service at a time ---------------------------------------------------------------

    def _start(self, argv, name, **kw):
        p = Proc(argv, os.path.join(self.work, name + ".log"), **kw)
        self.procs.append(p)
        return p

    async def start_display(self, size="1280x800x24"):
        # On a loaded machine openbox has been seen never to announce itself, and (rarely) not to
        # reach a display that Xvfb had just reported: a second display and openbox are made then.
        for attempt in (1, 2):
            xvfb = await self._start_xvfb(size)
            env = dict(os.environ, DISPLAY=self.display)
            wm = self._start(["openbox", "--sm-disable"], f"openbox{attempt}", env=env)
            try:
                await wait_for(lambda: "window id" in xprop_root(self.display, "_NET_SUPPORTING_WM_CHECK"),
                               20, what="openbox")
                break
            except TimeoutError:
                sys.stderr.write(f"openbox ({'running' if wm.alive() else 'ended'}) did not announce "
                                 f"itself on {self.display} (Xvfb {'running' if xvfb.alive() else 'ended'}) "
                                 f"in 20 s: {wm.text()[-2000:]} {xvfb.text()[-2000:]}\n")
                if attempt == 2:
                    raise
                for p in (wm, xvfb):
                    p.stop()
                    self.procs.remove(p)
        await self._window_manager_settled()

    async def _window_manager_settled(self):
        """openbox announces itself before its start-up ends, and a window mapped meanwhile can stay
        unmanaged (never shown) until another event reaches openbox; on a loaded machine that
        start-up outlasts any fixed pause. A probe window is mapped and openbox nudged with root
        property changes until it shows the probe: later windows are then managed at once."""
        p, reader = self._window_process("Corvane Desk Probe", 0, 0, 1, 1, 0, "probe")
        try:
            deadline = time.monotonic() + 20
            tick = 0
            while not any(l.get("event") == "ready" for l in reader.snapshot()):
                if not p.alive():
                    raise RuntimeError(f"the probe window ended ({p.proc.returncode}): {p.text()[-2000:]}")
                if time.monotonic() > deadline:
                    raise TimeoutError(f"openbox did not manage a window on {self.display} in 20 s")
                tick += 1
                self.x("xprop", "-root", "-f", "CORVANE_DESK_TICK", "32c", "-set", "CORVANE_DESK_TICK", str(tick))
                await asyncio.sleep(0.1)
        finally:
            p.stop()
            self.procs.remove(p)

    async def _start_xvfb(self, size):
        r, w = os.pipe()
        # -noreset: by default the server resets whenever its last client leaves, and drops a client
        # still connecting then; until openbox is connected the desk's own probes come and go, and
        # on a loaded machine openbox itself was dropped so ("Failed to open the display").
        xvfb = Proc(["Xvfb", "-displayfd", str(w), "-screen", "0", size, "-nolisten", "tcp", "-noreset"],
                    os.path.join(self.work, "xvfb.log"), pass_fds=(w,))
        self.procs.append(xvfb)
        os.close(w)
        number = b""
        deadline = time.monotonic() + 30
        os.set_blocking(r, False)
        while b"\n" not in number and time.monotonic() < deadline:
            with contextlib.suppress(BlockingIOError):
                chunk = os.read(r, 64)
                if not chunk:
                    break
                number += chunk
            await asyncio.sleep(0.05)
        os.close(r)
        if b"\n" not in number:
            raise RuntimeError("Xvfb did not start: " + xvfb.text())
        self.display = ":" + number.decode().strip()
        return xvfb

    async def start_window(self, title="Corvane Desk Window", x=100, y=120, w=640, h=400, animate=0,
                           name="window"):
        p, reader = self._window_process(title, x, y, w, h, animate, name)

        def ready():
            line = next((l for l in reader.snapshot() if l.get("event") == "ready"), None)
            if line is None and not p.alive():
                raise RuntimeError(f"the test window ended ({p.proc.returncode}): {p.text()[-2000:]}")
            return line
        ready = await wait_for(ready, 30, what="the test window")
        self.window = {"id": ready["window"], "title": title, "proc": p}
        self.window_lines = reader
        return self.window

    def _window_process(self, title, x, y, w, h, animate, name):
        exe = os.path.join(self.build_dir, "quenby-platform", "quenby_platform_test_window")
        env = dict(os.environ, DISPLAY=self.display)
        p = self._start([exe, "--title", title, "--x", str(x), "--y", str(y), "--w", str(w), "--h", str(h),
                         "--animate", str(animate)], name, env=env, stdout_pipe=True)
        return p, LineReader(p.proc.stdout)

    def window_geometry(self):
        out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", str(self.window["id"])],
                             capture_output=True, text=True, env=dict(os.environ, DISPLAY=self.display)).stdout
        g = dict(line.split("=", 1) for line in out.split() if "=" in line)
        return {k: int(g[k]) for k in ("X", "Y", "WIDTH", "HEIGHT")}

    def x(self, *argv, input=None):
        """Runs an X client (xdotool, xclip …) on the desk's display; gives its stdout bytes."""
        env = dict(os.environ, DISPLAY=self.display)
        if input is not None:
            # xclip stays behind to serve the selection: leave it no pipe to wait on.
            subprocess.run(list(argv), input=input, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=20, env=env)
            return b""
        return subprocess.run(list(argv), capture_output=True, timeout=20, env=env).stdout

    def window_events(self, kind=None):
        return [l for l in self.window_lines.snapshot() if kind is None or l.get("event") == kind]

    async def start_server(self):
        p = self._start(["/usr/bin/python3", os.path.join(PEERS, "socketio_server", "server.py"),
                         "--host", self.bind, "--log-requests"], "server", stdin=subprocess.PIPE, stdout_pipe=True)
        self.server = p
        line = await asyncio.get_running_loop().run_in_executor(None, p.proc.stdout.readline)
        if not line.startswith(b"PORT "):
            raise RuntimeError("the stand-in service did not start: " + p.text())
        self.port = int(line.split()[1])
        return self.base

    @property
    def base(self):
        return f"http://{self.listen}:{self.port}"

    def control(self, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method="GET" if body is None else "POST",
                                     headers={"Content-Type": "application/json"})
        return json.loads(urllib.request.urlopen(req, timeout=30).read())

    def host_events(self, name):
        return [e for e in self.control("/control/log")["events"] if e["event"] == name]

    def write_config(self):
        home = os.path.join(self.work, "home")
        os.makedirs(home, exist_ok=True)
        path = os.path.join(self.work, "host.toml")
        with open(path, "w") as f:
            f.write("[signaling]\n"
                    f'api_base_url = "{self.base}"\nws_base_url = "{self.base}"\n'
                    f'web_invite_base_url = "{self.base}/viewer/"\n'
                    # Nothing here waits on a name lookup: the fallback is a loopback address.
                    'fallback_stun_url = "stun:127.0.0.1:3478"\n'
                    + self.config_extra)
        return home, path

    async def start_host(self):
        home, config = self.write_config()
        env = dict(os.environ, HOME=home, USER="desk", DISPLAY=self.display or "",
                   VO_QUENBY_INSTANCE_ID="i-desk")
        for key in ("VO_QUENBY_API_BASE_URL", "VO_QUENBY_WS_BASE_URL", "VO_QUENBY_WEB_INVITE_BASE_URL"):
            env.pop(key, None)
        env.update(self.host_env)
        exe = os.path.join(self.build_dir, "quenby-host", "CorvaneHost")
        self.host = self._start([exe, "-c", config, *self.host_args], "host", env=env)
        joins = await wait_for(lambda: self.host_events("voQuenbyJoin") or (not self.host.alive() and [None]),
                               60, 0.2, "the host to join")
        if joins[-1] is None:
            raise RuntimeError("CorvaneHost ended: " + self.host.text())
        join = joins[-1]["data"]["data"]
        self.device, self.password = join["deskUserUuid"], join["deskUserPassword"]
        return self.host

    def viewer_url(self, **query):
        q = "&".join(f"{k}={v}" for k, v in query.items() if v is not None)
        return (f"{self.base}/viewer/{'?' + q if q else ''}"
                f"#/remote?connect=1&device={self.device}&password={self.password}")

    def start_coturn(self, user="desk", password="desk-secret"):
        port = 3478
        conf = os.path.join(self.work, "turnserver.conf")
        with open(conf, "w") as f:
            f.write(f"listening-ip={DESK_ADDRESS}\nlistening-port={port}\nrelay-ip={DESK_ADDRESS}\n"
                    "min-port=49160\nmax-port=49260\nno-udp\nno-tls\nno-dtls\nno-cli\n"
                    f"lt-cred-mech\nuser={user}:{password}\nrealm=corvane.test\n"
                    "no-software-attribute\nno-multicast-peers\n"
                    f"pidfile={self.work}/turnserver.pid\nuserdb={self.work}/turndb\n"
                    f"log-file={self.work}/turn.log\nsimple-log\n")
        self._start(["/usr/bin/turnserver", "-c", conf], "coturn")
        return {"urls": [f"turn:{DESK_ADDRESS}:{port}?transport=tcp"], "username": user, "credential": password}

    def close(self, failing=None, keep=False):
        """Stops everything. Called while an exception is on its way out (a failed check), it
        prints the host's log and keeps the work folder; otherwise the folder goes, unless kept."""
        if failing is None:
            failing = sys.exc_info()[0] is not None
        for p in reversed(self.procs):
            if p is self.server and p.alive():
                with contextlib.suppress(Exception):
                    p.proc.stdin.close()
            p.stop()
        if failing:
            self.kept = True
            if self.host is not None:
                sys.stderr.write("---- CorvaneHost log (end) ----\n" + self.host.text()[-6000:] + "\n")
            # what is kept is worth opening: logs with nothing in them go
            for name in os.listdir(self.work):
                path = os.path.join(self.work, name)
                with contextlib.suppress(OSError):
                    if name.endswith(".log") and os.path.isfile(path) and os.path.getsize(path) == 0:
                        os.remove(path)
            sys.stderr.write(f"---- logs kept in {self.work} ----\n")
        elif not keep and not self.kept and (self.procs or self.host is not None):
            shutil.rmtree(self.work, ignore_errors=True)
        self.procs.clear()

    # ---- the whole desk -------------------------------------------------------------------------

    async def __aenter__(self):
        try:
            # The service needs no display: it starts while the display and its window come up.
            server = asyncio.ensure_future(self.start_server())
            try:
                if not self.display:
                    await self.start_display()
                if self.window_layout is not None:
                    await self.start_window(**self.window_layout)
            finally:
                await asyncio.wait([server])
            server.result()
            await self.start_host()
        except BaseException:
            self.close(failing=True)
            raise
        return self

    async def __aexit__(self, *exc):
        self.close(failing=exc[0] is not None and exc[0] is not asyncio.CancelledError)


class Viewer:
    """Headless Chromium on the viewer page, driven through DevTools."""

    def __init__(self, dt):
        self.dt = dt

    async def js(self, expression):
        return await self.dt.evaluate(expression)

    async def stats(self):
        return await self.js("viewer.stats()")

    async def send(self, msg_type, data=None, request_id=None):
        args = [json.dumps(msg_type), json.dumps(data)]
        if request_id is not None:
            args.append(json.dumps(request_id))
        return await self.js(f"viewer.sendPacket({', '.join(args)})")

    async def end(self, reason="closed"):
        return await self.js(f"viewer.end({json.dumps(reason)})")

    async def restart(self):
        return await self.js("viewer.restart()")

    async def messages(self):
        return [json.loads(m) for m in await self.js("viewer.takeMessages()")]

    async def wait_frames(self, count, limit=60.0):
        last = {}

        async def enough():
            nonlocal last
            last = await self.stats()
            inbound = last.get("inbound") or {}
            return inbound.get("framesDecoded", 0) >= count

        deadline = time.monotonic() + limit
        while not await enough():
            if time.monotonic() > deadline:
                raise TimeoutError(f"fewer than {count} frames decoded: {json.dumps(last)}")
            await asyncio.sleep(0.25)
        return last


VIEWER_PREFIX = "corvane-viewer-"


def prestart_viewer(flags=()):
    """Launches the browser of the next open_viewer() with these flags now, so that its cold start
    overlaps the desk's."""
    prestart(VIEWER_PREFIX, flags)


@contextlib.asynccontextmanager
async def open_viewer(url, flags=(), platform=None):
    """`platform` stands the page's navigator.platform in for another system's ("MacIntel")."""
    async with open_page(VIEWER_PREFIX, flags) as dt:
        await dt.call("Page.enable")
        if platform:
            agent = (await dt.call("Browser.getVersion"))["userAgent"]
            await dt.call("Emulation.setUserAgentOverride", userAgent=agent, platform=platform)
        await dt.call("Page.navigate", url=url)
        for _ in range(200):
            with contextlib.suppress(RuntimeError):
                if await dt.evaluate("typeof window.viewer === 'object'"):
                    break
            await asyncio.sleep(0.05)
        yield Viewer(dt)
