"""Headless Chromium as a test peer, driven over DevTools; shared by the harness scripts.

The scripts speak JSON lines on stdin/stdout with the C++ test that starts them. Run them inside
a network namespace with a non-loopback interface: Chromium gathers no candidates on loopback.
"""
import asyncio
import atexit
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

import websockets

FLAGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--allow-loopback-in-peer-connection", "--disable-features=WebRtcHideLocalIpsWithMdns",
    "--autoplay-policy=no-user-gesture-required",
    "--remote-debugging-port=0", "--remote-debugging-address=127.0.0.1",
]


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


async def read_line():
    """The next JSON line from stdin, or None at its end."""
    loop = asyncio.get_running_loop()
    line = await loop.run_in_executor(None, sys.stdin.readline)
    return json.loads(line) if line.strip() else None


class DevTools:
    def __init__(self, ws):
        self.ws = ws
        self.next_id = 0
        self.events = None  # a list keeps the events that arrive while a call waits

    async def call(self, method, **params):
        self.next_id += 1
        my_id = self.next_id
        await self.ws.send(json.dumps({"id": my_id, "method": method, "params": params}))
        while True:
            msg = json.loads(await self.ws.recv())
            if msg.get("id") == my_id:
                if "error" in msg:
                    raise RuntimeError(msg["error"])
                return msg["result"]
            if self.events is not None and "method" in msg:
                self.events.append(msg)

    async def evaluate(self, js):
        r = await self.call("Runtime.evaluate", expression=js, awaitPromise=True, returnByValue=True)
        if "exceptionDetails" in r:
            raise RuntimeError(json.dumps(r["exceptionDetails"]))
        return r["result"].get("value")


def _die_with_parent():
    # PR_SET_PDEATHSIG: a harness killed outright takes its browser with it.
    ctypes.CDLL("libc.so.6").prctl(1, signal.SIGKILL)


def _launch_chromium(profile, flags=()):
    binary = shutil.which("chromium") or "/usr/bin/chromium"
    log = open(os.path.join(profile, "chromium.log"), "w")
    return subprocess.Popen([binary, *FLAGS, *flags, f"--user-data-dir={profile}", "about:blank"],
                            stdout=log, stderr=log, start_new_session=True,
                            preexec_fn=_die_with_parent)


def _start_chromium(profile, flags=(), proc=None):
    """Launches Chromium (or takes `proc`, launched on `profile` already) and waits for its
    DevTools port; gives (process, port)."""
    if proc is None:
        proc = _launch_chromium(profile, flags)
    port_file = os.path.join(profile, "DevToolsActivePort")
    deadline = time.time() + 60
    while time.time() < deadline:
        if os.path.exists(port_file):
            lines = open(port_file).read().split("\n")
            if len(lines) >= 2 and lines[0]:
                return proc, int(lines[0])
        if proc.poll() is not None:
            break
        time.sleep(0.1)
    raise RuntimeError("Chromium did not open its DevTools port")


# The browser process behind each DevTools port this harness started (its process group too).
_BROWSER_PIDS = {}
# Browsers launched ahead by prestart(), by (prefix, flags): (profile, process).
_PRESTARTED = {}


def _end(proc):
    with contextlib.suppress(ProcessLookupError):
        os.killpg(proc.pid, signal.SIGTERM)
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()


@atexit.register
def _end_prestarted():
    for profile, proc in _PRESTARTED.values():
        _end(proc)
        shutil.rmtree(profile, ignore_errors=True)
    _PRESTARTED.clear()


def prestart(prefix, flags=()):
    """Launches the Chromium that the next browser() (or open_page()) with the same prefix and
    flags takes, without waiting for it: its cold start (seconds on a loaded machine) overlaps
    what the caller starts meanwhile. Still a fresh browser and profile of its own."""
    key = (prefix, tuple(flags))
    if key not in _PRESTARTED:
        profile = tempfile.mkdtemp(prefix=prefix)
        _PRESTARTED[key] = (profile, _launch_chromium(profile, flags))


@contextlib.contextmanager
def browser(prefix, flags=()):
    """Starts Chromium with a fresh profile on a blank page (or takes the one prestart() launched)
    and yields its DevTools port; `flags` are added to the usual ones."""
    profile, proc = _PRESTARTED.pop((prefix, tuple(flags)), (None, None))
    if profile is None:
        profile = tempfile.mkdtemp(prefix=prefix)
    try:
        proc, port = _start_chromium(profile, flags, proc)
        _BROWSER_PIDS[port] = proc.pid
        yield port
    finally:
        if proc:
            _end(proc)
        shutil.rmtree(profile, ignore_errors=True)


@contextlib.asynccontextmanager
async def open_page(prefix, flags=()):
    """Starts Chromium with a fresh profile and yields DevTools on its blank page."""
    with browser(prefix, flags) as port:
        targets = json.loads(urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=30).read())
        page = next(t for t in targets if t.get("type") == "page")
        async with websockets.connect(page["webSocketDebuggerUrl"], max_size=None) as ws:
            dt = DevTools(ws)
            dt.browser_pid = _BROWSER_PIDS.get(port)
            yield dt
