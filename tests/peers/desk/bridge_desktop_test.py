#!/usr/bin/python3
"""Corvane end to end: the real program and its real CorvaneHost on an Xvfb desktop, paired with
the stand-in service, showing the fixture application in DOM mode and in stream mode, with
headless Chromium as the user's browser (workspace, DOM viewer, player page).

    bridge_desktop_test.py --build <build dir> <case>

Each case builds its own desk in a network namespace of its own (run it in a PID namespace of
its own too, so its CorvaneHost meets no other); exit 0 passes, 1 fails, 77 skips (no namespace
without root).
"""
import argparse
import asyncio
import base64
import contextlib
import io
import json
import os
import signal
import subprocess
import sys
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import world  # noqa: E402
from bridge_world import SLOW_LAUNCH, BridgeDesk, catalogue_entry, check, dom_viewer, pair, statuses  # noqa: E402
from world import wait_for  # noqa: E402
from PIL import Image, ImageChops  # noqa: E402

CASES = {}
# The capture's refusal when the controlled browser could not be opened.
NO_BROWSER = "无法打开受控浏览器，请检查 Chrome 或 Edge 安装。"
# The capture's report of an application that quit.
APP_QUIT = "应用已退出，请重新打开。"


def case(fn):
    CASES[fn.__name__] = fn
    return fn


@case
async def pairing(desk):
    ws = await pair(desk)
    devices = await ws.js("workspace.devices()")
    check(len(devices) == 1 and devices[0]["paired"] and devices[0]["online"], f"devices: {devices}")
    services = [s.get("service") for s in statuses(desk)]
    check("online" in services, f"statuses: {services}")
    # a second code typed is refused: the code is used up
    again = await ws.js(f"workspace.pair({json.dumps(desk.code)})")
    check(not again.get("ok"), f"a used code was taken again: {again}")
    # typed into the form as a user does, it is refused with the service's reason, which stays on the
    # status line (the catalogue is not listed over it)
    await ws.click("document.getElementById('code')")
    await ws.dt.call("Input.insertText", text=desk.code)
    await press(ws, "Enter", "Enter", 13, text="\r")
    await ws.until("workspace.statusText() === '配对码无效或已过期'", 20, what="the refusal on the status line")
    await asyncio.sleep(3)
    shown = await ws.js("workspace.statusText()")
    check(shown == "配对码无效或已过期", f"the status line then reads {shown!r}")


@case
async def dom_mode(desk):
    ws = await pair(desk)
    viewer = await dom_viewer(desk, ws, retry_slow_launch=True)
    ready = await viewer.js("domViewer.ready")
    check(ready["mode"] == "dom" and ready["dom"] is True, f"ready: {ready}")
    received = await viewer.js("domViewer.received.filter(m => m.type === 'state').map(m => m.state)")
    check(received[:1] == ["connecting"], f"states: {received}")
    await viewer.until("domViewer.textOf('#heading') === 'Corvane 演示应用'", 30, what="the replayed heading")
    # the bar says the replay is in step, not that it is still syncing
    await viewer.until("document.getElementById('state').textContent === '已同步'", 20, what="the bar's synced state")

    # a click on the replayed button raises the application's counter, and the replay follows
    await viewer.js("domViewer.clickOn('#counter')")
    await viewer.until("domViewer.textOf('#counter') === '计数 1'", 20, what="the replayed counter")
    check(desk.fixture_eval("fixture.counter") == 1, "the application's counter did not move")

    # text lands exactly; editing keys act
    text_id = await viewer.js("domViewer.nodeId('#text')")
    await viewer.js("domViewer.clickOn('#text')")
    await viewer.js(f"domViewer.text({json.dumps('héllo 世界 😀')}, {text_id})")
    await wait_for(lambda: desk.fixture_eval("document.getElementById('text').value") == "héllo 世界 😀", 20, 0.2,
                   "the typed text in the application")
    await viewer.js("domViewer.key('Backspace')")
    await wait_for(lambda: desk.fixture_eval("document.getElementById('text').value") == "héllo 世界 ", 20, 0.2,
                   "Backspace")
    await viewer.js("domViewer.key('a', 2)")
    await viewer.js("domViewer.text('x')")
    await wait_for(lambda: desk.fixture_eval("document.getElementById('text').value") == "x", 20, 0.2,
                   "Ctrl+A then a replacing text")
    await viewer.js("domViewer.clickOn('#editable')")
    await viewer.js("domViewer.text('一'); domViewer.key('Enter'); domViewer.text('二')")
    await wait_for(lambda: desk.fixture_eval("document.getElementById('editable').innerText.split('\\n')"
                                             ".filter(Boolean)") == ["一", "二"], 20, 0.2, "Enter in the editable")

    # the password field stays masked in focus reports
    await viewer.js("domViewer.clickOn('#password')")
    await viewer.js("domViewer.text('s3cret')")
    # a report may come before the text lands: wait for the one that counts all six characters
    focus = await viewer.until("domViewer.focus && domViewer.focus.focus.kind === 'password' && "
                               "domViewer.focus.focus.length === 6 && domViewer.focus", 20,
                               what="a password focus report of six characters")
    check("value" not in focus["focus"] and focus["focus"]["length"] == 6, f"focus: {focus}")
    check("s3cret" not in json.dumps(await viewer.js("domViewer.received")), "the password travelled in clear")

    # the canvas appears through surfaces
    canvas = await viewer.js("domViewer.nodeId('#canvas')")
    await viewer.until(f"(domViewer.surfaces || []).some(s => s.nodeId === {canvas})", 30, what="the canvas surface")

    # typing as a user does: a real click into the replayed field, real keys (Ctrl+A, characters,
    # Backspace) and an input method's text, all into the viewer's tab
    await click_replay(viewer, "#text")
    await wait_for(lambda: desk.fixture_eval("document.activeElement && document.activeElement.id") == "text", 20,
                   0.2, "the application's focus on the clicked field")
    await press(viewer, "a", "KeyA", 65, modifiers=2)
    for ch, code, vk in (("H", "KeyH", 72), ("i", "KeyI", 73), (" ", "Space", 32), ("5", "Digit5", 53)):
        await press(viewer, ch, code, vk, text=ch)
    await viewer.dt.call("Input.insertText", text="世界")
    await press(viewer, "Backspace", "Backspace", 8)
    await shown_value(desk, "text", "Hi 5世", "the typed keys in the application's field")

    # the application's selection copied to this computer's clipboard and pasted back, at a user's
    # pace (Ctrl+C right behind Ctrl+A, before the application reported its new selection); a cut
    # empties the field and keeps the text. The headless tab counts as focused, as a user's tab is.
    await viewer.dt.call("Emulation.setFocusEmulationEnabled", enabled=True)
    for cut, copied, want in ((False, "Hi 5世", "Hi 5世Hi 5世"), (True, "Hi 5世Hi 5世", "")):
        await press(viewer, "a", "KeyA", 65, modifiers=2)
        await press(viewer, "x" if cut else "c", "KeyX" if cut else "KeyC", 88 if cut else 67, modifiers=2)
        try:
            await viewer.until(f"domViewer.copiedOut === {json.dumps(copied)}", 20, what="the copy")
        except TimeoutError as e:
            seen = await viewer.js("JSON.stringify({copied: domViewer.copiedOut, errors: domViewer.errors, "
                                   "focus: domViewer.focus, acked: domViewer.acked, sent: domViewer.sequence})")
            raise TimeoutError(f"{e}; the viewer saw {seen}") from None
        await viewer.js("domViewer.copiedOut = null")
        if not cut:
            await press(viewer, "End", "End", 35)
            await press(viewer, "v", "KeyV", 86, modifiers=2)
        await shown_value(desk, "text", want, "the field after " + ("a cut" if cut else "a copy and a paste"))
    await press(viewer, "v", "KeyV", 86, modifiers=2)
    await shown_value(desk, "text", "Hi 5世Hi 5世", "the cut text pasted back")

    # the canvases show the application's own pixels at its size: the still one as screenshot
    # patches, the busy one as video (lossy: compared without its moving square)
    await canvas_shown(desk, viewer, "#canvas", "the still canvas")
    desk.fixture_eval("fixture.animate(true); true")
    busy = await viewer.js("domViewer.nodeId('#busy')")
    try:
        await viewer.until(f"domViewer.videos.includes({busy})", 45, what="the busy canvas's video")
    except TimeoutError as e:
        seen = await viewer.js("JSON.stringify({errors: domViewer.errors, video: domViewer.received"
                               ".filter(m => m.type === 'canvas-video').map(m => m.signal.kind)})")
        raise TimeoutError(f"{e}; the viewer saw {seen[:2000]}") from None
    await canvas_shown(desk, viewer, "#busy", "the busy canvas's video", rows=100, tolerance=0.03)
    check(await viewer.js("!!domViewer.query('#busy > video')"), "the busy canvas shows no video")
    desk.fixture_eval("fixture.animate(false); true")
    refused = await viewer.js("domViewer.refused")
    check(not refused, f"messages that failed their schema: {refused}")


