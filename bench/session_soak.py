#!/usr/bin/python3
"""Many complete sessions in a row, and what each program keeps after them (as root: a network
namespace, and a PID namespace so that the bridge's CorvaneHost meets no other):

    build/tests/support/corvane_own_pids /usr/bin/python3 bench/session_soak.py --build build \
        [--host-sessions 50] [--dom-sessions 30] [--stream-sessions 20] [--big-sessions 3] \
        [--big-page-mb 10] [--idle 0] [--out soak.json]

Host: CorvaneHost on the desk of tests/peers/desk with headless Chromium as its viewer; each
session opens the viewer page (H.264, VP9 and AV1 in turn), watches about 5 s of video, ends the
session from the page and waits for the host to close it. Bridge: Corvane paired with the stand-in
service; each DOM session opens the fixture in the DOM viewer, clicks its counter three times,
detaches and closes the tab; then each big-page session grows the fixture's page by some MB of DOM
(--big-page-mb: 10 by default, a few tens the bridge may give up on within its limit for a page
command; such an opening is counted and measured all the same), opens it in the DOM viewer until
the whole of it is replayed and detaches; each stream session asks the workspace for the fixture's
stream, watches the player's video, ends it and closes the tab. Last, in each part, a viewer's
browser is killed outright mid-session, and the session must be cleaned up without it. With --idle,
each part's programs are left alone that many seconds after their last session and measured again.

After every session it records, for CorvaneHost, Corvane and the fixture application: RSS and its
peak so far (MB), open fds, threads, child processes (all descendants) and the files in the
programs' own TMPDIR. Prints one JSON line per session and, at the end, each figure at the first
session, after ten and after all; exits 1 when a count (fds, threads, children, temp files) after
all sessions stands above its value after ten by more than a few, or a killed viewer's session was
not cleaned up.
"""
import argparse
import asyncio
import contextlib
import json
import os
import re
import shutil
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
DESK = os.path.join(HERE, "..", "tests", "peers", "desk")
sys.path.insert(0, DESK)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "peers"))
import world  # noqa: E402
from bridge_world import BridgeDesk, catalogue_entry, dom_viewer, pair  # noqa: E402
from chromium_devtools import open_page  # noqa: E402
from world import Desk, wait_for  # noqa: E402

CODECS = ("H264", "VP9", "AV1")
HEADING = "domViewer.textOf('#heading') === 'Corvane 演示应用'"
# Counts that may move by this much between the tenth session and the last without a leak: a
# pooled worker thread or a log file opened once.
SLACK = 3


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            with contextlib.suppress(OSError), open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def files_under(folder):
    return sum(len(dirs) + len(files) for _, dirs, files in os.walk(folder))


def figures(pid, tmp=None):
    """RSS (MB), fds, threads and descendants of `pid`; None when it is gone."""
    if pid is None:
        return None
    try:
        out = {}
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    out["rss_mb"] = round(int(line.split()[1]) / 1024, 1)
                elif line.startswith("VmHWM:"):
                    out["peak_mb"] = round(int(line.split()[1]) / 1024, 1)
                elif line.startswith("Threads:"):
                    out["threads"] = int(line.split()[1])
        out["fds"] = len(os.listdir(f"/proc/{pid}/fd"))
        out["children"] = len(descendants(pid))
        if tmp:
            out["tmp_files"] = files_under(tmp)
        return out
    except OSError:
        return None


def named_descendant(pid, name):
    for child in descendants(pid):
        with contextlib.suppress(OSError), open(f"/proc/{child}/comm") as f:
            if f.read().strip() == name:
                return child
    return None


def record(rows, part, index, **programs):
    row = {"part": part, "session": index + 1, **programs}
    rows.append(row)
    print(json.dumps(row), flush=True)


def host_sessions_closed(log):
    started = log.count("Started WebRTC remote session")
    closed = len(re.findall(r"WebRTC peer connection state changed .*state=\W?closed", log))
    return started > 0 and closed >= started


