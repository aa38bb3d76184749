#!/usr/bin/python3
"""CorvaneHost under session starts nobody answers: a burst of starts whose viewers never answer,
then a real viewer right after them.

    /usr/bin/python3 bench/abandoned_starts.py [--build build] [--starts 20] [--codec vp9]
                                               [--after 60] [--out results.json]

Needs root (the desk runs in a network namespace of its own). With `--starts 0` it measures the
real viewer alone, the baseline for its first frame.

Prints: the real viewer's first frame (from the page's navigation to its first decoded frame, the
browser already running), the host's peak RSS and thread count from the burst to that frame, and
its RSS and threads `--after` seconds later (past the 30 s answer limit), with the load average.
"""
import argparse
import asyncio
import json
import os
import sys
import threading
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "peers", "desk"))
sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
import world  # noqa: E402
from chromium_devtools import open_page  # noqa: E402
from world import Desk  # noqa: E402


def rss_and_threads(pid):
    rss = threads = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) // 1024
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return rss, threads


class Sampler:
    """The host's peak RSS (MB) and thread count, sampled every 50 ms."""

    def __init__(self, pid):
        self.pid, self.peak_rss, self.peak_threads = pid, 0, 0
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            try:
                rss, threads = rss_and_threads(self.pid)
            except OSError:
                return
            self.peak_rss, self.peak_threads = max(self.peak_rss, rss), max(self.peak_threads, threads)
            time.sleep(0.05)

    def stop(self):
        self.running = False
        self.thread.join()


def start_unanswered(desk):
    """A session start whose viewer never answers (it asks the service, as the page does, then
    goes)."""
    req = urllib.request.Request(desk.base + "/viewer/start",
                                 data=json.dumps({"device": desk.device, "password": desk.password}).encode(),
                                 method="POST", headers={"Content-Type": "application/json"})
    urllib.request.urlopen(req, timeout=30).read()


async def run(args):
    extra = f'[capture]\ninitial_target = "primary_screen"\npreferred_codec = "{args.codec}"\n'
    desk = Desk(args.build, config_extra=extra, window={})
    await desk.__aenter__()
    try:
        pid = desk.host.proc.pid
        idle = rss_and_threads(pid)
        async with open_page("corvane-bench-viewer-") as dt:
            await dt.call("Page.enable")
            sampler = Sampler(pid)
            for _ in range(args.starts):
                start_unanswered(desk)
            t0 = time.monotonic()
            await dt.call("Page.navigate", url=desk.viewer_url(codec=args.codec.upper()))
            first = None
            while time.monotonic() - t0 < 120:
                try:
                    stats = await dt.evaluate("typeof viewer === 'object' ? viewer.stats() : null")
                except RuntimeError:
                    stats = None
                if stats and (stats.get("inbound") or {}).get("framesDecoded", 0) >= 1:
                    first = time.monotonic() - t0
                    break
                await asyncio.sleep(0.05)
            sampler.stop()
            load_then = os.getloadavg()[0]
            # The viewer goes too; what stays after the answer limit is what the host keeps.
            await dt.evaluate("viewer.end('closed')")
        await asyncio.sleep(args.after)
        later = rss_and_threads(pid)
        return {"starts": args.starts, "codec": args.codec,
                "first_frame_s": None if first is None else round(first, 2),
                "idle_rss_mb": idle[0], "idle_threads": idle[1],
                "peak_rss_mb": sampler.peak_rss, "peak_threads": sampler.peak_threads,
                "load_at_first_frame": round(load_then, 2),
                f"rss_mb_{args.after}s_later": later[0], f"threads_{args.after}s_later": later[1],
                "load_later": round(os.getloadavg()[0], 2)}
    finally:
        desk.close()


async def amain():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--starts", type=int, default=20)
    parser.add_argument("--codec", default="vp9", choices=["h264", "vp9"])
    parser.add_argument("--after", type=int, default=60)
    parser.add_argument("--out")
    args = parser.parse_args()
    if not world.enter_private_network():
        print("cannot make a network namespace (needs root)")
        return 77
    result = await run(args)
    print(json.dumps(result))
    if args.out:
        with open(args.out, "w") as f:
            json.dump(result, f, indent=2)
    return 0 if result["first_frame_s"] is not None else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(amain()))