@case
async def dom_typing(desk):
    ws = await pair(desk)
    viewer = await dom_viewer(desk, ws, retry_slow_launch=True)
    await viewer.until("domViewer.textOf('#heading') === 'Corvane 演示应用'", 30, what="the replayed heading")

    # a burst of typing into a text area, keys as fast as the browser takes them (each character
    # its own key press, Enter and Shift+Enter between the lines): every character lands once and
    # in order, in the application and in the replay, and the capture goes on without a break
    await viewer.js("domViewer.query('#notes').scrollIntoView({block: 'center'}); true")
    focused = lambda: desk.fixture_eval("document.activeElement && document.activeElement.id") == "notes"
    # A loaded machine once left the first click without the focus (cause not found): the viewer's
    # errors are printed and the user's second click is made.
    await click_replay(viewer, "#notes")
    try:
        await wait_for(focused, 10, 0.2, "the application's focus on the clicked text area")
    except TimeoutError:
        seen = await viewer.js("JSON.stringify({errors: domViewer.errors, box: domViewer.query('#notes')"
                               ".getBoundingClientRect()})")
        print(f"the first click on the text area left no focus; the viewer shows {seen[:1000]}", flush=True)
        await click_replay(viewer, "#notes")
        await wait_for(focused, 20, 0.2, "the application's focus on the clicked text area")
    lines = ["".join("abcdefghij klmnopqrstuvwxyz 0123456789"[(i * 7 + n) % 38] for i in range(300))
             for n in range(3)]
    events = []
    for n, line in enumerate(lines):
        if n:
            events += key_events("Enter", "Enter", 13, "\r", modifiers=8 if n == 2 else 0)
        for ch in line:
            code, vk = ("Space", 32) if ch == " " else (("Digit" if ch.isdigit() else "Key") + ch.upper(), ord(ch.upper()))
            events += key_events(ch, code, vk, ch)
    await burst(viewer, events)
    typed = "\n".join(lines)
    await shown_value(desk, "notes", typed, "the burst of keys in the application's text area")
    await viewer.until(f"domViewer.query('#notes').value === {json.dumps(typed)}", 20, what="the typed text in the replay")
    seen = await viewer.js("JSON.stringify({errors: domViewer.errors, resets: domViewer.counts.reset})")
    check(json.loads(seen) == {"errors": [], "resets": 1}, f"the viewer during the typing: {seen}")

    # a long text of many lines given at once (a paste, an input method's commit) lands whole, in
    # the order given, without an error and without a break in the capture
    desk.fixture_eval("document.getElementById('notes').value = ''; true")
    await viewer.until("domViewer.query('#notes').value === ''", 20, what="the emptied text area")
    pasted = "".join("行" if i % 7 else "\n" for i in range(16000))
    await viewer.dt.call("Input.insertText", text=pasted)
    started = time.monotonic()
    try:
        # (in parts, each once the application is done with the one before: a minute on a loaded machine)
        await shown_value(desk, "notes", pasted, "the long text in the application's text area", 120)
        print(f"the long text landed in {time.monotonic() - started:.1f} s", flush=True)
    finally:
        seen = await viewer.js("JSON.stringify({errors: domViewer.errors, resets: domViewer.counts.reset})")
    check(json.loads(seen) == {"errors": [], "resets": 1}, f"the viewer during the long text: {seen}")

    # a drag across a field's text selects it in the application instead of clicking
    desk.fixture_eval("document.getElementById('text').value = 'select me by dragging'; true")
    await viewer.until("domViewer.query('#text').value === 'select me by dragging'", 20, what="the field's text")
    await viewer.js("domViewer.query('#text').scrollIntoView({block: 'center'}); true")
    box = await replay_box(viewer, "#text")
    y = box["y"] + box["height"] / 2
    await drag(viewer, box["x"] + 3, y, box["x"] + box["width"] * 0.6, y)
    await wait_for(lambda: desk.fixture_eval("(() => { const e = document.activeElement;"
                                             " return e.id === 'text' && e.selectionStart === 0 && e.selectionEnd > 3; })()"),
                   20, 0.2, "the dragged selection in the application's field")
    # and across the editable's text, as a range of its text
    desk.fixture_eval("document.getElementById('editable').textContent = 'drag over this text'; true")
    await viewer.until("domViewer.textOf('#editable') === 'drag over this text'", 20, what="the editable's text")
    await viewer.js("domViewer.query('#editable').scrollIntoView({block: 'center'}); true")
    box = await replay_box(viewer, "#editable")
    y = box["y"] + box["height"] / 2
    await drag(viewer, box["x"] + 5, y, box["x"] + 70, y)
    # (the field's selection counts as the document's while the field has the focus)
    await wait_for(lambda: desk.fixture_eval("document.activeElement.id === 'editable' && "
                                             "String(getSelection()).length > 2"), 20, 0.2,
                   "the dragged range in the application's editable")
    chosen = desk.fixture_eval("String(getSelection())")
    check("drag over this text".startswith(chosen), f"the application selected {chosen!r}")
    # a copy of the editable's lines keeps their breaks, as the application's own copy does
    desk.fixture_eval("document.getElementById('editable').innerHTML = '一<div>二</div><div>三</div>'; true")
    await viewer.until("domViewer.query('#editable').childNodes.length === 3", 20, what="the editable's lines")
    await viewer.dt.call("Emulation.setFocusEmulationEnabled", enabled=True)
    await click_replay(viewer, "#editable")
    await press(viewer, "a", "KeyA", 65, modifiers=2)
    await press(viewer, "c", "KeyC", 67, modifiers=2)
    try:
        await viewer.until("domViewer.copiedOut === '一\\n二\\n三'", 20, what="the editable's lines copied")
    except TimeoutError as e:
        raise TimeoutError(f"{e}; copied {await viewer.js('domViewer.copiedOut')!r}") from None
    # page text dragged over (no field has the focus then) is copied as the replay shows it selected
    await viewer.js("domViewer.query('#heading').scrollIntoView({block: 'center'}); true")
    box = await replay_box(viewer, "#heading")
    y = box["y"] + box["height"] / 2
    await drag(viewer, box["x"] + 2, y, box["x"] + box["width"] * 0.6, y)
    await wait_for(lambda: len(desk.fixture_eval("String(getSelection())")) > 3, 20, 0.2,
                   "the dragged range of the heading in the application")
    chosen = desk.fixture_eval("String(getSelection())")
    await viewer.until(f"String(domViewer.document().getSelection()) === {json.dumps(chosen)}", 20,
                       what="the heading's range shown in the replay")
    await press(viewer, "c", "KeyC", 67, modifiers=2)
    try:
        await viewer.until(f"domViewer.copiedOut === {json.dumps(chosen)}", 20, what="the heading's text copied")
    except TimeoutError as e:
        raise TimeoutError(f"{e}; copied {await viewer.js('domViewer.copiedOut')!r}") from None

    # a file given to the application's file input shows its name in the replay's input too
    await viewer.js("domViewer.query('#file').scrollIntoView({block: 'center'}); true")
    await click_replay(viewer, "#file")
    await viewer.until("domViewer.upload", 20, what="the upload request")
    await viewer.js("domViewer.uploadFiles([{name: 'notes.txt', data: new TextEncoder().encode('hello')}])")
    await shown_in_fixture(desk, "file-hash", lambda t: t.startswith("notes.txt 5 "), 30, "the uploaded file")
    await viewer.until("(domViewer.query('#file').files[0] || {}).name === 'notes.txt'", 20,
                       what="the chosen file's name in the replay")

    # canvases scrolled out of the application's view (they then have no patch) keep their size in
    # the replay, which lays the page out as the application does: the text area stays where it is
    desk.fixture_eval("document.getElementById('churn').style.height = '3000px'; scrollTo(0, 1500); true")
    canvas = await viewer.js("domViewer.nodeId('#canvas')")
    await viewer.until(f"!(domViewer.surfaces || []).some(s => s.nodeId === {canvas})", 20,
                       what="the canvas's patch to go as it leaves the view")
    layout = ("JSON.stringify([...document.querySelectorAll('canvas, #notes')].map(n => "
              "[n.id, n.offsetTop, n.offsetWidth, n.offsetHeight]))")
    want = desk.fixture_eval(layout)
    try:
        await viewer.until(f"(() => {{ const document = domViewer.document(); return {layout}; }})() === "
                           f"{json.dumps(want)}", 20, what="the replay's layout")
    except TimeoutError as e:
        raise TimeoutError(f"{e}; the application's is {want}") from None
    refused = await viewer.js("domViewer.refused")
    check(not refused, f"messages that failed their schema: {refused}")


