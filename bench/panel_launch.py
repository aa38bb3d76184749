#!/usr/bin/python3
"""`Corvane` launch to its panel shown, on an Xvfb display of its own with a private session bus,
HOME and XDG folders (the service address points nowhere: the panel shows at launch whatever the
service does):

    /usr/bin/python3 bench/panel_launch.py --build build [--runs 5]

Times each run from the program's start to its panel window being mapped (xdotool sees a visible
window of class "Corvane"), then ends the program; prints the runs and the median against the
target (1.0 s on a quiet machine). `--no-at-bridge` sets NO_AT_BRIDGE=1 (no accessibility bus),
as the desk tests run it.
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

TARGET_MS = 1000


def free_display():
    for n in range(140, 400):
        if not os.path.exists(f"/tmp/.X11-unix/X{n}") and not os.path.exists(f"/tmp/.X{n}-lock"):
            return n
    raise RuntimeError("no free display number")


def wait_visible(env, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "Corvane"], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        if found.returncode == 0 and found.stdout.strip():
            return True
        time.sleep(0.01)
    return False


def one_run(program, env, work):
    data = os.path.join(work, "data")
    shutil.rmtree(data, ignore_errors=True)
    started = time.monotonic()
    proc = subprocess.Popen([program, "--data-dir", data, "--server", "https://127.0.0.1:9"], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        shown = wait_visible(env, 60)
        took = (time.monotonic() - started) * 1000
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(20)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    return took if shown else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--no-at-bridge", action="store_true")
    args = parser.parse_args()
    program = os.path.abspath(os.path.join(args.build, "desktop", "Corvane"))
    work = tempfile.mkdtemp(prefix="corvane-panel-launch-")
    display = free_display()
    xvfb = subprocess.Popen(["Xvfb", f":{display}", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    bus = None
    try:
        home = os.path.join(work, "home")
        runtime = os.path.join(work, "run")
        for d in (home, runtime):
            os.makedirs(d, mode=0o700, exist_ok=True)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("CORVANE_", "XDG_", "DBUS_"))}
        env.update(DISPLAY=f":{display}", HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_DATA_HOME=os.path.join(home, ".local", "share"),
                   XDG_CACHE_HOME=os.path.join(home, ".cache"), XDG_RUNTIME_DIR=runtime, USER="bench")
        if args.no_at_bridge:
            env["NO_AT_BRIDGE"] = "1"
        bus = subprocess.Popen(["dbus-daemon", "--session", "--print-address=1", "--nofork", "--nopidfile"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        deadline = time.monotonic() + 10
        while not os.path.exists(f"/tmp/.X11-unix/X{display}") and time.monotonic() < deadline:
            time.sleep(0.05)
        runs = [one_run(program, env, work) for _ in range(args.runs)]
    finally:
        if bus is not None:
            bus.kill()
            bus.wait()
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)
    times = [round(t, 1) for t in runs if t is not None]
    out = {"runs_ms": times, "failed": len(runs) - len(times)}
    if times:
        out["median_ms"] = round(statistics.median(times), 1)
    print(json.dumps(out), flush=True)
    if times:
        verdict = "ok" if out["median_ms"] <= TARGET_MS else "ABOVE"
        print(f"{'Corvane launch to panel shown':28} {out['median_ms']:>9.1f} ms   target <= {TARGET_MS} ms   {verdict}")
    return 0 if times else 1


if __name__ == "__main__":
    sys.exit(main())
