#!/usr/bin/python3
"""CorvaneHost end to end: the whole program on an Xvfb desktop, against the stand-in service,
with headless Chromium on the viewer page as the controller.

    host_desktop_test.py --build <build dir> <case>

Each case builds its own desk in a network namespace of its own; exit 0 passes, 1 fails, 77 skips
(no namespace without root).
"""
import asyncio
import base64
import ctypes
import json
import os
import re
import signal
import subprocess
import sys
import time
import urllib.error
import zlib
import struct

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import world  # noqa: E402
from world import Desk, open_viewer, wait_for  # noqa: E402

CASES = {}


def case(fn):
    CASES[fn.__name__] = fn
    return fn


def check(cond, message):
    if not cond:
        raise AssertionError(message)


async def started_desk(build, viewer=True, **kw):
    """The desk up; with `viewer`, the viewer's browser is launched first and starts meanwhile."""
    kw.setdefault("config_extra", '[capture]\ninitial_target = "primary_screen"\n')
    kw.setdefault("window", {})
    if viewer:
        world.prestart_viewer()
    desk = Desk(build, **kw)
    await desk.__aenter__()
    return desk


async def list_windows(viewer, request_id="w", limit=20.0):
    await viewer.send("remoteWindowsRequest", {}, request_id)
    found, done = [], False
    deadline = time.monotonic() + limit
    while not done and time.monotonic() < deadline:
        for m in await viewer.messages():
            if m["msgType"] == "remoteWindowsResult" and m.get("requestId") == request_id:
                if m["data"].get("done"):
                    done = True
                elif "source" in m["data"]:
                    found.append(m["data"]["source"])
        await asyncio.sleep(0.1)
    check(done, "the window list never ended")
    return found