@case
async def app_quit(desk):
    """The application quits under a DOM viewer: about a second later the bar says so, and says
    nothing against it (its page's loss may first pause the screenshots, whose error then no longer
    stands); opened again from the workspace, the application is replayed and takes clicks."""
    ws = await pair(desk)
    viewer = await dom_viewer(desk, ws, retry_slow_launch=True)
    await viewer.until("domViewer.textOf('#heading') === 'Corvane 演示应用'", 30, what="the replayed heading")
    await viewer.until("document.getElementById('state').textContent === '已同步'", 20, what="the bar's synced state")
    # a busy page keeps screenshots going while the application exits
    desk.fixture_eval("fixture.animate(true); true")
    await asyncio.sleep(2)
    with contextlib.suppress(OSError):  # it may exit before it answers
        desk.fixture("quit", {})
    await viewer.until(f"domViewer.state && domViewer.state.state === 'idle' && "
                       f"domViewer.state.message === {json.dumps(APP_QUIT)}", 20, 0.1, what="the quit report")
    bar = await viewer.js("[document.getElementById('status').textContent, document.getElementById('state').textContent]")
    errors = await viewer.js("domViewer.errors")
    check(bar == ["已连接", "空闲：" + APP_QUIT], f"the bar after the quit: {bar} (errors: {errors})")
    await viewer.close()
    again = await dom_viewer(desk, ws, retry_slow_launch=True)
    await again.until("domViewer.textOf('#heading') === 'Corvane 演示应用'", 30, what="the reopened application")
    await again.js("domViewer.clickOn('#counter')")
    await again.until("domViewer.textOf('#counter') === '计数 1'", 20, what="the reopened application's counter")


