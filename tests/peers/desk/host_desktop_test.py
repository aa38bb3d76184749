#!/usr/bin/python3
"""CorvaneHost end to end: the whole program on an Xvfb desktop, against the stand-in service,
with headless Chromium on the viewer page as the controller.

    host_desktop_test.py --build <build dir> <case>

Each case builds its own desk in a network namespace of its own; exit 0 passes, 1 fails, 77 skips
(no namespace without root).
"""
import argparse
import asyncio
import base64
import json
import os
import subprocess
import sys
import time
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


async def started_desk(build, **kw):
    kw.setdefault("config_extra", '[capture]\ninitial_target = "primary_screen"\n')
    kw.setdefault("window", {})
    desk = Desk(build, **kw)
    await desk.__aenter__()
    return desk


async def list_windows(viewer, request_id="w"):
    await viewer.send("remoteWindowsRequest", {}, request_id)
    found, done = [], False
    deadline = time.monotonic() + 20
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


def capture_threads(pid):
    names = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return [n for n in names if n.startswith("vo_quenby-captu")]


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
                  f"decoder {later.get('decoderImplementation')}")
            check(rate >= 10, f"only {rate:.1f} frames/s")
    finally:
        desk.close()


@case
async def video_h264(build):
    await video_case(build, "H264")


@case
async def video_vp9(build):
    await video_case(build, "VP9", preferred="vp9")


@case
async def video_av1(build):
    await video_case(build, "AV1", host_env={"CORVANE_VIDEOTOOLBOX": "present"}, preferred="av1")


async def amain():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("case", choices=sorted(CASES))
    args = parser.parse_args()
    if not world.enter_private_network():
        print("cannot make a network namespace (needs root)")
        return 77
    started = time.monotonic()
    await CASES[args.case](args.build)
    print(f"{args.case}: passed in {time.monotonic() - started:.1f} s")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(asyncio.run(amain()))
    except (AssertionError, TimeoutError, RuntimeError) as e:
        print(f"FAILED: {e}")
        sys.exit(1)
