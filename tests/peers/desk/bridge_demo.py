#!/usr/bin/python3
"""The bridge end to end on this machine: Corvane paired with the stand-in service, the fixture
application ready to be shown in DOM mode or in stream mode from the stand-in's web workspace.

It makes an Xvfb desktop unless DISPLAY is set, starts the service stand-in (with its workspace)
and the stream stand-in on HTTPS with a demo certificate authority made now, installs the fixture
application in the Applications folder of a private HOME, starts Corvane against the service (that
HOME, private XDG folders, the stream-service origin, SSL_CERT_FILE naming the demo authority),
pairs it with the code it prints and prints the workspace link. The browser asks once per
stand-in origin (the workspace's and the stream stand-in's) whether to trust the demo certificate.
Ends with Ctrl-C.

--self-check runs the chain once with headless Chromium in a private network namespace (needs
root; without it, exit status 77): DOM mode opened, one click round trip, one folder picked, one
stream opened from the workspace's button and watched past the host's 30 s activity lease; exits 0
when all of it worked. --host-only runs the host agent's own demo instead (demo.py).
"""
import argparse
import asyncio
import json
import os
import ssl
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
# The desk's modules are imported once the options are read: help and a mistyped option need none
# of them, and a machine not yet set up lacks some (websockets).


def pair_by_api(desk):
    context = ssl.create_default_context(cafile=desk.tls["ca"])
    req = urllib.request.Request(desk.origin + "/workspace/api/pair", data=json.dumps({"code": desk.code}).encode(),
                                 headers={"content-type": "application/json", "x-workspace": "1"}, method="POST")
    return json.loads(urllib.request.urlopen(req, timeout=30, context=context).read())


async def self_check(desk):
    import world
    from bridge_world import catalogue_entry, dom_viewer, pair
    from world import wait_for
    step = time.monotonic()

    def done(what):
        nonlocal step
        print(f"  {what} ({time.monotonic() - step:.1f} s)", flush=True)
        step = time.monotonic()

    ws = await pair(desk)
    done("paired with the code " + desk.code)
    viewer = await dom_viewer(desk, ws, retry_slow_launch=True)
    await viewer.until("domViewer.textOf('#heading') === 'Corvane 演示应用'", 30, what="the replayed heading")
    done("DOM mode: the fixture's page replayed")
    await viewer.js("domViewer.clickOn('#counter')")
    await viewer.until("domViewer.textOf('#counter') === '计数 1'", 20, what="the replayed counter")
    done("one click: the application's counter rose and the replay followed")
    folder = os.path.join(desk.work, "home", "Demo folder")
    os.makedirs(folder, exist_ok=True)
    await viewer.js("domViewer.clickOn('#pick-folder')")
    await viewer.until("domViewer.directory", 20, what="the folder picker")
    await viewer.js(f"domViewer.directoryAction({{kind: 'select', paths: [{json.dumps(folder)}]}})")
    await wait_for(lambda: desk.fixture_eval("document.getElementById('folder').textContent") == folder, 20, 0.2,
                   "the picked folder in the application")
    done("one folder picked through the viewer")
    await viewer.js("domViewer.detach()")
    await viewer.close()
    await catalogue_entry(ws)
    # as a user does: the button, clicked; the workspace opens the player's tab
    await ws.click("[...document.querySelectorAll('#apps tr')].find(r => r.cells[1].textContent === 'ChatGPT')"
                   ".cells[2].lastChild")  # "画面模式"
    try:
        player = await desk.opened_tab(desk.stream_origin + "/", 150, "typeof window.viewer === 'object'")
    except TimeoutError as e:
        raise TimeoutError(f"{e}; the workspace reads {await ws.js('workspace.statusText()')!r}") from None
    done("stream mode: the player opened in a tab of its own")

    def shown(stats):
        inbound = stats["inbound"]
        done(f"stream mode: {inbound['framesDecoded']} frames of {stats.get('codec')} at "
             f"{inbound.get('frameWidth')}x{inbound.get('frameHeight')}; watching past the host's 30 s "
             f"activity lease …")
    _, last = await world.frames_past_lease(lambda: player.js("viewer.stats()"), report=shown)
    done(f"stream mode: still playing {world.LEASE_WATCH:.0f} s after the first frame "
         f"({last['inbound']['framesDecoded']} frames)")
    return 0


def host_only():
    """`--host-only [options]`: the host agent's demo with the other options (demo.py --help)."""
    rest = [a for a in sys.argv[1:] if a != "--host-only"]
    argv = ["/usr/bin/python3", os.path.join(HERE, "demo.py"), *rest]
    os.execv(argv[0], argv)


async def main():
    if "--host-only" in sys.argv[1:]:
        host_only()
    parser = argparse.ArgumentParser(prog="scripts/demo", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(HERE, "..", "..", "..", "build"))
    parser.add_argument("--self-check", action="store_true")
    parser.add_argument("--host-only", action="store_true",
                        help="the host agent's demo instead (scripts/demo --host-only --help)")
    args = parser.parse_args()
    if os.environ.get("CORVANE_DEMO_CHECK_OPTIONS"):
        return 0
    if not os.access(os.path.join(args.build, "desktop", "Corvane"), os.X_OK):
        parser.error(f"no desktop/Corvane in the build tree {args.build} (scripts/build makes it)")
    import world
    from bridge_world import BridgeDesk
    from world import SKIPPED
    display = os.environ.get("DISPLAY") or None
    listen = "127.0.0.1"
    if args.self_check:
        if not world.enter_private_network():
            print("--self-check needs root (it makes a network namespace): skipped", file=sys.stderr)
            return SKIPPED
        display, listen = None, world.DESK_ADDRESS
    print("starting" + (" an Xvfb desktop," if display is None else f" on display {display},") +
          " the stand-in services, the fixture application and Corvane …", flush=True)
    async with BridgeDesk(args.build, display=display, listen=listen, headless_browser=args.self_check) as desk:
        print(f"desktop: {desk.display}  logs: {desk.work}")
        if args.self_check:
            try:
                return await self_check(desk)
            except (AssertionError, TimeoutError) as e:
                print(f"self-check failed: {e}", file=sys.stderr)
                desk.close(failing=True)  # keeps the logs
                return 1
        result = pair_by_api(desk)
        if not result.get("ok"):
            print("pairing failed: " + json.dumps(result, ensure_ascii=False), file=sys.stderr)
            return 1
        print(f"\nCorvane is paired (code {desk.code}). Open the workspace:\n\n  {desk.origin}/workspace\n\n"
              f"The browser asks whether to trust the demo certificate (its authority: {desk.tls['ca']}),\n"
              f"once per host: {desk.origin} and {desk.stream_origin} share one here. Ctrl-C ends the demo.",
              flush=True)
        return await world.until_interrupted(desk.corvane, "Corvane")


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