@case
async def link_lost(desk):
    """The link between a DOM viewer and the bridge goes for longer than the browser waits for it
    (here Corvane stands still meanwhile): the link has failed for good, and the bar says so instead
    of still claiming to be connected; the application opened again from the workspace is replayed."""
    ws = await pair(desk)
    viewer = await dom_viewer(desk, ws, retry_slow_launch=True)
    await viewer.until("domViewer.textOf('#heading') === 'Corvane 演示应用'", 30, what="the replayed heading")
    desk.corvane.proc.send_signal(signal.SIGSTOP)
    try:
        await viewer.until("domViewer.pc.connectionState === 'failed'", 120, 0.5, what="the browser to give the link up")
    finally:
        desk.corvane.proc.send_signal(signal.SIGCONT)
    await viewer.until("domViewer.link === 'closed'", 10, what="the viewer to count the link as closed")
    bar = await viewer.js("[document.getElementById('status').textContent, document.getElementById('state').textContent]")
    check(bar == ["连接已关闭，请从工作台重新打开 DOM 模式。", "已停止同步"], f"the bar after the failed link: {bar}")
    await viewer.close()
    again = await dom_viewer(desk, ws, retry_slow_launch=True)
    await again.until("domViewer.textOf('#heading') === 'Corvane 演示应用'", 30, what="the reopened application")
    await again.js("domViewer.clickOn('#counter')")
    await again.until("domViewer.textOf('#counter') === '计数 1'", 20, what="the reopened application's counter")


def key_events(key, code, vk, text, modifiers=0):
    """A key press and release as a keyboard sends them to the viewer's tab."""
    down = {"type": "keyDown", "key": key, "code": code, "windowsVirtualKeyCode": vk, "modifiers": modifiers,
            "text": text}
    return [("Input.dispatchKeyEvent", down),
            ("Input.dispatchKeyEvent", {"type": "keyUp", "key": key, "code": code, "windowsVirtualKeyCode": vk,
                                        "modifiers": modifiers})]


async def burst(viewer, calls):
    """DevTools calls sent all at once, then their replies awaited: the browser takes them in order,
    as fast as it can."""
    first = viewer.dt.next_id + 1
    for method, params in calls:
        viewer.dt.next_id += 1
        await viewer.ws.send(json.dumps({"id": viewer.dt.next_id, "method": method, "params": params}))
    waiting = set(range(first, viewer.dt.next_id + 1))
    while waiting:
        msg = json.loads(await viewer.ws.recv())
        if msg.get("id") in waiting:
            check("error" not in msg, f"a key was refused: {msg}")
            waiting.discard(msg["id"])


async def drag(viewer, x0, y0, x1, y1, steps=8):
    """A press, moves with the button held and a release, as a mouse drags."""
    await viewer.dt.call("Input.dispatchMouseEvent", type="mouseMoved", x=x0, y=y0)
    await viewer.dt.call("Input.dispatchMouseEvent", type="mousePressed", x=x0, y=y0, button="left", clickCount=1)
    for i in range(1, steps + 1):
        await viewer.dt.call("Input.dispatchMouseEvent", type="mouseMoved", x=x0 + (x1 - x0) * i / steps,
                             y=y0 + (y1 - y0) * i / steps, button="left", buttons=1)
    await viewer.dt.call("Input.dispatchMouseEvent", type="mouseReleased", x=x1, y=y1, button="left", clickCount=1)


async def replay_box(viewer, selector):
    """The replayed element's border box in the viewer tab's coordinates."""
    return await viewer.js(f"""(() => {{
        const frame = document.querySelector('#replay iframe').getBoundingClientRect();
        const r = domViewer.query({json.dumps(selector)}).getBoundingClientRect();
        return {{x: frame.left + r.left, y: frame.top + r.top, width: r.width, height: r.height}};
    }})()""")


async def click_replay(viewer, selector):
    box = await replay_box(viewer, selector)
    x, y = box["x"] + box["width"] / 2, box["y"] + box["height"] / 2
    await viewer.dt.call("Input.dispatchMouseEvent", type="mouseMoved", x=x, y=y)
    for kind in ("mousePressed", "mouseReleased"):
        await viewer.dt.call("Input.dispatchMouseEvent", type=kind, x=x, y=y, button="left", clickCount=1)


async def press(viewer, key, code, vk, text=None, modifiers=0):
    """One key pressed and released in the viewer's tab, as a keyboard sends it."""
    down = {"type": "keyDown" if text else "rawKeyDown", "key": key, "code": code, "windowsVirtualKeyCode": vk,
            "modifiers": modifiers}
    if text:
        down["text"] = text
    await viewer.dt.call("Input.dispatchKeyEvent", **down)
    await viewer.dt.call("Input.dispatchKeyEvent", type="keyUp", key=key, code=code, windowsVirtualKeyCode=vk,
                         modifiers=modifiers)


async def shown_value(desk, element, want, what, limit=20):
    last = []

    def landed():
        last[:] = [desk.fixture_eval(f"document.getElementById({json.dumps(element)}).value")]
        return last[0] == want
    try:
        await wait_for(landed, limit, 0.2, what)
    except TimeoutError as e:
        raise TimeoutError(f"{e} (the field holds {last[0][:200]!r}…, {len(last[0])} units)") from None


def png(data):
    return Image.open(io.BytesIO(base64.b64decode(data))).convert("RGB")


async def canvas_shown(desk, viewer, selector, what, rows=None, tolerance=0.01):
    """Waits until the replay shows, in the canvas's place and at its size, the application's own
    pixels of that canvas (its first `rows` rows): at most `tolerance` of them off by more than 48."""
    sel = json.dumps(selector)
    app_box = desk.fixture_eval(f"(() => {{ const r = document.querySelector({sel}).getBoundingClientRect();"
                                " return [r.width, r.height]; })()")
    last = {}

    async def matches():
        mine = await replay_box(viewer, selector)
        last["size"] = [mine["width"], mine["height"]]
        if abs(mine["width"] - app_box[0]) > 0.5 or abs(mine["height"] - app_box[1]) > 0.5:
            return False
        border = desk.fixture_eval(f"parseFloat(getComputedStyle(document.querySelector({sel})).borderTopWidth)")
        own = png(desk.fixture_eval(f"document.querySelector({sel}).toDataURL('image/png')").split(",", 1)[1])
        height = rows or own.height
        own = own.crop((0, 0, own.width, height))
        shot = await viewer.dt.call("Page.captureScreenshot", format="png",
                                    clip={"x": mine["x"] + border, "y": mine["y"] + border, "width": own.width,
                                          "height": height, "scale": 1})
        shown = png(shot["data"]).resize(own.size)
        r, g, b = ImageChops.difference(own, shown).split()
        diff = ImageChops.lighter(ImageChops.lighter(r, g), b).point(lambda v: 255 if v > 48 else 0)
        off = sum(1 for v in diff.getdata() if v) / (own.width * height)
        last["off"] = round(off, 4)
        return off <= tolerance

    deadline = time.monotonic() + 30
    while not await matches():
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} does not show the application's pixels: {last} "
                                 f"(the application's box {app_box})")
        await asyncio.sleep(0.3)