async def decoded(dt):
    with contextlib.suppress(RuntimeError):
        stats = await dt.evaluate("typeof viewer === 'object' ? viewer.stats() : null")
        return ((stats or {}).get("inbound") or {}).get("framesDecoded", 0)
    return 0


async def watch_video(dt, seconds, what):
    await wait_for_async(lambda: decoded(dt), 60, f"the first frame of {what}")
    first = await decoded(dt)
    await asyncio.sleep(seconds)
    later = await decoded(dt)
    if later <= first:
        raise AssertionError(f"{what}: the video stopped ({first} frames, then {later})")
    return later


async def wait_for_async(predicate, limit, what, step=0.1):
    deadline = time.monotonic() + limit
    while True:
        value = await predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out waiting for {what}")
        await asyncio.sleep(step)


# ---- the host agent ---------------------------------------------------------------------------

async def host_part(args, rows, verdicts):
    tmp = tempfile.mkdtemp(prefix="corvane-soak-tmp-")
    desk = Desk(args.build, host_env={"CORVANE_VIDEOTOOLBOX": "present", "TMPDIR": tmp},
                config_extra='[capture]\ninitial_target = "primary_screen"\n', window={"animate": 1})
    await desk.__aenter__()
    try:
        pid = desk.host.proc.pid
        window = desk.window["proc"].proc.pid
        record(rows, "host", -1, host=figures(pid, tmp), window=figures(window))
        async with open_page("corvane-soak-viewer-") as dt:
            await dt.call("Page.enable")
            for i in range(args.host_sessions):
                codec = CODECS[i % len(CODECS)]
                await dt.call("Page.navigate", url=desk.viewer_url(codec=codec))
                frames = await watch_video(dt, args.seconds, f"session {i + 1} ({codec})")
                await dt.evaluate("viewer.end('closed')")
                await dt.call("Page.navigate", url="about:blank")
                await wait_for(lambda: host_sessions_closed(desk.host.text()), 20, 0.1,
                               f"session {i + 1} closed by the host")
                await asyncio.sleep(0.5)
                record(rows, "host", i, codec=codec, frames=frames, host=figures(pid, tmp), window=figures(window))
        # a viewer whose browser is killed mid-session: the host must close it by itself
        async with open_page("corvane-soak-killed-") as dt:
            await dt.call("Page.enable")
            await dt.call("Page.navigate", url=desk.viewer_url(codec="H264"))
            await watch_video(dt, 2, "the session to be killed")
            t0 = time.monotonic()
            os.killpg(dt.browser_pid, 9)
            try:
                await wait_for(lambda: host_sessions_closed(desk.host.text()), 90, 0.2, "the killed session closed")
                verdicts["host_killed_viewer_closed_s"] = round(time.monotonic() - t0, 1)
            except TimeoutError:
                verdicts["host_killed_viewer_closed_s"] = None
            await asyncio.sleep(1)
            record(rows, "host-killed", 0, host=figures(pid, tmp), window=figures(window))
        if args.idle:
            await asyncio.sleep(args.idle)
            record(rows, "host-idle", 0, host=figures(pid, tmp), window=figures(window))
    finally:
        desk.close()
        shutil.rmtree(tmp, ignore_errors=True)


# ---- the bridge -------------------------------------------------------------------------------

class SoakBridgeDesk(BridgeDesk):
    """The bridge desk with the programs' temporary files in a folder of their own."""

    def __init__(self, build, tmp):
        super().__init__(build)
        self.tmp = tmp

    def corvane_env(self):
        env = super().corvane_env()
        env["TMPDIR"] = self.tmp
        return env


def close_tabs(desk, prefix):
    listed = json.loads(urllib.request.urlopen(f"http://127.0.0.1:{desk.chromium_port}/json/list", timeout=30).read())
    for t in listed:
        if t.get("type") == "page" and t.get("url", "").startswith(prefix):
            urllib.request.urlopen(f"http://127.0.0.1:{desk.chromium_port}/json/close/{t['id']}", timeout=30)


