#!/usr/bin/python3
"""Runs CorvaneHost against the local stand-in service and prints the viewer link.

Without a display (no DISPLAY) it makes an Xvfb desktop with a busy test window to show. Open the
printed link in a browser: the viewer page starts a session and shows the stream; the mouse and
keyboard over the video drive the desktop. Ends with Ctrl-C.

--self-check instead runs everything in a private network namespace with headless Chromium as the
viewer, prints what it decoded and exits (0 when video arrived).
"""
import argparse
import asyncio
import os
import socket
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# The desk's modules are imported once the options are read: help and a mistyped option need none
# of them, and a machine not yet set up lacks some (websockets).


def lan_address():
    # The address this machine would use to reach the outside; no packet is sent.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.connect(("192.0.2.1", 9))
            return s.getsockname()[0]
        except OSError:
            return "127.0.0.1"


def listen_address(text):
    # Told now, not as the stand-in service's failure once the desktop is up.
    try:
        family = socket.AF_INET6 if ":" in text else socket.AF_INET
        with socket.socket(family, socket.SOCK_STREAM) as s:
            s.bind((text, 0))
    except (OSError, ValueError) as e:
        raise argparse.ArgumentTypeError(f"cannot listen on {text!r}: {getattr(e, 'strerror', None) or e}")
    return text


async def main():
    # Run as `scripts/demo --host-only`, which is how the README names it.
    parser = argparse.ArgumentParser(prog="scripts/demo --host-only", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "..", "..", "build"))
    parser.add_argument("--listen", default="127.0.0.1", type=listen_address,
                        help="address of the stand-in service (0.0.0.0 to open the link from another machine)")
    parser.add_argument("--codec", choices=("h264", "vp9", "av1"), default="h264")
    parser.add_argument("--self-check", action="store_true")
    args = parser.parse_args()
    if os.environ.get("CORVANE_DEMO_CHECK_OPTIONS"):
        return 0
    for program in ("quenby-host/CorvaneHost", "quenby-platform/quenby_platform_test_window"):
        if not os.access(os.path.join(args.build, program), os.X_OK):
            parser.error(f"no {program} in the build tree {args.build} (scripts/build makes it)")
    import world
    from world import SKIPPED, Desk, open_viewer

    host_env = {"CORVANE_VIDEOTOOLBOX": "present"} if args.codec == "av1" else {}
    config = f'[capture]\ninitial_target = "primary_screen"\npreferred_codec = "{args.codec}"\n'
    display = os.environ.get("DISPLAY") or None
    if args.self_check:
        if not world.enter_private_network():
            print("--self-check needs root (it makes a network namespace): skipped", file=sys.stderr)
            return SKIPPED
        display = None
    own_display = display is None
    if args.self_check:
        world.prestart_viewer()  # its cold start overlaps the desk's
    desk = Desk(args.build, host_env=host_env, config_extra=config, display=display,
                listen="127.0.0.1" if args.listen in ("127.0.0.1", "0.0.0.0") else args.listen, bind=args.listen,
                window={"x": 80, "y": 60, "w": 960, "h": 600, "animate": 30} if own_display else None)
    print("starting" + (" an Xvfb desktop," if own_display else f" on display {display},") +
          " the stand-in service and CorvaneHost …", flush=True)
    async with desk:
        print(f"desktop: {desk.display}  logs: {desk.work}")
        if args.self_check:
            async with open_viewer(desk.viewer_url(codec=args.codec.upper())) as viewer:
                def shown(stats):
                    inbound = stats["inbound"]
                    print(f"viewer decoded {inbound['framesDecoded']} frames of {stats['codec']} at "
                          f"{inbound['frameWidth']}x{inbound['frameHeight']}; watching past the host's "
                          f"30 s activity lease …", flush=True)
                try:
                    _, last = await world.frames_past_lease(viewer.stats, report=shown)
                except (AssertionError, TimeoutError) as e:
                    print(f"self-check failed: {e}", file=sys.stderr)
                    desk.close(failing=True)  # keeps the logs
                    return 1
                print(f"still playing {world.LEASE_WATCH:.0f} s after the first frame "
                      f"({last['inbound']['framesDecoded']} frames)")
            return 0
        link = desk.viewer_url()
        if args.listen == "0.0.0.0":
            link = link.replace("127.0.0.1", lan_address(), 1)
        print(f"\nOpen the viewer:\n\n  {link}\n\nCtrl-C ends the demo.", flush=True)
        return await world.until_interrupted(desk.host, "CorvaneHost")


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