async def shown_in_fixture(desk, element, accept, limit, what):
    """Waits until the fixture's element shows a text that `accept` takes; a time-out names the
    last text shown."""
    last = []

    def shown():
        last[:] = [desk.fixture_eval(f"document.getElementById({json.dumps(element)}).textContent") or ""]
        return accept(last[0])
    try:
        await wait_for(shown, limit, 0.2, what)
    except TimeoutError as e:
        raise TimeoutError(f"{e} (#{element} shows {last[0][:300]!r})") from None


@case
async def native_relay(desk):
    ws = await pair(desk)
    viewer = await dom_viewer(desk, ws, retry_slow_launch=True)
    await viewer.until("domViewer.textOf('#heading')", 30, what="the replayed page")

    # a 3 MiB file through the page's file input
    await viewer.js("domViewer.clickOn('#file')")
    await viewer.until("domViewer.upload", 20, what="the upload request")
    digest = await viewer.js("""(async () => {
        const data = new Uint8Array(3 * 1024 * 1024);
        for (let i = 0; i < data.length; i += 65536) crypto.getRandomValues(data.subarray(i, i + 65536));
        await domViewer.uploadFiles([{name: 'big.bin', data}]);
        const d = await crypto.subtle.digest('SHA-256', data);
        return Array.from(new Uint8Array(d), b => b.toString(16).padStart(2, '0')).join('');
    })()""")
    await shown_in_fixture(desk, "file-hash", lambda t: digest in t, 60, "the page's SHA-256 of the uploaded file")

    # the same through the main process's file dialog
    await viewer.js("domViewer.clickOn('#open-file')")
    try:
        await viewer.until("domViewer.upload", 30, what="the main process's upload request")
    except TimeoutError as e:
        shown = desk.fixture_eval("document.getElementById('main-file').textContent")
        seen = await viewer.js("JSON.stringify({errors: domViewer.errors, refused: domViewer.refused, "
                               "received: domViewer.received.slice(-12)})")
        raise TimeoutError(f"{e} (#main-file shows {shown!r}; the main process {desk.fixture('main')}; "
                           f"the preload {desk.fixture_eval('fixture.preload()')}; "
                           f"the viewer saw {seen[:3000]})") from None
    digest2 = await viewer.js("""(async () => {
        const data = new Uint8Array(3 * 1024 * 1024).map((_, i) => (i * 7) & 255);
        await domViewer.uploadFiles([{name: 'main.bin', data}]);
        const d = await crypto.subtle.digest('SHA-256', data);
        return Array.from(new Uint8Array(d), b => b.toString(16).padStart(2, '0')).join('');
    })()""")
    await shown_in_fixture(desk, "main-file", lambda t: digest2 in t, 60,
                           "the main process's SHA-256 of the uploaded file")

    # a folder with a hostile name is browsed to and selected; the application gets that path
    home = os.path.join(desk.work, "home")
    # quotes, a bracket, a semicolon and a backslash (a slash cannot stand in a folder's name)
    name = '"]);x();\\\''
    os.makedirs(os.path.join(home, "Projects", name), exist_ok=True)
    await viewer.js("domViewer.clickOn('#pick-folder')")
    await viewer.until("domViewer.directory", 20, what="the folder picker")
    await viewer.js(f"domViewer.directoryAction({{kind: 'browse', path: {json.dumps(os.path.join(home, 'Projects'))}}})")
    try:
        await viewer.until(f"domViewer.directory && domViewer.directory.view.entries.some(e => e.name === {json.dumps(name)})",
                           20, what="the folder in the listing")
    except TimeoutError as e:
        raise TimeoutError(f"{e}; the picker shows {await viewer.js('JSON.stringify(domViewer.directory)')}")
    target = os.path.join(home, "Projects", name)
    await viewer.js(f"domViewer.directoryAction({{kind: 'select', paths: [{json.dumps(target)}]}})")
    await shown_in_fixture(desk, "folder", lambda t: t == target, 20, "the chosen folder in the application")

    # a context-menu choice reaches the handler with the item's own id; a dismissal gives null
    for choice, shown in (("pick", "fixture-rename"), ("dismiss", "null")):
        await viewer.js("(() => { const n = domViewer.nodeId('#menu-target'); return domViewer.contextmenu(n); })()")
        try:
            await viewer.until("domViewer.menu", 30, what=f"the relayed menu ({choice})")
        except TimeoutError as e:
            shown_now = desk.fixture_eval("document.getElementById('menu-result').textContent")
            seen = await viewer.js("JSON.stringify({errors: domViewer.errors, refused: domViewer.refused, "
                                   "received: domViewer.received.slice(-12)})")
            main = desk.fixture("main")
            menus = desk.fixture_eval("fixture.events.filter(e => e.type === 'contextmenu').length")
            preload = desk.fixture_eval("fixture.preload()")
            raise TimeoutError(f"{e} (#menu-result shows {shown_now!r} after {menus} context menus; the main "
                               f"process's own menus {main.get('ownMenus')}; the preload {preload}; "
                               f"the viewer saw {seen[:3000]})") from None
        if choice == "pick":
            # the menu shows nested as the application's ("更多" holds "删除"), alone: the empty
            # panels stay hidden
            layout = await viewer.js("({nested: [...document.querySelectorAll('#menu .submenu button')]"
                                     ".map(b => b.textContent), panels: [...document.querySelectorAll('.panel')]"
                                     ".filter(p => p.getBoundingClientRect().height > 0).map(p => p.id)})")
            check(layout == {"nested": ["删除"], "panels": ["menu"]}, f"the menu panel: {layout}")
            item = await viewer.js("domViewer.menu.items.find(i => i.label === '重命名').id")
            await viewer.js(f"domViewer.chooseMenu({json.dumps(item)})")
        else:
            await viewer.js("domViewer.chooseMenu(null)")
        await shown_in_fixture(desk, "menu-result", lambda t: t == shown, 20, f"the menu result {shown}")
        await viewer.until("!domViewer.menu", 10, what="the menu to close")

    # an alert is answered from the viewer
    await viewer.js("domViewer.clickOn('#alert')")
    dialog = await viewer.until("domViewer.dialog", 20, what="the alert")
    check(dialog["kind"] == "alert" and dialog["message"] == "来自演示应用的提示", f"dialog: {dialog}")
    await viewer.js("domViewer.respondDialog(true)")
    await wait_for(lambda: (desk.fixture_eval("document.getElementById('alert-result').textContent") or "")
                   .startswith("closed"), 20, 0.2, "the alert to close")

    # the external link opens a tab in the controlled browser; last, as the capture follows the
    # new tab. A tab entry's site is always empty: the tab is known by its title (the link's
    # host while it loads and on the error page a desk without names shows).
    # On a loaded machine the controlled browser's cold start can outlast the bridge's 30 s wait
    # for its DevTools port: the refusal asks the user to try again, and the next click finds it
    # running. A cold start past the link hook's own 30 s lets the application hear "CV browser
    # unavailable" while the tab still opens: the tab is what the user sees.
    link_tab = ("domViewer.tabs && domViewer.tabs.tabs.some(t => t.kind === 'browser' && "
                "t.title.includes('docs.corvane.example'))")
    refusals = f"domViewer.errors.filter(e => e === {json.dumps(NO_BROWSER)}).length"
    for attempt in range(2):
        refused = await viewer.js(refusals)
        desk.fixture_eval("document.getElementById('external-result').textContent = ''")
        await viewer.js("domViewer.clickOn('#external')")
        await shown_in_fixture(desk, "external-result", lambda t: t == "opened" or t.startswith("failed"), 90,
                               "the external link to open")
        result = desk.fixture_eval("document.getElementById('external-result').textContent")
        if result == "opened":
            break
        print(f"external link {attempt + 1}: {result}", file=sys.stderr, flush=True)
        await viewer.until(f"({link_tab}) || {refusals} > {refused}", 90, what="the link's tab or its refusal")
        if await viewer.js(link_tab):
            check(result == "failed: CV browser unavailable", f"the external link: {result!r}")
            break
        # refused: the page stays attached; the next click finds the browser running
        await viewer.until("domViewer.nodeId('#external') !== -1", 30, what="the application's page")
    try:
        # outer limit: attaching a tab while its page still loads can fail, and the next window
        # update attaches again
        await viewer.until(link_tab, 90, what="the browser tab of the link")
    except TimeoutError as e:
        seen = await viewer.js("JSON.stringify({tabs: domViewer.tabs, errors: domViewer.errors, "
                               "received: domViewer.received.slice(-12)})")
        raise TimeoutError(f"{e}; the viewer saw {seen[:3000]}") from None