def bridge_figures(desk):
    corvane = desk.corvane.proc.pid
    host = named_descendant(corvane, "CorvaneHost")
    fixture = None
    with contextlib.suppress(OSError, ValueError):
        fixture = json.load(open(desk.fixture_state))["pid"]
    return {"corvane": figures(corvane, desk.tmp), "host": figures(host), "fixture": figures(fixture)}


def hooks_gone(desk):
    with contextlib.suppress(Exception):
        return desk.fixture_eval("typeof globalThis.__cvNativeFiles") == "undefined"
    return False


# A paragraph of the big page: its text and markup, about this many bytes.
BIG_PARAGRAPH = 240


def grow_page(paragraphs):
    """A fixture expression that appends `paragraphs` paragraphs of distinct text to its page."""
    return ("(() => { const big = document.createElement('div'); big.id = 'soak-big'; const t = 'x'.repeat(200);"
            f" for (let i = 0; i < {paragraphs}; i++) {{ const p = document.createElement('p');"
            " p.textContent = i + ' ' + t; big.appendChild(p); } document.body.appendChild(big); return true; })()")


async def dom_session(desk, ws, what, shown=None):
    """Opens the fixture in the DOM viewer (until `shown` holds, when given), clicks its counter
    three times, detaches, closes the tab and waits for the capture's hooks to go."""
    viewer = await dom_viewer(desk, ws, retry_slow_launch=True)
    await viewer.until(HEADING, 60, 0.05, f"{what}: the replayed heading")
    if shown:
        await viewer.until(shown, 300, 0.5, f"{what}: the whole page replayed")
    before = desk.fixture_eval("fixture.counter")
    for _ in range(3):
        await viewer.js("domViewer.clickOn('#counter')")
        await asyncio.sleep(0.1)
    await wait_for(lambda: desk.fixture_eval("fixture.counter") >= before + 3, 20, 0.1, f"{what}: three clicks")
    await viewer.js("domViewer.detach()")
    await viewer.close()
    close_tabs(desk, desk.origin + "/dom-viewer/")
    await wait_for(lambda: hooks_gone(desk), 30, 0.2, f"{what}: the hooks to go")
    await asyncio.sleep(0.5)