async def reply_to(viewer, msg_type, request_id=None, limit=20.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        for m in await viewer.messages():
            if m["msgType"] == msg_type and (request_id is None or m.get("requestId") == request_id):
                return m
        await asyncio.sleep(0.1)
    raise AssertionError(f"no {msg_type} arrived")


async def select_desk_window(desk, viewer, pin=False):
    windows = await list_windows(viewer)
    mine = [w for w in windows if w.get("name") == desk.window["title"]]
    check(mine, f"the test window is not listed: {json.dumps(windows)}")
    await viewer.send("remoteWindowSelect", {"id": mine[0]["id"], "pin": pin}, "sel")
    selected = await reply_to(viewer, "remoteWindowSelected", "sel")
    check("error" not in selected["data"], f"selection failed: {selected}")
    return selected["data"]


async def wait_size(viewer, width, height, limit=30.0):
    async def size():
        s = await viewer.stats()
        return (s.get("inbound") or {}).get("frameWidth"), (s.get("inbound") or {}).get("frameHeight")

    deadline = time.monotonic() + limit
    got = None
    while time.monotonic() < deadline:
        got = await size()
        if got == (width, height):
            return
        await asyncio.sleep(0.25)
    raise AssertionError(f"decoded size {got}, wanted {(width, height)}")


def sessions_closed(desk):
    """Whether every session the host started has closed its connection. A session's close stops
    and joins its capture and frame-pump threads before it closes the connection, whose closed
    state the host then logs."""
    log = host_log(desk)
    started = log.count("Started WebRTC remote session")
    closed = len(re.findall(r"WebRTC peer connection state changed .*state=\W?closed", log))
    return started > 0 and closed >= started


def sessions_ended(desk):
    """How many sessions the host let go at their viewer's end. The page's end reaches the host
    twice, as the service's end event and as its connection's close, in either order on a loaded
    machine: the first ends the session ("Remote session ended", or "Closed WebRTC session" when
    the connection's close came first) and the second finds it gone."""
    log = host_log(desk)
    return log.count("Remote session ended") + log.count("Closed WebRTC session")


def capture_threads(pid):
    """The capture thread, the encoder workers it started (they inherit its name) and the frame
    pump that sends what it encodes."""
    names = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return [n for n in names if n.startswith("vo_quenby-captu") or n == "video-send"]


async def no_capture_threads(desk):
    """Checks that the session's close took its capture threads with it. A joined thread's entry
    under /proc can stay a moment after the join returns on a loaded machine, so a short wait; a
    thread that really outlived its session is still there after it."""
    pid = desk.host.proc.pid
    try:
        await wait_for(lambda: not capture_threads(pid), 5, what="the capture threads' end")
    except TimeoutError:
        check(False, f"a capture thread outlived its session's close: {capture_threads(pid)}")


# ---- cases ----------------------------------------------------------------------------------------

async def video_case(build, codec, host_env=None, preferred=None):
    extra = '[capture]\ninitial_target = "primary_screen"\n'
    if preferred:
        extra += f'preferred_codec = "{preferred}"\n'
    desk = await started_desk(build, host_env=host_env or {}, config_extra=extra)
    try:
        async with open_viewer(desk.viewer_url(codec=codec)) as viewer:
            first = await viewer.wait_frames(30)
            check(first["codec"].lower() == f"video/{codec}".lower(), f"codec {first['codec']}")
            inbound = first["inbound"]
            check((inbound["frameWidth"], inbound["frameHeight"]) == (1280, 800), f"size {inbound}")
            # The frame rate holds over a few seconds of a changing screen.
            t0, f0 = time.monotonic(), inbound["framesDecoded"]
            await asyncio.sleep(4)
            later = (await viewer.stats())["inbound"]
            rate = (later["framesDecoded"] - f0) / (time.monotonic() - t0)
            print(f"{codec}: {rate:.1f} frames/s decoded, {later.get('framesDropped', 0)} dropped, "
                  f"{later.get('pliCount')} picture-loss requests, {later.get('keyFramesDecoded')} keyframes")
            # The video keeps coming; its rate against the 30 fps target is the glass-to-glass
            # bench's (AV1 decoded 17 frames/s here beside seven other tests on eight cores).
            check(rate >= 10, f"only {rate:.1f} frames/s of 30")
            # A decode error shows as a picture-loss request without lost packets (a loaded
            # machine can drop some in the browser's socket). Some come at the start: the key
            # frame encoded before the connection was up never reaches the page.
            lossless = later.get("packetsLost", 0) == 0 and later.get("nackCount", 0) == 0
            check(not lossless or later.get("pliCount", 0) == inbound.get("pliCount", 0),
                  f"the decoder reported picture loss while playing: {inbound} → {later}")
    finally:
        desk.close()


async def page_status(viewer, text, seconds):
    """The player's status line once it reads `text`, within `seconds`."""
    deadline = time.monotonic() + seconds
    status = ""
    while text not in status:
        check(time.monotonic() < deadline, f"the player's status reads {status!r}, not {text!r}")
        await asyncio.sleep(0.3)
        status = await viewer.js("document.getElementById('status').textContent")
    return status


@case
async def video_h264(build):
    await video_case(build, "H264")


@case
async def video_vp9(build):
    await video_case(build, "VP9", preferred="vp9")


@case
async def video_av1(build):
    await video_case(build, "AV1", host_env={"CORVANE_VIDEOTOOLBOX": "present"}, preferred="av1")


def host_log(desk):
    return desk.host.text()


def png_bytes(width, height):
    """A small RGB PNG with a gradient, made here so the test needs no image file."""
    rows = b"".join(b"\x00" + bytes(v for x in range(width) for v in (x * 255 // width, y * 255 // height, 128))
                    for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def pressed_text(desk):
    return "".join(e["text"] for e in desk.window_events("key") if e["type"] == "press")


@case
async def input_and_window_selection(build):
    """Window selection moves the capture; clicks land at the mapped point, typed text (non-ASCII
    too) arrives, a copy shortcut syncs the clipboard, and held keys are released at the end."""
    desk = await started_desk(build, window={"x": 100, "y": 120, "w": 640, "h": 400})
    try:
        async with open_viewer(desk.viewer_url(codec="H264")) as viewer:
            await viewer.wait_frames(10)
            selected = await select_desk_window(desk, viewer)
            check("imagePasteSession" in selected, f"no paste session: {selected}")
            windows = await list_windows(viewer, "w2")
            bounds = next(w["bounds"] for w in windows if w.get("name") == desk.window["title"])
            await wait_size(viewer, bounds["width"], bounds["height"])

            # A click at (250‰, 500‰) of the window, and the text probe at the same point.
            await viewer.send("voQuenbyBehavior", {"type": "leftClick", "x": 250, "y": 500, "syncSeq": 3})
            want = (bounds["x"] + round(bounds["width"] * 0.25), bounds["y"] + round(bounds["height"] * 0.5))
            buttons = await wait_for(lambda: [e for e in desk.window_events("button")] if len(
                desk.window_events("button")) >= 2 else None, 20, what="the click")
            check([(e["type"], e["button"]) for e in buttons[:2]] == [("press", 1), ("release", 1)], buttons)
            check((buttons[0]["x_root"], buttons[0]["y_root"]) == want, f"click at {buttons[0]}, wanted {want}")
            await wait_for(lambda: f"Probing text sync at px={want[0]}, py={want[1]}" in host_log(desk), 10,
                           what="the text probe")

            text = "Hello, wörld! 你好 € ∑"
            await viewer.send("voQuenbyBehavior", {"type": "keyboardType", "text": text})
            await wait_for(lambda: pressed_text(desk) == text, 20, what=f"typed text (got {pressed_text(desk)!r})")

            # A copy shortcut tells the controller what the clipboard holds.
            desk.x("xclip", "-selection", "clipboard", "-i", input="copied on the desk ✓".encode())
            await viewer.send("voQuenbyBehavior", {"type": "keyboardPressKey", "key": ["Control", "c"]})
            await viewer.send("voQuenbyBehavior", {"type": "keyboardReleaseKey", "key": ["c", "Control"]})
            synced = await reply_to(viewer, "remoteClipboardSync")
            check(synced["data"] == {"text": "copied on the desk ✓"}, synced)

            # Shift held by the controller is let go when the session ends (typing above already
            # pressed and released it, so only what follows counts).
            seen = len(desk.window_events("key"))
            await viewer.send("voQuenbyBehavior", {"type": "keyboardPressKey", "key": ["Shift"]})
            shift = lambda kind: [e for e in desk.window_events("key")[seen:]
                                  if e["name"].startswith("Shift") and e["type"] == kind]
            await wait_for(lambda: shift("press"), 10, what="Shift down")
            await asyncio.sleep(0.5)
            check(not shift("release"), "Shift released while still held")
            await viewer.end()
            await wait_for(lambda: shift("release"), 10, what="Shift released at the session's end")
            await wait_for(lambda: sessions_ended(desk) >= 1, 10, what="the end of the session")
            await wait_for(lambda: sessions_closed(desk), 10, what="the session's close")
            await no_capture_threads(desk)
        check("Hello" not in host_log(desk), "typed text reached the host's log")
    finally:
        desk.close()


async def hold_shift_and_button(desk, viewer):
    """Presses Shift and the left button for the viewer; gives the two lookups of their later
    releases."""
    await viewer.wait_frames(5)
    await select_desk_window(desk, viewer)
    seen_keys, seen_buttons = len(desk.window_events("key")), len(desk.window_events("button"))
    await viewer.send("voQuenbyBehavior", {"type": "keyboardPressKey", "key": ["Shift"]})
    await viewer.send("voQuenbyBehavior", {"type": "mouseLeftButtonPress", "x": 500, "y": 500})
    shift = lambda kind: [e for e in desk.window_events("key")[seen_keys:]
                          if e["name"].startswith("Shift") and e["type"] == kind]
    button = lambda kind: [e for e in desk.window_events("button")[seen_buttons:]
                           if e["button"] == 1 and e["type"] == kind]
    await wait_for(lambda: shift("press") and button("press"), 10, what="Shift and the button down")
    return lambda: shift("release") and button("release")


@case
async def vanished_viewer_releases_inputs(build):
    """A viewer whose connection closes without a session end (its browser went away) leaves
    neither Shift nor the left button held for more than a few seconds."""
    desk = await started_desk(build, window={"x": 100, "y": 120, "w": 640, "h": 400})
    try:
        async with open_viewer(desk.viewer_url(codec="H264")) as viewer:
            released = await hold_shift_and_button(desk, viewer)
            t0 = time.monotonic()
            await viewer.js("viewer.state.pc.close()")
            await wait_for(released, 5, what="Shift and the button released when the connection closed")
            print(f"released {time.monotonic() - t0:.2f} s after the viewer vanished")
            check("Remote session ended" not in host_log(desk), "the service ended the session")
    finally:
        desk.close()


@case
async def killed_viewer_releases_inputs(build):
    """A viewer whose browser is killed outright says nothing more: its silence alone lets go of
    Shift and the left button within a few seconds, long before the connection is given up."""
    desk = await started_desk(build, window={"x": 100, "y": 120, "w": 640, "h": 400})
    try:
        async with open_viewer(desk.viewer_url(codec="H264")) as viewer:
            released = await hold_shift_and_button(desk, viewer)
            t0 = time.monotonic()
            os.killpg(viewer.dt.browser_pid, signal.SIGKILL)
            await wait_for(released, 5, what="Shift and the button released after the browser was killed")
            print(f"released {time.monotonic() - t0:.2f} s after the browser was killed")
            await wait_for(lambda: re.search(r"state changed .*state=\W?disconnected", host_log(desk)), 5,
                           what="the session read disconnected")
            check("Remote session ended" not in host_log(desk), "the service ended the session")
    finally:
        desk.close()


@case
async def peer_disconnected_releases_inputs(build):
    """When the service says the viewer's signalling went away ("peer-disconnected"), the healthy
    session is kept but nothing the viewer held stays down."""
    desk = await started_desk(build, window={"x": 100, "y": 120, "w": 640, "h": 400})
    try:
        async with open_viewer(desk.viewer_url(codec="H264")) as viewer:
            released = await hold_shift_and_button(desk, viewer)
            t0 = time.monotonic()
            await desk_session_end(desk, viewer, "peer-disconnected")
            await wait_for(released, 5, what="Shift and the button released on \"peer-disconnected\"")
            print(f"released {time.monotonic() - t0:.2f} s after \"peer-disconnected\"")
            await wait_for(lambda: "keeping healthy WebRTC session alive" in host_log(desk), 10,
                           what="the session kept")
            await still_decoding(viewer, "after \"peer-disconnected\"")
    finally:
        desk.close()


async def desk_session_end(desk, viewer, reason):
    """The service tells the host the session ended, without the page ending its connection."""
    session = await viewer.js("viewer.state.session")
    host = desk.host_events("voQuenbyJoin")[-1]["sid"]
    desk.control("/control/emit", {"to": host, "event": "voQuenbySessionEnded",
                                   "data": {"data": {"sessionId": session, "peerId": "viewer",
                                                     "reason": reason}}})


COUNT_ANSWERS_JS = """
(() => {
  const s = viewer.state;
  if (!s.counted) {
    s.counted = {};
    s.channel.addEventListener('message', (m) => {
      if (typeof m.data !== 'string') return;
      const p = JSON.parse(m.data);
      if (p.msgType === 'remoteWindowsResult' && p.data && p.data.done && p.requestId)
        s.counted[p.requestId.split('-')[0]] = (s.counted[p.requestId.split('-')[0]] || 0) + 1;
    });
  }
  s.messages = [];
  return true;
})()
"""


async def window_request_round(viewer, name, count, limit):
    """Sends `count` window requests at once and waits for their "done" answers; gives how many
    came within `limit` seconds."""
    await viewer.js(COUNT_ANSWERS_JS)
    await viewer.js(f"(() => {{ for (let i = 0; i < {count}; i++) "
                    f"viewer.sendPacket('remoteWindowsRequest', {{}}, '{name}-' + i); return true; }})()")
    deadline = time.monotonic() + limit
    got = 0
    while time.monotonic() < deadline:
        got = await viewer.js(f"(viewer.state.messages = [], viewer.state.counted['{name}'] || 0)")
        if got >= count:
            break
        await asyncio.sleep(0.5)
    return got


async def still_decoding(viewer, what, frames=15, limit=20.0):
    # A controller that still shows the video says so: the host pauses it 30 s after the last word.
    await viewer.send("remoteControllerState", {"visible": True, "video": True}, "state")
    before = (await viewer.stats())["inbound"]["framesDecoded"]
    deadline = time.monotonic() + limit
    while True:
        s = await viewer.stats()
        if s["inbound"]["framesDecoded"] >= before + frames:
            return s
        check(time.monotonic() < deadline,
              f"video stopped {what}: {s['inbound']['framesDecoded'] - before} frames in {limit:.0f} s, "
              f"viewer reads {s['state']}")
        await asyncio.sleep(0.25)


def udp_drops(pid):
    """Datagrams dropped on arrival at the UDP sockets of process `pid` (full receive buffers), and
    each of its sockets as "address rb=… d=…" (which socket dropped, and how big its buffer was)."""
    out = subprocess.run(["ss", "-uamnp"], capture_output=True, text=True, timeout=20).stdout
    drops, mine, local, sockets = 0, False, "", []
    for line in out.splitlines():
        if "users:(" in line:
            mine = f"pid={pid}," in line
            fields = line.split()
            local = fields[3] if len(fields) > 3 else "?"
        elif mine and "skmem:(" in line:
            m = re.search(r"\bd(\d+)\)", line)
            rb = re.search(r"\brb(\d+)", line)
            dropped = int(m.group(1)) if m else 0
            drops += dropped
            sockets.append(f"{local} rb={rb.group(1) if rb else '?'} d={dropped}")
    return drops, sockets


@case
async def window_request_rounds(build):
    """Three rounds of 10,000 window requests at once are all answered, and the video goes on."""
    desk = await started_desk(build, window={"x": 0, "y": 0, "w": 640, "h": 400, "animate": 30})
    try:
        async with open_viewer(desk.viewer_url(codec="H264")) as viewer:
            await viewer.wait_frames(10)
            answered = []
            for n in range(3):
                t0 = time.monotonic()
                answered.append(await window_request_round(viewer, f"round{n}", 10000, 120))
                print(f"round {n + 1}: {answered[-1]} of 10000 answered in {time.monotonic() - t0:.1f} s")
                check(answered[-1] == 10000, f"answers per round: {answered}")
            await still_decoding(viewer, "after the window requests")
            check(desk.host.alive(), "the host ended")
            # The session's socket must have a browser-sized buffer (1 MiB, doubled by the
            # kernel): with the default 200 KiB it dropped thousands of datagrams per round. A few
            # drops on a starved machine are survived (the path's consent is given back while the
            # viewer is heard); what counts is that every answer came and the video goes on.
            drops, sockets = udp_drops(desk.host.proc.pid)
            print(f"the host's sockets dropped {drops} datagrams: {'; '.join(sockets)}")
            buffers = [int(m.group(1)) for m in (re.search(r"rb=(\d+)", s) for s in sockets) if m]
            check(buffers and max(buffers) >= 2 * 1024 * 1024,
                  f"no session socket with a 2 MiB receive buffer: {'; '.join(sockets)}")
    finally:
        desk.close()


@case
async def click_burst_keeps_video(build):
    """A burst of 2,000 clicks is taken in, and afterwards the video still plays and the message
    channel still answers."""
    desk = await started_desk(build, window={"x": 100, "y": 120, "w": 640, "h": 400, "animate": 30})
    try:
        async with open_viewer(desk.viewer_url(codec="H264")) as viewer:
            await viewer.wait_frames(10)
            await select_desk_window(desk, viewer)
            seen = len(desk.window_events("button"))
            t0 = time.monotonic()
            await viewer.js("(() => { for (let i = 0; i < 2000; i++) viewer.sendPacket('voQuenbyBehavior', "
                            "{type: 'leftClick', x: 100 + (i % 800), y: 500}); return true; })()")
            # The window list asked after the burst is answered once the clicks ahead of it are
            # (each is injected and probed in turn: 10-20 s on a loaded machine).
            await list_windows(viewer, "after", limit=90)
            clicks = lambda: len([e for e in desk.window_events("button")[seen:] if e["type"] == "press"])
            last = -1
            while clicks() != last:  # the X server may still be delivering
                last = clicks()
                await asyncio.sleep(1.0)
            print(f"{last} presses of 2,000 clicks reached the window in {time.monotonic() - t0:.1f} s")
            check(last >= 1000, f"only {last} presses of 2,000 clicks reached the window")
            await still_decoding(viewer, "after the click burst")
    finally:
        desk.close()


@case
async def unoffered_codec(build):
    """A viewer that decodes none of the codecs offered is told so instead of a black picture."""
    extra = '[capture]\ninitial_target = "primary_screen"\npreferred_codec = "h264"\n'
    desk = await started_desk(build, config_extra=extra)
    try:
        async with open_viewer(desk.viewer_url(codec="AV1")) as viewer:
            status = await page_status(viewer, "无法显示画面", 30)
            check("（H264、VP9）" in status, f"the codecs offered are not named: {status!r}")
            await wait_for(lambda: "Controller's answer declines the video" in host_log(desk), 20, 0.2,
                           "the host's warning")
    finally:
        desk.close()


@case
async def closed_pinned_window(build):
    """A pinned window that closes stops the capture and tells the controller; the bar's restart
    of that session does not read as if the picture were back."""
    desk = await started_desk(build)
    try:
        async with open_viewer(desk.viewer_url(codec="H264")) as viewer:
            await viewer.wait_frames(5)
            selected = await select_desk_window(desk, viewer, pin=True)
            check(selected.get("pinned") is True, selected)
            desk.window["proc"].stop()
            report = await reply_to(viewer, "remoteInputResult", limit=30)
            check(report["data"] == {"error": "目标应用窗口已关闭，请重新连接", "inputBlocked": False}, report)
            await page_status(viewer, "目标应用窗口已关闭", 10)
            await click_bar(viewer, "重新连接")
            await wait_for_js(viewer, "viewer.state.offers >= 2", "the restart's offer answered")
            status = await page_status(viewer, "已连接", 20)
            check("目标应用窗口已关闭" in status, f"after the restart the player reads {status!r}")
            # A window the host no longer has, chosen from a stale list, is refused on the status
            # line; the screen chosen anew takes the closed window's notice back.
            await viewer.send("remoteWindowSelect", {"id": selected["id"]}, "stale")
            refused = await reply_to(viewer, "remoteWindowSelected", "stale")
            check(refused["data"].get("error"), f"the closed window was chosen again: {refused}")
            await page_status(viewer, refused["data"]["error"], 10)
            screen = next(w for w in await list_windows(viewer, "w3") if w["id"].startswith("screen"))
            await viewer.send("remoteWindowSelect", {"id": screen["id"]}, "screen")
            check("error" not in (await reply_to(viewer, "remoteWindowSelected", "screen"))["data"], "screen refused")
            status = await page_status(viewer, "已连接", 20)
            check("已关闭" not in status and refused["data"]["error"] not in status,
                  f"with the screen chosen the player reads {status!r}")
    finally:
        desk.close()


@case
async def viewer_needs_the_password(build):
    """The stand-in service starts a session only for the device code and password the host
    joined with."""
    desk = await started_desk(build, viewer=False, window=None)
    try:
        for device, password in ((desk.device, "wrong"), ("nobody", desk.password), ("", "")):
            try:
                desk.control("/viewer/start", {"device": device, "password": password})
                raise AssertionError(f"a session started for {device!r}/{password!r}")
            except urllib.error.HTTPError as e:
                check(e.code == 403, f"{device!r}/{password!r} gave {e.code}")
                # The player shows this text as it stands: the relay cannot tell an offline
                # computer from a wrong code, so it names both.
                error = json.loads(e.read()).get("error")
                check(error == "电脑不在线，或设备码、密码有误，请确认后重新打开画面。", error)
        check(not desk.host_events("nativeWebRtcOffer"), "the host was asked to start anyway")
        started = desk.control("/viewer/start", {"device": desk.device, "password": desk.password})
        offers = await wait_for(lambda: desk.host_events("nativeWebRtcOffer"), 20, what="the host's offer")
        check(offers[0]["data"]["data"]["sessionId"] == started["session"], offers[0])
    finally:
        desk.close()


@case
async def closed_window_recovered_by_app(build):
    """An unpinned window that closes is replaced by another window of the same application
    without a word to the controller; when none is left the controller is told which one."""
    desk = await started_desk(build, window={"title": "Desk Window A", "x": 40, "y": 40, "w": 640, "h": 400})
    try:
        first = desk.window
        second = await desk.start_window(title="Desk Window B", x=700, y=300, w=480, h=320, name="window-b")
        desk.window = first
        async with open_viewer(desk.viewer_url(codec="H264")) as viewer:
            await viewer.wait_frames(5)
            selected = await select_desk_window(desk, viewer)
            check("pinned" not in selected, selected)
            windows = await list_windows(viewer, "w2")
            bounds = {w["name"]: w["bounds"] for w in windows}
            await wait_size(viewer, bounds["Desk Window A"]["width"], bounds["Desk Window A"]["height"])
            first["proc"].stop()
            # The replacement is woken the way a recovered window is: raised, focused and, being
            # small, grown to fill the display. The stream follows it.
            desk.window = second

            async def follows_b():
                g = desk.window_geometry()
                s = (await viewer.stats())["inbound"]
                return (s["frameWidth"], s["frameHeight"]) == (g["WIDTH"], g["HEIGHT"]) and g["WIDTH"] > 480

            deadline = time.monotonic() + 30
            while not await follows_b():
                check(time.monotonic() < deadline, f"the capture did not move to window B: {desk.window_geometry()}")
                await asyncio.sleep(0.25)
            active = desk.x("xdotool", "getactivewindow").strip()
            check(active == str(second["id"]).encode(), f"window B is not active: {active}")
            check(not [m for m in await viewer.messages() if m["msgType"] == "remoteInputResult"],
                  "the controller was told of a window that was replaced")
            second["proc"].stop()
            report = await reply_to(viewer, "remoteInputResult", limit=30)
            error = report["data"].get("error", "")
            check(error.startswith("目标应用窗口「") and error.endswith("」已关闭，请确认应用已启动后重试"), report)
    finally:
        desk.close()


async def rate(viewer, seconds=3.0):
    a = (await viewer.stats())["inbound"]
    t = time.monotonic()
    await asyncio.sleep(seconds)
    b = (await viewer.stats())["inbound"]
    dt = time.monotonic() - t
    return {"fps": (b["framesDecoded"] - a["framesDecoded"]) / dt,
            "kbps": (b["bytesReceived"] - a["bytesReceived"]) * 8 / 1000 / dt,
            "keyframes": b.get("keyFramesDecoded", 0)}


async def rate_until(viewer, wanted, what, limit=60.0):
    """The first 2 s measurement for which `wanted` holds. The sent rate follows the viewer's
    bandwidth estimate, which a loaded machine ramps up slowly, so the test waits on the rate
    itself rather than a fixed time after a change."""
    deadline = time.monotonic() + limit
    seen = []
    while True:
        r = await rate(viewer, 2.0)
        if wanted(r):
            return r
        seen.append({k: round(v) for k, v in r.items()})
        check(time.monotonic() < deadline, f"{what} within {limit:.0f} s: {seen}")


@case
async def keyframes_and_quality(build):
    """"requestKeyframe" brings a keyframe soon; bitrate and frame-rate changes show in the stream."""
    desk = await started_desk(build, window={"x": 0, "y": 0, "w": 1280, "h": 800, "animate": 30})
    try:
        async with open_viewer(desk.viewer_url(codec="H264")) as viewer:
            await viewer.wait_frames(30)
            await viewer.send("changeMaxBitrate", {"maxBitrate": 8})  # Mbit/s
            # Well above what 500 kbit/s allows (with its headroom), at a full frame rate.
            before = await rate_until(viewer, lambda r: r["kbps"] >= 1500 and r["fps"] >= 18,
                                      "no stream above 1.5 Mbit/s at 18 fps or more")
            for _ in range(3):
                k0 = (await viewer.stats())["inbound"].get("keyFramesDecoded", 0)
                await viewer.send("requestKeyframe")
                t0 = time.monotonic()
                # How soon it comes is for the benchmarks; here it must come at all.
                while (await viewer.stats())["inbound"].get("keyFramesDecoded", 0) <= k0:
                    check(time.monotonic() - t0 < 10, "no keyframe within 10 s of the request")
                    await asyncio.sleep(0.05)
                print(f"keyframe {time.monotonic() - t0:.3f} s after the request")
                await asyncio.sleep(1.0)  # past the cooldown
            await viewer.send("changeMaxBitrate", {"maxBitrate": 500})  # kbit/s
            low = await rate_until(viewer, lambda r: r["kbps"] < before["kbps"] * 0.6 and r["fps"] >= 18,
                                   f"the rate never fell below 60 % of {before['kbps']:.0f} kbit/s")
            await viewer.send("changeMaxFramerate", {"maxFramerate": 10})
            slow = await rate_until(viewer, lambda r: r["fps"] < 13, "the frame rate never fell below 13",
                                    limit=30.0)
            print(f"at 8 Mbit/s {before}, at 500 kbit/s {low}, then at 10 fps {slow}")
    finally:
        desk.close()


@case
async def image_paste(build):
    """An image uploaded on "ImageTransfer" is pasted into the selected window: the clipboard holds
    the same PNG and the window gets the paste shortcut. A paste refused before a window was
    selected says so on the status line, and one that worked later takes that back."""
    desk = await started_desk(build)
    try:
        async with open_viewer(desk.viewer_url(codec="H264")) as viewer:
            await viewer.wait_frames(5)
            image = png_bytes(200, 120)
            paste_event = ("(() => { const data = new DataTransfer();"
                           f" const bytes = Uint8Array.from(atob({json.dumps(base64.b64encode(image).decode())}),"
                           " (c) => c.charCodeAt(0));"
                           " data.items.add(new File([bytes], 'paste.png', {type: 'image/png'}));"
                           " window.dispatchEvent(new ClipboardEvent('paste', {clipboardData: data})); })()")
            await viewer.js(paste_event)
            await page_status(viewer, "粘贴失败：没有选中的窗口，无法粘贴图片", 10)
            await select_desk_window(desk, viewer)
            uploads = len(await viewer.js("viewer.state.imageMessages"))
            await viewer.js(paste_event)
            await wait_for_js(viewer, f"viewer.state.imageMessages.slice({uploads})"
                              ".some((m) => JSON.parse(m).type === 'done')", "the paste from the page")
            status = await page_status(viewer, "已连接", 10)
            check("粘贴失败" not in status, f"after a paste that worked the player reads {status!r}")
            upload = await viewer.js(f"viewer.pasteImage({json.dumps(base64.b64encode(image).decode())}, 'image/png')")
            check(upload, "no upload id")
            held = desk.x("xclip", "-selection", "clipboard", "-t", "image/png", "-o")
            check(held == image, f"clipboard holds {len(held)} bytes, sent {len(image)}")
            await wait_for(lambda: any(e["name"] == "v" and e["type"] == "press" for e in desk.window_events("key")),
                           10, what="the paste shortcut")
    finally:
        desk.close()


# ---- a user's keyboard on the player ----------------------------------------------------------------

# key: (modifier bit of Input.dispatchKeyEvent, code, Windows key code)
MODIFIERS = {"Alt": (1, "AltLeft", 18), "Control": (2, "ControlLeft", 17), "Meta": (4, "MetaLeft", 91),
             "Shift": (8, "ShiftLeft", 16)}
NAMED_KEYS = {"Tab": ("Tab", 9)}
# Shift, Control, Mod1 (Alt) and Mod4 (Super) in an X key event's state
X_MODIFIER_MASK = 0x1 | 0x4 | 0x8 | 0x40


class Keyboard:
    """Real key events into the player's tab, as a keyboard sends them: each event carries the
    modifiers held at that moment, and a letter brings text only without Control, Alt or Meta."""

    def __init__(self, viewer):
        self.dt = viewer.dt
        self.held = 0

    def _fields(self, key):
        if key in MODIFIERS:
            return key, MODIFIERS[key][1], MODIFIERS[key][2]
        if key in NAMED_KEYS:
            return (key, *NAMED_KEYS[key])
        shown = key.upper() if self.held & 8 else key
        return shown, f"Key{key.upper()}", ord(key.upper())

    async def down(self, key, commands=()):
        if key in MODIFIERS:
            self.held |= MODIFIERS[key][0]
        shown, code, vk = self._fields(key)
        event = {"type": "rawKeyDown", "key": shown, "code": code, "windowsVirtualKeyCode": vk,
                 "modifiers": self.held}
        if len(key) == 1 and not self.held & 7:
            event.update(type="keyDown", text=shown, unmodifiedText=key)
        if commands:
            event["commands"] = list(commands)
        await self.dt.call("Input.dispatchKeyEvent", **event)

    async def up(self, key):
        if key in MODIFIERS:
            self.held &= ~MODIFIERS[key][0]
        shown, code, vk = self._fields(key)
        await self.dt.call("Input.dispatchKeyEvent", type="keyUp", key=shown, code=code, windowsVirtualKeyCode=vk,
                           modifiers=self.held)

    async def press(self, *keys, commands=()):
        """The keys go down in order and up in reverse, the last with the editing commands a Mac's
        browser gives it (a Linux one finds them from the keys itself)."""
        for k in keys[:-1]:
            await self.down(k)
        await self.down(keys[-1], commands)
        for k in reversed(keys):
            await self.up(k)


def _xlib():
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XQueryKeymap.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
    x11.XkbKeycodeToKeysym.restype = ctypes.c_ulong
    x11.XkbKeycodeToKeysym.argtypes = [ctypes.c_void_p, ctypes.c_ubyte, ctypes.c_int, ctypes.c_int]
    x11.XKeysymToString.restype = ctypes.c_char_p
    x11.XKeysymToString.argtypes = [ctypes.c_ulong]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XGrabKeyboard.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                  ctypes.c_ulong]
    x11.XUngrabKeyboard.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    return x11


def x_keys_down(display):
    """The names of the keys the X server holds down now."""
    x11 = _xlib()
    dpy = x11.XOpenDisplay(display.encode())
    check(dpy, f"cannot open {display}")
    try:
        bits = ctypes.create_string_buffer(32)
        x11.XQueryKeymap(dpy, bits)
        down = []
        for code in range(8, 256):
            if bits.raw[code // 8] & (1 << (code % 8)):
                name = x11.XKeysymToString(x11.XkbKeycodeToKeysym(dpy, code, 0, 0))
                down.append(name.decode() if name else f"keycode {code}")
        return down
    finally:
        x11.XCloseDisplay(dpy)


def x_keyboard_free(display):
    """Whether no client holds the keyboard grabbed (a window manager's window switcher does
    until it has taken the release of its modifier, and keys typed meanwhile go to it)."""
    x11 = _xlib()
    dpy = x11.XOpenDisplay(display.encode())
    check(dpy, f"cannot open {display}")
    try:
        free = x11.XGrabKeyboard(dpy, x11.XDefaultRootWindow(dpy), 0, 1, 1, 0) == 0  # GrabSuccess
        if free:
            x11.XUngrabKeyboard(dpy, 0)
        x11.XSync(dpy, 0)
        return free
    finally:
        x11.XCloseDisplay(dpy)


async def player_on_window(desk, viewer):
    """The player shows the desk's window, may use this computer's clipboard (as a user's tab
    that was allowed to), and has its keyboard focus from a click in the middle of the picture.
    A click first in the bar beside the picture (the element keeps the window's proportions) is
    not a click on the window's edge."""
    await viewer.wait_frames(5)
    await select_desk_window(desk, viewer)
    bounds = next(w["bounds"] for w in await list_windows(viewer, "w2") if w.get("name") == desk.window["title"])
    await wait_size(viewer, bounds["width"], bounds["height"])
    await viewer.dt.call("Browser.grantPermissions", permissions=["clipboardReadWrite", "clipboardSanitizedWrite"])
    await viewer.dt.call("Emulation.setFocusEmulationEnabled", enabled=True)
    x, y, bar_x, bar_y = await viewer.js(
        "(() => { const v = document.getElementById('video'), r = v.getBoundingClientRect();"
        " const scale = Math.min(r.width / v.videoWidth, r.height / v.videoHeight);"
        " const side = (r.width - v.videoWidth * scale) / 2, top = (r.height - v.videoHeight * scale) / 2;"
        " return [r.left + r.width / 2, r.top + r.height / 2,"
        "         side > top ? r.left + side / 2 : r.left + r.width / 2,"
        "         side > top ? r.top + r.height / 2 : r.top + top / 2]; })()")
    check(abs(bar_x - x) > 4 or abs(bar_y - y) > 4, "the picture fills the player: no bar to click")
    # The kinds of pointer packets the page sends the host from here on.
    await viewer.js("(() => { window.sentPointer = []; const send = RTCDataChannel.prototype.send;"
                    " RTCDataChannel.prototype.send = function (d) { try { const p = JSON.parse(d);"
                    " if (p.msgType === 'voQuenbyBehavior') sentPointer.push(p.data.type); } catch (e) {}"
                    " return send.call(this, d); }; return true; })()")
    seen = len(desk.window_events("button"))
    # A press in the bar dragged onto the picture and let go there holds nothing on the window.
    for kind, at, buttons in (("mouseMoved", (bar_x, bar_y), 0), ("mousePressed", (bar_x, bar_y), 1),
                              ("mouseMoved", (x, y), 1), ("mouseReleased", (x, y), 0)):
        await viewer.dt.call("Input.dispatchMouseEvent", type=kind, x=at[0], y=at[1], button="left",
                             buttons=buttons, clickCount=1)
    for kind in ("mouseMoved", "mousePressed", "mouseReleased"):
        await viewer.dt.call("Input.dispatchMouseEvent", type=kind, x=x, y=y, button="left", clickCount=1)
    await wait_for(lambda: len([e for e in desk.window_events("button")[seen:] if e["type"] == "release"]), 20,
                   what="the click on the window")
    await asyncio.sleep(0.5)
    middle = (bounds["x"] + bounds["width"] // 2, bounds["y"] + bounds["height"] // 2)
    clicks = [(e["type"], e["x_root"], e["y_root"]) for e in desk.window_events("button")[seen:]]
    check(len(clicks) == 2 and all(abs(cx - middle[0]) <= 2 and abs(cy - middle[1]) <= 2 for _, cx, cy in clicks),
          f"the window got the clicks {clicks}, wanted one in its middle {middle}")
    sent = await viewer.js("sentPointer")
    check("mouseDrag" not in sent and sent.count("pressButtonLeft") == 1,
          f"the page sent {sent} for a drag from the bar and one click on the picture")


def key_presses(desk, seen):
    return [e for e in desk.window_events("key")[seen:] if e["type"] == "press"]


async def typed_since(desk, seen, want, what):
    """The window's key presses since `seen` once their text reads `want`."""
    got = []

    def arrived():
        got[:] = key_presses(desk, seen)
        return "".join(e["text"] for e in got) == want
    try:
        await wait_for(arrived, 20, what=what)
    except TimeoutError as e:
        raise TimeoutError(f"{e}: the window got {[(k['name'], k['state']) for k in got]}") from None
    return got


async def wait_for_js(viewer, expression, what, limit=20.0):
    deadline = time.monotonic() + limit
    while not await viewer.js(expression):
        check(time.monotonic() < deadline, f"timed out waiting for {what}")
        await asyncio.sleep(0.1)


async def nothing_held(desk, what):
    """Waits until the host's display holds no key down."""
    await wait_for(lambda: not x_keys_down(desk.display), 10, what=f"every key up {what} "
                   f"(down: {x_keys_down(desk.display)})")


@case
async def player_shortcuts(build):
    """Shortcuts on the player's keyboard act on the window as they would at the computer: Control
    held across Ctrl+A, Ctrl+C and Ctrl+Z stays held for each, the copy reaches this computer's
    clipboard, and after Shift+letters and Alt+Tab no key stays down on the host, so the letters
    typed next arrive plain and lower-case."""
    desk = await started_desk(build, window={"x": 100, "y": 120, "w": 640, "h": 400})
    try:
        async with open_viewer(desk.viewer_url(codec="H264")) as viewer:
            await player_on_window(desk, viewer)
            keyboard = Keyboard(viewer)
            desk.x("xclip", "-selection", "clipboard", "-i", input="the window's text ✓".encode())
            seen = len(desk.window_events("key"))
            await keyboard.down("Control")
            for letter in "acz":
                await keyboard.press(letter)
            await keyboard.up("Control")
            z = await wait_for(lambda: [e for e in key_presses(desk, seen) if e["name"] == "z"], 20,
                               what="Ctrl+Z in the window")
            check(z[0]["state"] & 0x4, f"z came without Control: {z[0]}")
            deadline = time.monotonic() + 20
            while (copied := await viewer.js("navigator.clipboard.readText()")) != "the window's text ✓":
                check(time.monotonic() < deadline, f"this computer's clipboard holds {copied!r}")
                await asyncio.sleep(0.2)
            await nothing_held(desk, "after Ctrl+A, Ctrl+C and Ctrl+Z")

            # A copy that leaves no text in the window's clipboard (an image, files; nothing here) is
            # pasted by the window itself: Ctrl+V goes there instead of typing this computer's text.
            desk.x("xclip", "-selection", "clipboard", "-i", input=b"")
            seen = len(desk.window_events("key"))
            await keyboard.press("Control", "c")
            await wait_for_js(viewer, "viewer.state.copied === ''", "the copy without text")
            await keyboard.press("Control", "v")
            await keyboard.press("x")
            got = await wait_for(lambda: [(e["name"], e["state"] & X_MODIFIER_MASK) for e in key_presses(desk, seen)
                                          if not e["name"].startswith("Control")] if any(
                e["name"] == "x" for e in key_presses(desk, seen)) else None, 20, what="Ctrl+C, Ctrl+V and x")
            check(got == [("c", 0x4), ("v", 0x4), ("x", 0)], f"the window got {got}")

            seen = len(desk.window_events("key"))
            for letter in "hi":
                await keyboard.press("Shift", letter)
            await typed_since(desk, seen, "HI", "Shift+letters")
            await nothing_held(desk, "after Shift+letters")
            await keyboard.press("Alt", "Tab")
            await nothing_held(desk, "after Alt+Tab")
            await wait_for(lambda: x_keyboard_free(desk.display), 10, what="the window switcher's end")

            seen = len(desk.window_events("key"))
            for letter in "abc":
                await keyboard.press(letter)
            typed = await typed_since(desk, seen, "abc", "plain letters")
            check(all(e["state"] & X_MODIFIER_MASK == 0 for e in typed),
                  f"letters typed with a modifier: {[(e['name'], e['state']) for e in typed]}")
            await nothing_held(desk, "after typing")
    finally:
        desk.close()


def png_size(data):
    check(data[:8] == b"\x89PNG\r\n\x1a\n", f"not a PNG: {data[:16]!r}")
    return struct.unpack(">II", data[16:24])


# (navigator.platform, the paste shortcut's modifier, the editing command a Mac's browser adds)
PASTE_VIEWERS = (("Linux x86_64", "Control", ()), ("MacIntel", "Meta", ("paste",)))


@case
async def player_paste(build):
    """The paste shortcut on the player (Ctrl+V, Cmd+V on a Mac) pastes this computer's clipboard
    into the window: text is typed as plain text, not as shortcuts of the modifier still held (which
    still makes the next key a shortcut), and an image goes through the host's clipboard and its
    paste shortcut."""
    desk = await started_desk(build, window={"x": 100, "y": 120, "w": 640, "h": 400})
    try:
        for platform, modifier, commands in PASTE_VIEWERS:
            async with open_viewer(desk.viewer_url(codec="H264"), platform=platform) as viewer:
                await player_on_window(desk, viewer)
                keyboard = Keyboard(viewer)
                text = f"pasted on {platform} ✓"
                await viewer.js(f"navigator.clipboard.writeText({json.dumps(text)}).then(() => true)")
                seen = len(desk.window_events("key"))
                await keyboard.down(modifier)
                await keyboard.press("v", commands=commands)
                typed = await typed_since(desk, seen, text, f"the text pasted on {platform}")
                check(all(e["state"] & X_MODIFIER_MASK & ~0x1 == 0 for e in typed),
                      f"pasted text typed with a modifier: {[(e['name'], e['state']) for e in typed]}")
                # the modifier still down makes the next key a shortcut again (Command is Control here)
                await keyboard.press("z")
                await keyboard.up(modifier)
                z = await wait_for(lambda: [e for e in key_presses(desk, seen) if e["name"] == "z"], 20,
                                   what=f"the shortcut after the text pasted on {platform}")
                check(z[0]["state"] & 0x4, f"z came without Control: {z[0]}")
                await nothing_held(desk, f"after the text pasted on {platform}")

                image = png_bytes(90, 60)
                await viewer.js(f"""(async () => {{
                    const bytes = Uint8Array.from(atob({json.dumps(base64.b64encode(image).decode())}),
                                                  (c) => c.charCodeAt(0));
                    await navigator.clipboard.write([new ClipboardItem(
                        {{'image/png': new Blob([bytes], {{type: 'image/png'}})}})]);
                    return true;
                }})()""")
                seen = len(desk.window_events("key"))
                await keyboard.press(modifier, "v", commands=commands)
                await wait_for(lambda: [e for e in key_presses(desk, seen) if e["name"] == "v" and e["state"] & 0x4],
                               20, what=f"the host's paste shortcut for the image pasted on {platform}")
                held = desk.x("xclip", "-selection", "clipboard", "-t", "image/png", "-o")
                check(png_size(held) == (90, 60), f"the host's clipboard holds {held[:32]!r}")
                await nothing_held(desk, f"after the image pasted on {platform}")
    finally:
        desk.close()


@case
async def turn_over_tcp(build):
    """With only a TCP TURN server and Chromium limited to relay candidates, the video still flows
    (the host reaches the TURN server through its local UDP-to-TCP relay)."""
    world.prestart_viewer()
    desk = Desk(build, window={}, config_extra='[capture]\ninitial_target = "primary_screen"\n')
    await desk.start_display()
    turn = desk.start_coturn()
    try:
        await desk.__aenter__()
        desk.control("/control/config", {
            "ice": {"status": 200, "body": {"code": 200, "message": "ok", "data": {"iceServers": [turn]}}},
            "viewer_ice": [turn]})
        async with open_viewer(desk.viewer_url(codec="H264", relay=1)) as viewer:
            stats = await viewer.wait_frames(30)
            check(stats["localCandidateType"] == "relay", f"selected {stats['localCandidateType']}")
        check("rewrote TURN TCP URL to a local UDP socket" in host_log(desk), "the host used no TCP relay")
    finally:
        desk.close()


@case
async def host_gone(build):
    """The host agent ends while the video plays: once the connection has failed the page says it
    is lost and how to get it back, instead of a bare "failed"; a restart without the host says why
    it could not."""
    desk = await started_desk(build)
    try:
        async with open_viewer(desk.viewer_url()) as viewer:
            await viewer.wait_frames(10)
            desk.host.proc.kill()
            status = await page_status(viewer, "与电脑的连接已断开", 90)
            check((await viewer.stats())["state"] in ("failed", "closed"), f"lost while {status!r}")
            # the bar's restart cannot bring it back without the host, and says so
            await click_bar(viewer, "重新连接")
            await page_status(viewer, "无法打开画面：电脑不在线", 30)
    finally:
        desk.close()


BAR_BUTTONS = "[...document.querySelectorAll('#bar button')]"


async def click_bar(viewer, label):
    """A real click on the player's bar button that reads `label`."""
    at = await viewer.js(f"(() => {{ const b = {BAR_BUTTONS}.find(b => b.textContent === {json.dumps(label)});"
                         f" if (!b) return null; const r = b.getBoundingClientRect();"
                         f" return [r.x + r.width / 2, r.y + r.height / 2]; }})()")
    check(at, f"no button {label!r} in the player's bar")
    for kind in ("mousePressed", "mouseReleased"):
        await viewer.dt.call("Input.dispatchMouseEvent", type=kind, x=at[0], y=at[1], button="left", clickCount=1)


@case
async def restart_and_end(build):
    """"nativeWebRtcRestart" brings a fresh offer and the video goes on; the end of the session frees
    its capture thread; the bar's restart after an end opens a new session that plays."""
    desk = await started_desk(build, window={"x": 0, "y": 0, "w": 640, "h": 400, "animate": 30})
    try:
        async with open_viewer(desk.viewer_url(codec="VP9")) as viewer:
            labels = await viewer.js(f"{BAR_BUTTONS}.map(b => b.textContent)")
            check(labels == ["窗口", "重新连接", "结束"], f"the player's bar reads {labels}")
            first = await viewer.wait_frames(20)
            check(capture_threads(desk.host.proc.pid), "no capture thread while streaming")
            session = await viewer.js("viewer.state.session")
            # on a playing session: a fresh offer on the same session
            await click_bar(viewer, "重新连接")
            await wait_for(lambda: len(desk.host_events("nativeWebRtcOffer")) >= 2, 20, what="a second offer")
            while (await viewer.stats())["offers"] < 2:
                await asyncio.sleep(0.1)
            after = await viewer.wait_frames(first["inbound"]["framesDecoded"] + 60, 30)
            check(after["state"] == "connected", after)
            check(await viewer.js("viewer.state.session") == session, "a restart of a playing session replaced it")
            await click_bar(viewer, "结束")
            await page_status(viewer, "画面已结束", 20)
            await wait_for(lambda: sessions_ended(desk) >= 1, 10, what="the end of the session")
            await wait_for(lambda: sessions_closed(desk), 10, what="the session's close")
            await no_capture_threads(desk)
            check(desk.host.alive(), "the host ended with the session")

            # after the end: a new session with the host, playing
            await click_bar(viewer, "重新连接")
            await wait_for(lambda: host_log(desk).count("Started WebRTC remote session") >= 2, 20,
                           what="a new session after the end")
            again = await viewer.wait_frames(20, 30)
            check(again["state"] == "connected" and again["offers"] == 1, again)
            status = await page_status(viewer, "已连接", 10)
            check(await viewer.js("viewer.state.session") not in (None, session), f"no new session: {status!r}")
            await viewer.end()
            await wait_for(lambda: sessions_ended(desk) >= 2, 10,
                           what="the end of the new session")
            await wait_for(lambda: sessions_closed(desk), 10, what="the new session's close")
    finally:
        desk.close()


if __name__ == "__main__":
    world.main(CASES)