@case
async def stream_mode(desk):
    ws = await pair(desk)
    app = await catalogue_entry(ws)

    # a double click on "画面模式" opens one player tab: a second open of the application would
    # take the screen from the first, whose tab would then wait in vain
    button = ("[...document.querySelectorAll('#apps tr')].find(r => r.cells[1].textContent === 'ChatGPT')"
              ".cells[2].lastChild")
    at = await ws.js(f"(() => {{ const r = ({button}).getBoundingClientRect(); "
                     f"return [r.x + r.width / 2, r.y + r.height / 2]; }})()")

    def tabs():
        listed = json.loads(urllib.request.urlopen(f"http://127.0.0.1:{desk.chromium_port}/json/list", timeout=30).read())
        return {t["id"]: t for t in listed if t.get("type") == "page"}
    before = tabs()
    for count in (1, 2):
        for kind in ("mousePressed", "mouseReleased"):
            await ws.dt.call("Input.dispatchMouseEvent", type=kind, x=at[0], y=at[1], button="left", clickCount=count)
    await ws.until("workspace.statusText().includes('已在新标签页打开') || workspace.statusText().includes('未能')", 150,
                   what="the double-clicked stream mode")

    def new_tabs():
        return [t for i, t in tabs().items() if i not in before]
    # the tab was pointed at the player just now: its address follows once the page commits
    with contextlib.suppress(TimeoutError):
        await wait_for(lambda: all(t["url"].startswith(desk.stream_origin) for t in new_tabs()), 20, 0.25,
                       "the player's address in its tab")
    opened_tabs = new_tabs()
    check(len(opened_tabs) == 1 and opened_tabs[0]["url"].startswith(desk.stream_origin),
          f"tabs after a double click: {[t['url'][:80] for t in opened_tabs]}; {await ws.js('workspace.statusText()')}")
    urllib.request.urlopen(f"http://127.0.0.1:{desk.chromium_port}/json/close/{opened_tabs[0]['id']}", timeout=30)
    opened = await ws.js(f"workspace.openStream({json.dumps(app['id'])})")
    link = opened.get("link")
    check(link, f"no window-stream link: {opened}")
    from urllib.parse import parse_qs, urlsplit
    parts = urlsplit(link)
    check(f"{parts.scheme}://{parts.netloc}" == desk.stream_origin and parts.path == "/", f"link: {link}")
    query = parse_qs(parts.fragment.split("?", 1)[1])
    check(query.get("mode") == ["app"], f"link parameters: {query}")
    check(opened["ready"]["message"]["mode"] == "stream" if "message" in (opened["ready"] or {})
          else opened["ready"]["mode"] == "stream", f"ready: {opened['ready']}")
    player = await desk.tab(link, "typeof window.viewer === 'object'")
    size = desk.fixture_eval("[window.innerWidth, window.innerHeight]")
    deadline = time.monotonic() + 60
    stats = {}
    while time.monotonic() < deadline:
        stats = await player.js("viewer.stats()")
        if (stats.get("inbound") or {}).get("framesDecoded", 0) >= 60:
            break
        await asyncio.sleep(0.25)
    inbound = stats.get("inbound") or {}
    check(inbound.get("framesDecoded", 0) >= 60, f"frames: {stats}")
    check(inbound.get("frameWidth", 0) >= size[0] * 0.9, f"frame size {inbound} for a window of {size}")
    check(query.get("window"), f"no pinned window in the link: {query}")

    # A click on the video at the counter button raises the application's counter. The pinned
    # window is the X window "window:<number>:0"; the page's viewport sits at its bottom.
    number = query["window"][0].split(":")[1]
    shell = desk.desk.x("xdotool", "getwindowgeometry", "--shell", number).decode()
    window = {k: int(v) for k, v in (line.split("=", 1) for line in shell.split()) if k in ("WIDTH", "HEIGHT")}
    at = desk.fixture_eval("(() => { const r = document.getElementById('counter').getBoundingClientRect();"
                           " return [r.x + r.width / 2, r.y + r.height / 2, innerWidth, innerHeight]; })()")
    x = (window["WIDTH"] - at[2]) / 2 + at[0]
    y = window["HEIGHT"] - at[3] + at[1]
    await player.js(f"viewer.sendPacket('voQuenbyBehavior', {{type: 'leftClick', "
                    f"x: {round(x * 1000 / window['WIDTH'])}, y: {round(y * 1000 / window['HEIGHT'])}}})")
    await wait_for(lambda: desk.fixture_eval("fixture.counter") >= 1, 30, 0.2, "the clicked counter")

    # typing as a user does: a real press on the picture of the text field, a key and an input
    # method's text into the player's tab, which types them into the window
    at = desk.fixture_eval("(() => { const r = document.getElementById('text').getBoundingClientRect();"
                           " return [r.x + r.width / 2, r.y + r.height / 2]; })()")
    fx = ((window["WIDTH"] - size[0]) / 2 + at[0]) / window["WIDTH"]
    fy = (window["HEIGHT"] - size[1] + at[1]) / window["HEIGHT"]
    point = await player.js(f"""(() => {{
        const v = document.getElementById('video'), r = v.getBoundingClientRect();
        const s = Math.min(r.width / v.videoWidth, r.height / v.videoHeight);
        const w = v.videoWidth * s, h = v.videoHeight * s;
        return [r.left + (r.width - w) / 2 + {fx} * w, r.top + (r.height - h) / 2 + {fy} * h];
    }})()""")
    for kind in ("mousePressed", "mouseReleased"):
        await player.dt.call("Input.dispatchMouseEvent", type=kind, x=point[0], y=point[1], button="left",
                             clickCount=1)
    await wait_for(lambda: desk.fixture_eval("document.activeElement && document.activeElement.id") == "text", 30,
                   0.2, "the application's focus on the pressed field")
    await player.dt.call("Input.dispatchKeyEvent", type="keyDown", key="a", code="KeyA", windowsVirtualKeyCode=65,
                         text="a")
    await player.dt.call("Input.dispatchKeyEvent", type="keyUp", key="a", code="KeyA", windowsVirtualKeyCode=65)
    await player.dt.call("Input.insertText", text="世界")
    await shown_value(desk, "text", "a世界", "the keys typed into the player")

    # a copy in the window comes back to the player, which puts it on this computer's clipboard
    async def chord(key, code, vk):
        await player.dt.call("Input.dispatchKeyEvent", type="rawKeyDown", key="Control", code="ControlLeft",
                             windowsVirtualKeyCode=17, modifiers=2)
        await press(player, key, code, vk, modifiers=2)
        await player.dt.call("Input.dispatchKeyEvent", type="keyUp", key="Control", code="ControlLeft",
                             windowsVirtualKeyCode=17)
    await chord("a", "KeyA", 65)
    # The host reads the clipboard 60 ms after the shortcut: an application starved of CPU may not
    # have copied by then, and the player gets the clipboard as it was. A user presses again; no
    # answer at all is a fault.
    for attempt in range(3):
        await player.js("viewer.state.copied = undefined")
        await chord("c", "KeyC", 67)
        await player.until("viewer.state.copied !== undefined", 20, what="the window's copy in the player")
        copied = await player.js("viewer.state.copied")
        if copied == "a世界":
            break
        check(attempt < 2, f"the player got {copied!r} as the window's copy")
    check(os.path.getsize(desk.host_log) > 0, "nothing in the host agent's log")
    # The demo's service hands out its ICE servers: nothing looks up a public STUN name offline.
    with open(desk.host_log, encoding="utf-8", errors="replace") as f:
        unresolved = [line for line in f if "did not resolve" in line]
    check(not unresolved, f"the host agent looked up an ICE server: {unresolved[:2]}")