async def bridge_part(args, rows, verdicts):
    tmp = tempfile.mkdtemp(prefix="corvane-soak-tmp-")
    try:
        await bridge_sessions(args, rows, verdicts, tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


async def bridge_sessions(args, rows, verdicts, tmp):
    async with SoakBridgeDesk(args.build, tmp) as desk:
        ws = await pair(desk)
        app = await catalogue_entry(ws)
        record(rows, "dom", -1, **bridge_figures(desk))
        for i in range(args.dom_sessions):
            await dom_session(desk, ws, f"DOM session {i + 1}")
            record(rows, "dom", i, **bridge_figures(desk))

        paragraphs = int(args.big_page_mb * 1e6) // BIG_PARAGRAPH
        for i in range(args.big_sessions):
            desk.fixture_eval(grow_page(paragraphs))
            shown = f"domViewer.query('#soak-big')?.childElementCount === {paragraphs}"
            opened = True
            try:
                await dom_session(desk, ws, f"big-page session {i + 1}", shown)
            except TimeoutError as e:
                # A page the bridge cannot take within its time limit for a page command (on a
                # loaded machine, some tens of MB): what the attempt left still counts.
                print(f"big-page session {i + 1}: {e}"[:400], file=sys.stderr, flush=True)
                opened = False
                close_tabs(desk, desk.origin + "/dom-viewer/")
                await wait_for(lambda: hooks_gone(desk), 60, 0.2, f"big-page session {i + 1}: the hooks to go")
            desk.fixture_eval("document.getElementById('soak-big').remove(), true")
            record(rows, "big", i, opened=opened, **bridge_figures(desk))

        for i in range(args.stream_sessions):
            opened = await ws.js(f"workspace.openStream({json.dumps(app['id'])})")
            link = opened.get("link")
            if not link:
                raise AssertionError(f"stream opening {i + 1}: no link: {opened}")
            player = await desk.tab(link, "typeof window.viewer === 'object'")
            frames = await watch_video(player.dt, args.seconds, f"stream session {i + 1}")
            with contextlib.suppress(RuntimeError):
                await player.js("viewer.end('closed')")
            await player.close()
            close_tabs(desk, desk.stream_origin)
            await asyncio.sleep(2)
            record(rows, "stream", i, frames=frames, **bridge_figures(desk))

        # a DOM viewer whose browser is killed mid-session: the bridge must detach by itself
        viewer = await dom_viewer(desk, ws, retry_slow_launch=True)
        await viewer.until(HEADING, 60, 0.05, "the replayed heading")
        t0 = time.monotonic()
        os.killpg(_browser_pid(desk), 9)
        try:
            await wait_for(lambda: hooks_gone(desk), 90, 0.5, "the killed viewer's capture to end")
            verdicts["bridge_killed_viewer_detached_s"] = round(time.monotonic() - t0, 1)
        except TimeoutError:
            verdicts["bridge_killed_viewer_detached_s"] = None
        await asyncio.sleep(1)
        record(rows, "dom-killed", 0, **bridge_figures(desk))
        if args.idle:
            await asyncio.sleep(args.idle)
            record(rows, "bridge-idle", 0, **bridge_figures(desk))


def _browser_pid(desk):
    from chromium_devtools import _BROWSER_PIDS
    return _BROWSER_PIDS[desk.chromium_port]


# ---- the verdict ------------------------------------------------------------------------------

COUNTS = ("fds", "threads", "children", "tmp_files")


def summary(rows):
    out = {}
    for part in ("host", "dom", "big", "stream"):
        mine = [r for r in rows if r["part"] == part and r["session"] >= 1]
        if not mine:
            continue
        picks = {"first": mine[0], "after_10": mine[min(9, len(mine) - 1)], "after_all": mine[-1]}
        for program in [k for k in mine[0] if isinstance(mine[0][k], dict)]:
            out[f"{part}/{program}"] = {name: r.get(program) for name, r in picks.items()}
    return out


def growth(table):
    grew = []
    for key, picks in table.items():
        ten, last = picks["after_10"] or {}, picks["after_all"] or {}
        if key.endswith("/fixture") and key.startswith("stream"):
            continue  # a stream opening may start the application afresh
        for count in COUNTS:
            if count in ten and count in last and last[count] > ten[count] + SLACK:
                grew.append(f"{key} {count}: {ten[count]} after 10, {last[count]} after all")
    return grew


async def run(args):
    rows, verdicts = [], {}
    if args.host_sessions:
        await host_part(args, rows, verdicts)
    if args.dom_sessions or args.big_sessions or args.stream_sessions:
        await bridge_part(args, rows, verdicts)
    return rows, verdicts


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--host-sessions", type=int, default=50)
    parser.add_argument("--dom-sessions", type=int, default=30)
    parser.add_argument("--stream-sessions", type=int, default=20)
    parser.add_argument("--big-sessions", type=int, default=3)
    parser.add_argument("--big-page-mb", type=float, default=10.0, help="DOM added to the page of a big-page session")
    parser.add_argument("--seconds", type=float, default=5.0, help="video watched per session")
    parser.add_argument("--idle", type=float, default=0.0, help="seconds left alone after each part, then measured")
    parser.add_argument("--out")
    args = parser.parse_args()
    if not world.enter_private_network():
        print("needs root (a network namespace)", file=sys.stderr)
        return 2
    started = time.monotonic()
    rows, verdicts = asyncio.run(run(args))
    table = summary(rows)
    grew = growth(table)
    idle = {r["part"]: {k: v for k, v in r.items() if isinstance(v, dict)} for r in rows if r["part"].endswith("-idle")}
    result = {"summary": table, "idle": idle, "grew": grew, **verdicts,
              "seconds": round(time.monotonic() - started, 1)}
    print(json.dumps(result, indent=1), flush=True)
    if args.out:
        with open(args.out, "w") as f:
            json.dump({"rows": rows, **result}, f, indent=1)
    killed = [v for k, v in verdicts.items() if k.endswith("_s")]
    return 1 if grew or any(v is None for v in killed) else 0


if __name__ == "__main__":
    sys.exit(main())