@case
async def mode_switch(desk):
    """"画面模式", then "DOM 模式" while the stream opening still runs: the bridge gives the
    application to the newer opening and never answers the older, so the workspace ends the stream
    opening's tab and count itself, and a later "画面模式" opens the player afresh."""
    ws = await pair(desk)
    await catalogue_entry(ws)
    row = "[...document.querySelectorAll('#apps tr')].find(r => r.cells[1].textContent === 'ChatGPT').cells[2]"

    async def click(button):
        at = await ws.js(f"(() => {{ const r = {row}.{button}.getBoundingClientRect(); "
                         f"return [r.x + r.width / 2, r.y + r.height / 2]; }})()")
        for kind in ("mousePressed", "mouseReleased"):
            await ws.dt.call("Input.dispatchMouseEvent", type=kind, x=at[0], y=at[1], button="left", clickCount=1)

    def pages():
        listed = json.loads(urllib.request.urlopen(f"http://127.0.0.1:{desk.chromium_port}/json/list", timeout=30).read())
        return [t for t in listed if t.get("type") == "page"]
    stream_button, dom_button = "lastChild", "firstChild"
    before = {t["id"] for t in pages()}

    def waiting_tabs():
        return [t for t in pages() if t["id"] not in before and t["url"] in ("", "about:blank")]
    await click(stream_button)
    await ws.until("workspace.statusText().startsWith('正在打开')", 20, what="the stream opening's count")
    await wait_for(waiting_tabs, 10, 0.2, "the stream opening's tab")
    await click(dom_button)
    dom_prefix = desk.origin + "/dom-viewer/"
    for attempt in range(2):
        viewer = await desk.opened_tab(dom_prefix, 30, "typeof window.domViewer === 'object'")
        try:
            await viewer.until(f"domViewer.textOf('#heading') === 'Corvane 演示应用' || domViewer.received.some("
                               f"m => m.state === 'offline' && m.message === {json.dumps(SLOW_LAUNCH)})", 150,
                               what="the replayed page after the switch")
        except TimeoutError as e:
            # what the viewer was told instead names the fault when this ever times out again
            got = await viewer.js("JSON.stringify(domViewer.received.filter(m => m.type !== 'event').slice(-8))")
            raise TimeoutError(f"{e}; the viewer got {got}; the workspace reads "
                               f"{await ws.js('workspace.statusText()')!r}") from None
        if await viewer.js("domViewer.textOf('#heading') === 'Corvane 演示应用'"):
            break
        # a cold start slower than the bridge's 30 s on a loaded machine: opened again, as asked
        check(attempt == 0, SLOW_LAUNCH)
        await viewer.close()
        for t in pages():
            if t["url"].startswith(dom_prefix):
                urllib.request.urlopen(f"http://127.0.0.1:{desk.chromium_port}/json/close/{t['id']}", timeout=30)
        await click(dom_button)
    # the stream opening ended with the click: no waiting tab, no count going on
    status = await ws.js("workspace.statusText()")
    check("DOM 模式" in status, f"the workspace reads {status!r} after the switch")
    check(not waiting_tabs(), f"the stream opening's tab stayed: {waiting_tabs()}")
    await viewer.close()

    # and the stream mode opens afresh
    await click(stream_button)
    try:
        player = await desk.opened_tab(desk.stream_origin + "/", 150, "typeof window.viewer === 'object'")
    except TimeoutError as e:
        raise TimeoutError(f"{e}; the workspace reads {await ws.js('workspace.statusText()')!r}") from None
    await player.until("viewer.stats().then(s => (s.inbound || {}).framesDecoded > 10)", 60,
                       what="the player's video")


@case
async def end(desk):
    ws = await pair(desk)
    viewer = await dom_viewer(desk, ws, retry_slow_launch=True)
    await viewer.until("domViewer.textOf('#heading')", 30, what="the replayed page")
    check(desk.fixture_eval("typeof globalThis.__cvNativeFiles") == "object", "no hooks while attached")
    fixture_pid = json.load(open(desk.fixture_state))["pid"]

    # Detaching ends the capture: the application keeps running, its hooks go, its own dialog is back.
    await viewer.js("domViewer.detach()")
    await wait_for(lambda: desk.fixture_eval("typeof globalThis.__cvNativeFiles") == "undefined", 30, 0.3,
                   "the hooks to go")
    desk.fixture_eval("document.getElementById('open-file').click(); true")
    await wait_for(lambda: desk.fixture_eval("document.getElementById('main-file').textContent") == "own dialog",
                   20, 0.2, "the application's own dialog")
    check(os.path.exists(f"/proc/{fixture_pid}"), "the application ended with the capture")

    # The panel's stop, then its quit: "stopped" logged, no CorvaneHost left, exit status 0.
    hosts = host_pids(desk)
    check(hosts, "no CorvaneHost beside Corvane")
    panel = await show_panel(desk)
    stopped = len([s for s in statuses(desk) if s.get("service") == "stopped"])
    panel.click(panel.width - 75, 43)  # the settings button, left of the hide button
    await asyncio.sleep(1.0)
    panel.click(panel.width // 2, 358)  # "停止 Corvane" under the settings
    await wait_for(lambda: len([s for s in statuses(desk) if s.get("service") == "stopped"]) > stopped, 60, 0.2,
                   "the bridge to stop")
    await wait_for(lambda: not [p for p in hosts if os.path.exists(f"/proc/{p}")], 30, 0.2,
                   "the CorvaneHost to end with the bridge")
    check(desk.corvane.alive(), "Corvane ended on stop")
    code = None
    for _ in range(5):  # the quit button, clicked again if the first click came too early
        panel.click(panel.width - 40, panel.height - 24)
        with contextlib.suppress(subprocess.TimeoutExpired):
            code = desk.corvane.proc.wait(5)
            break
    if code is None:
        code = desk.corvane.proc.wait(60)
    check(code == 0, f"Corvane exited with {code}")
    check(statuses(desk)[-1].get("service") == "stopped", f"last status: {statuses(desk)[-1:]}")
    check(os.path.exists(f"/proc/{fixture_pid}"), "the application ended with the bridge")


def host_pids(desk):
    """The CorvaneHost processes of this desk (its own PID namespace)."""
    out = subprocess.run(["pgrep", "-x", "CorvaneHost"], capture_output=True, text=True).stdout
    return [int(p) for p in out.split()]


class Panel:
    def __init__(self, desk, window):
        self.desk = desk
        self.window = window
        shell = desk.desk.x("xdotool", "getwindowgeometry", "--shell", window).decode()
        g = {k: int(v) for k, v in (line.split("=", 1) for line in shell.split())
             if k in ("X", "Y", "WIDTH", "HEIGHT")}
        self.x, self.y, self.width, self.height = g["X"], g["Y"], g["WIDTH"], g["HEIGHT"]

    def click(self, x, y):
        # "mousemove --sync" waits for the pointer to leave where it was: a click again on the same
        # spot would wait out xdotool's 15 s, so it syncs only when the pointer moves.
        at = (str(self.x + x), str(self.y + y))
        here = dict(line.split("=", 1) for line in
                    self.desk.desk.x("xdotool", "getmouselocation", "--shell").decode().split() if "=" in line)
        sync = ["--sync"] if (here.get("X"), here.get("Y")) != at else []
        self.desk.desk.x("xdotool", "mousemove", *sync, *at, "click", "1")


async def show_panel(desk):
    """Shows Corvane's panel as a user does without a tray: by starting the program again."""
    again = subprocess.run([os.path.join(desk.build, "desktop", "Corvane"), "--data-dir",
                            os.path.join(desk.work, "data"), "--server", desk.origin],
                           env=desk.corvane_env(), capture_output=True, timeout=60)
    check(again.returncode == 0, f"the second start ended with {again.returncode}: {again.stdout[-2000:]}")

    def visible():
        out = desk.desk.x("xdotool", "search", "--onlyvisible", "--pid", str(desk.corvane.proc.pid),
                          "--name", "^Corvane$").split()
        return out[0].decode() if out else None
    window = await wait_for(visible, 30, 0.2, "Corvane's panel")
    return Panel(desk, window)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("case", choices=sorted(CASES))
    args = parser.parse_args()
    if not world.enter_private_network():
        print("skipped: a network namespace needs root")
        return 77
    started = time.monotonic()
    async with BridgeDesk(args.build) as desk:
        await CASES[args.case](desk)
    print(f"{args.case}: passed in {time.monotonic() - started:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
