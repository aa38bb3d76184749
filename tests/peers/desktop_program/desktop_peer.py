"""The real Corvane program on an Xvfb desktop with openbox and a private session bus.

Usage: desktop_peer.py <build folder> [--bench N | --idle SECONDS]
Every run has its own HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR (no login item of the developer
is touched) and its own data folders. Plays the cases and prints one JSON line:
{case: {"ok": bool, "detail": [...]}, "launch_ms": [...]}. With --bench N it only measures the
launch to a mapped panel N times and prints {"launch_ms": [...]}; with --idle S it prints the
program's CPU use over S seconds with the panel shown and then hidden.
"""
import asyncio
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "desk"))
import world  # noqa: E402
from tray_host import TrayHost  # noqa: E402

SERVER = "https://a.example"
LOCK_TEXT = "该目录的 Bridge 已在运行或无法取得独占锁"


def check(results, name, ok, detail=None):
    r = results.setdefault(name, {"ok": True, "detail": []})
    r["ok"] = r["ok"] and bool(ok)
    if not ok:
        r["detail"].append(detail)


class Session:
    """One user: private folders, a session bus, and the programs started in it."""

    def __init__(self, desk, root, name):
        self.desk = desk
        self.root = os.path.join(root, name)
        self.home = os.path.join(self.root, "home")
        self.runtime = os.path.join(self.root, "run")
        for d in (self.home, self.runtime):
            os.makedirs(d, mode=0o700, exist_ok=True)
        self.env = dict(os.environ, DISPLAY=desk.display, HOME=self.home,
                        XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
                        XDG_RUNTIME_DIR=self.runtime, NO_AT_BRIDGE="1")
        self.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--print-address=1", "--nofork",
                                     "--nopidfile"], stdout=subprocess.PIPE, env=self.env,
                                    stderr=subprocess.DEVNULL, text=True, start_new_session=True)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.stdout.readline().strip()
        self.procs = []

    def start(self, program, *args):
        log = open(os.path.join(self.root, f"corvane-{len(self.procs)}.log"), "w")
        p = subprocess.Popen([program, *args], env=self.env, stdout=log, stderr=log,
                             start_new_session=True)
        self.procs.append(p)
        return p

    def close(self):
        for p in self.procs + [self.bus]:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()


def x(desk, *argv):
    return subprocess.run(argv, capture_output=True, text=True,
                          env=dict(os.environ, DISPLAY=desk.display)).stdout


def visible_panels(desk, pid):
    out = x(desk, "xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name", "^Corvane$")
    return [w for w in out.split() if w]


def click_at(desk, px, py):
    """A left click at (px, py) of the screen. "mousemove --sync" waits for the pointer to leave
    where it was, so a click again on the same spot would wait out xdotool's 15 s: it syncs only
    when the pointer moves."""
    here = dict(line.split("=", 1) for line in x(desk, "xdotool", "getmouselocation", "--shell").split()
                if "=" in line)
    sync = ["--sync"] if (here.get("X"), here.get("Y")) != (str(px), str(py)) else []
    x(desk, "xdotool", "mousemove", *sync, str(px), str(py), "click", "1")


def active_panel(desk, pid, window):
    """True when `window` is a visible panel of `pid` and the active window."""
    return (window in visible_panels(desk, pid)
            and x(desk, "xdotool", "getactivewindow").strip() == window)


async def until(predicate, seconds, step=0.02):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        await asyncio.sleep(step)
    return predicate()


_START = time.monotonic()


def progress(case):
    # On the test's standard error: where a run that never finishes stood.
    print(f"{time.monotonic() - _START:7.1f} s  {case}", file=sys.stderr, flush=True)


def log_lines(path):
    try:
        return [json.loads(line) for line in open(path, encoding="utf-8")]
    except FileNotFoundError:
        return []


def geometry(desk, window):
    out = x(desk, "xdotool", "getwindowgeometry", "--shell", window)
    g = dict(line.split("=", 1) for line in out.split() if "=" in line)
    return {k: int(g[k]) for k in ("X", "Y", "WIDTH", "HEIGHT") if k in g}


async def launch(session, program, data, *extra):
    """Starts the program and waits for its mapped panel; (process, window, milliseconds)."""
    start = time.monotonic()
    p = session.start(program, "--data-dir", data, "--server", SERVER, *extra)
    found = await until(lambda: visible_panels(session.desk, p.pid), 30)
    ms = (time.monotonic() - start) * 1000
    return p, (found[0] if found else None), ms


async def wait_exit(p, seconds):
    end = time.monotonic() + seconds
    while p.poll() is None and time.monotonic() < end:
        await asyncio.sleep(0.05)
    return p.poll()


async def bench(build, count):
    desk = world.Desk(build)
    root = tempfile.mkdtemp(prefix="corvane-desktop-bench-")
    times = []
    try:
        await desk.start_display()
        program = os.path.join(build, "desktop", "Corvane")
        for i in range(count):
            s = Session(desk, root, f"b{i}")
            p, w, ms = await launch(s, program, os.path.join(root, f"data{i}"))
            if w:
                times.append(round(ms, 1))
            p.send_signal(signal.SIGTERM)
            await wait_exit(p, 30)
            s.close()
    finally:
        desk.close()
        shutil.rmtree(root, ignore_errors=True)
    print(json.dumps({"launch_ms": times}), flush=True)


def cpu_seconds(pid):
    """User and system CPU time of a process and its threads, in seconds."""
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


async def idle(build, seconds):
    """CPU used over `seconds` with the panel shown, then hidden (it polls only while shown)."""
    desk = world.Desk(build)
    root = tempfile.mkdtemp(prefix="corvane-desktop-idle-")
    out = {}
    try:
        await desk.start_display()
        s = Session(desk, root, "idle")
        p, w, _ = await launch(s, os.path.join(build, "desktop", "Corvane"), os.path.join(root, "d"))
        await asyncio.sleep(3)
        for state in ("shown", "hidden"):
            if state == "hidden":
                x(desk, "xdotool", "windowactivate", "--sync", w)
                x(desk, "xdotool", "key", "Escape")
                await until(lambda: not visible_panels(desk, p.pid), 5)
                await asyncio.sleep(1)
            before = cpu_seconds(p.pid)
            await asyncio.sleep(seconds)
            out[state + "_cpu_percent"] = round((cpu_seconds(p.pid) - before) / seconds * 100, 2)
        p.send_signal(signal.SIGTERM)
        await wait_exit(p, 30)
        s.close()
    finally:
        desk.close()
        shutil.rmtree(root, ignore_errors=True)
    print(json.dumps(out), flush=True)


async def run(build):
    from PIL import ImageGrab

    desk = world.Desk(build)
    root = tempfile.mkdtemp(prefix="corvane-desktop-peer-")
    results = {}
    sessions = []
    try:
        await desk.start_display()
        program = os.path.join(build, "desktop", "Corvane")
        user = Session(desk, root, "user")
        sessions.append(user)
        data = os.path.join(root, "data")
        log = os.path.join(data, "bridge.log")

        c = "panel_placed_and_styled"
        progress(c)
        p, w, ms = await launch(user, program, data)
        results["launch_ms"] = [round(ms, 1)]
        check(results, c, w, "no panel mapped")
        if not w:
            raise RuntimeError("no panel: " + open(os.path.join(user.root, "corvane-0.log")).read()[-3000:])
        g = await until(lambda: (lambda g: g if g.get("X") == 892 else None)(geometry(desk, w)), 20)
        g = geometry(desk, w)
        check(results, c, (g.get("X"), g.get("Y"), g.get("WIDTH"), g.get("HEIGHT")) == (892, 8, 380, 490), g)
        # The primary button is filled #272727: styles apply under the policy. One screenshot a
        # look (one a pixel took seconds a look).
        def button_filled():
            shot = ImageGrab.grab(xdisplay=desk.display)
            return any(shot.getpixel((1080, y))[:3] == (39, 39, 39) for y in range(150, 450, 2))
        filled = await until(button_filled, 10, step=0.2)
        check(results, c, filled, "no #272727 primary button in the panel's column")
        check(results, c, ImageGrab.grab(xdisplay=desk.display).getpixel((600, 400))[:3] != (39, 39, 39),
              "the colour is the button's, not the screen's")

        c = "escape_hides_through_the_page"
        progress(c)
        # A real key press (XTEST) into the focused panel; its page asks for "hide_panel". The
        # panel must be up and active first, or its hiding proves nothing.
        x(desk, "xdotool", "windowactivate", "--sync", w)
        check(results, c, await until(lambda: active_panel(desk, p.pid, w), 20),
              "the panel was not up and active before Escape")
        await asyncio.sleep(0.3)
        x(desk, "xdotool", "key", "Escape")
        hidden = await until(lambda: not visible_panels(desk, p.pid), 20)
        check(results, c, hidden, "panel still visible after Escape")

        # Mapped while the panel is hidden: a new window takes the focus, and a panel that loses
        # it hides.
        other = await desk.start_window(title="Another Window", x=50, y=300, w=300, h=200)

        c = "second_launch_shows"
        progress(c)
        second = user.start(program, "--data-dir", data, "--server", SERVER)
        code = await wait_exit(second, 20)
        check(results, c, code == 0, f"second launch ended with {code}")
        shown = await until(lambda: visible_panels(desk, p.pid), 20)
        check(results, c, shown, "panel not shown by the second launch")

        c = "focus_elsewhere_hides"
        progress(c)
        x(desk, "xdotool", "windowactivate", "--sync", w)
        check(results, c, await until(lambda: active_panel(desk, p.pid, w), 20),
              "the panel was not up and active before the focus moved")
        await asyncio.sleep(0.3)
        start = time.monotonic()
        x(desk, "xdotool", "windowactivate", str(other["id"]))
        # How soon is the unit tests' and the benches' business; here only that it hides.
        hidden = await until(lambda: not visible_panels(desk, p.pid), 20)
        took = time.monotonic() - start
        check(results, c, hidden, f"hidden={bool(hidden)} after {took:.2f} s")

        c = "icons_and_package_information"
        progress(c)
        # After the focus cases: the program below maps a panel of its own, which takes the focus
        # and so hides the first one.
        # The window is named after the package and classed after the product, and carries the
        # 256 x 256 application icon.
        wm_class = x(desk, "xprop", "-id", w, "WM_CLASS").strip()
        check(results, c, wm_class == 'WM_CLASS(STRING) = "corvane-bridge-desktop", "Corvane"',
              wm_class)
        icon = x(desk, "xprop", "-id", w, "-f", "_NET_WM_ICON", "32c", "=$0,$1",
                 "_NET_WM_ICON").strip()
        check(results, c, icon == "_NET_WM_ICON(CARDINAL)=256,256", icon)
        shipped = os.path.join(os.path.dirname(os.path.realpath(program)), "icons")
        for name in ("icon.png", "icon.ico", "icon.icns"):
            check(results, c, os.path.isfile(os.path.join(shipped, name)), f"no bundle {name}")
        # Without --data-dir the program turns its login item on, whose entry names the icon,
        # the window class and the package.
        entry_user = Session(desk, root, "entry")
        sessions.append(entry_user)
        e = entry_user.start(program)
        entry_file = os.path.join(entry_user.home, ".config", "autostart", "com.corvane.desktop.desktop")
        written = await until(lambda: os.path.isfile(entry_file) and open(entry_file).read(), 30)
        lines = (written or "").splitlines()
        for line in (f"Icon={os.path.join(shipped, 'icon.png')}", "StartupWMClass=Corvane",
                     "X-Corvane-Package=corvane-bridge-desktop", "X-Corvane-Version=0.1.13"):
            check(results, c, line in lines, (line, lines))
        e.send_signal(signal.SIGTERM)
        check(results, c, await wait_exit(e, 30) == 0, "the program without --data-dir did not exit 0")

        c = "autostart_maps_nothing"
        progress(c)
        auto = Session(desk, root, "auto")
        sessions.append(auto)
        a = auto.start(program, "--data-dir", os.path.join(root, "auto-data"), "--server", SERVER,
                       "--autostart")
        started = await until(lambda: log_lines(os.path.join(root, "auto-data", "bridge.log")), 20)
        await asyncio.sleep(1.5)
        check(results, c, started and not visible_panels(desk, a.pid), "a window was mapped")
        a.send_signal(signal.SIGTERM)
        check(results, c, await wait_exit(a, 30) == 0, "autostart instance did not exit 0")

        c = "same_data_folder_is_refused"
        progress(c)
        rival = Session(desk, root, "rival")
        sessions.append(rival)
        r, rw, _ = await launch(rival, program, data)
        check(results, c, rw, "the refused program shows no panel")
        lines = log_lines(log)
        failed = [line for line in lines if line.get("event") == "startup-failed"]
        check(results, c, len(failed) == 1 and failed[0].get("error") == LOCK_TEXT, failed)
        r.send_signal(signal.SIGTERM)
        check(results, c, await wait_exit(r, 30) == 0, "refused program did not exit 0")

        c = "sigterm_stops_then_exits_zero"
        progress(c)
        p.send_signal(signal.SIGTERM)
        code = await wait_exit(p, 60)
        check(results, c, code == 0, f"exit {code}")
        statuses = [line.get("service") for line in log_lines(log) if line.get("event") == "bridge-status"]
        check(results, c, statuses and statuses[-1] == "stopped", statuses)
        # The device agent itself ran: the unreachable service made its attempts fail.
        check(results, c, "reconnecting" in statuses, statuses)
        hosts = subprocess.run(["pgrep", "-s", str(p.pid), "CorvaneHost"], capture_output=True).stdout
        check(results, c, not hosts.strip(), "a CorvaneHost is left")

        c = "quit_button_exits_zero"
        progress(c)
        q, qw, _ = await launch(user, program, data)
        check(results, c, qw, "no panel")
        if qw:
            qg = geometry(desk, qw)
            # Clicked again while the page may still be loading on a busy machine.
            code = None
            for _ in range(5):
                await asyncio.sleep(1.0)
                click_at(desk, qg["X"] + qg["WIDTH"] - 40, qg["Y"] + qg["HEIGHT"] - 24)
                code = await wait_exit(q, 3)
                if code is not None:
                    break
            code = code if code is not None else await wait_exit(q, 60)
            check(results, c, code == 0, f"exit {code}")
            statuses = [line.get("service") for line in log_lines(log) if line.get("event") == "bridge-status"]
            check(results, c, statuses and statuses[-1] == "stopped", statuses)

        c = "killed_instance_folder_removed"
        progress(c)
        # A killed instance cannot remove its private runtime folder; the next one does.

        def instance_folders():
            return sorted(n for n in os.listdir(user.runtime) if n.startswith("com.corvane.desktop-"))
        k, kw, _ = await launch(user, program, data)
        check(results, c, kw, "no panel")
        os.killpg(k.pid, signal.SIGKILL)
        k.wait()
        left = instance_folders()
        check(results, c, left == [f"com.corvane.desktop-{k.pid}"], left)
        n, nw, _ = await launch(user, program, data)
        check(results, c, nw, "no panel after the kill")
        now = instance_folders()
        check(results, c, now == [f"com.corvane.desktop-{n.pid}"], now)
        n.send_signal(signal.SIGTERM)
        check(results, c, await wait_exit(n, 60) == 0, "did not exit 0")
        check(results, c, instance_folders() == [], instance_folders())

        c = "tray_left_click_toggles_and_places"
        progress(c)
        # The tray as a desktop's panel uses it: a StatusNotifier host on the session bus. The
        # program starts at login (no panel) and a left click (Activate) brings the panel.
        tray = Session(desk, root, "tray")
        sessions.append(tray)
        host = TrayHost(tray.env["DBUS_SESSION_BUS_ADDRESS"])
        try:
            t = tray.start(program, "--data-dir", os.path.join(root, "tray-data"), "--server",
                           SERVER, "--autostart")
            item = await asyncio.to_thread(host.wait_item, 30)
            check(results, c, item, "no StatusNotifierItem registered")
            if item:
                check(results, c, host.title(item) == "Corvane", host.title(item))
                check(results, c, host.prop(item, "ItemIsMenu") is False, "the item is a menu")
                pixmaps = host.prop(item, "IconPixmap")
                check(results, c, [(w, h, len(b)) for w, h, b in pixmaps] == [(44, 44, 44 * 44 * 4)],
                      [(w, h, len(b)) for w, h, b in pixmaps])
                if pixmaps:
                    # ARGB in network order: a clear corner and the mark's opaque black middle.
                    argb = bytes(pixmaps[0][2])
                    middle = (22 * 44 + 22) * 4
                    check(results, c, argb[0] == 0 and argb[middle:middle + 4] == bytes([255, 0, 0, 0]),
                          (list(argb[:4]), list(argb[middle:middle + 4])))
                # Only the left button belongs to the panel.
                host.activate(item, 300, 700, "SecondaryActivate")
                host.activate(item, 300, 700, "ContextMenu")
                await asyncio.sleep(1.0)
                check(results, c, not visible_panels(desk, t.pid), "a panel before any left click")

                def placed(where):
                    found = visible_panels(desk, t.pid)
                    if not found:
                        return None
                    g = geometry(desk, found[0])
                    return g if (g.get("X"), g.get("Y"), g.get("WIDTH"), g.get("HEIGHT")) == where else None

                # A click in the lower half: the panel is centred under it, at the bottom.
                host.activate(item, 300, 700)
                check(results, c, await until(lambda: placed((110, 302, 380, 490)), 30),
                      ("lower-half click", [geometry(desk, w) for w in visible_panels(desk, t.pid)]))
                # The next click hides it, once and for good.
                host.activate(item, 300, 700)
                check(results, c, await until(lambda: not visible_panels(desk, t.pid), 20),
                      "a second click did not hide the panel")
                await asyncio.sleep(1.0)
                check(results, c, not visible_panels(desk, t.pid), "the panel came back")
                # A click at the top-right corner: the panel stays inside the work area.
                host.activate(item, 1270, 5)
                check(results, c, await until(lambda: placed((892, 8, 380, 490)), 30),
                      ("corner click", [geometry(desk, w) for w in visible_panels(desk, t.pid)]))
                host.activate(item, 1270, 5)
                check(results, c, await until(lambda: not visible_panels(desk, t.pid), 20),
                      "a fourth click did not hide the panel")

            c = "tray_menu_over_dbus"
            progress(c)
            check(results, c, item, "no StatusNotifierItem registered")
            if item:
                menu_path, entries = host.menu(item)
                check(results, c, [(e[1], e[2], e[3]) for e in entries] ==
                      [("打开 Corvane", True, True), ("退出 Corvane", True, True)], entries)
                # The click's hide took the focus away, and a focus loss hides the panel again
                # 120 ms later unless it has the focus by then; X11 hands focus over
                # asynchronously, so a menu click inside that window races it. A person's
                # click comes later than that.
                await asyncio.sleep(1.0)
                host.click(item, menu_path, entries[0][0])
                check(results, c, await until(lambda: visible_panels(desk, t.pid), 30),
                      "\"打开 Corvane\" did not show the panel")
                host.click(item, menu_path, entries[1][0])
                code = await wait_exit(t, 60)
                check(results, c, code == 0, f"\"退出 Corvane\" gave exit {code}")
                tray_log = os.path.join(root, "tray-data", "bridge.log")
                statuses = [line.get("service") for line in log_lines(tray_log)
                            if line.get("event") == "bridge-status"]
                check(results, c, statuses and statuses[-1] == "stopped", statuses)
        finally:
            host.close()
    finally:
        for s in sessions:
            s.close()
        desk.close()
        shutil.rmtree(root, ignore_errors=True)
    print(json.dumps(results), flush=True)


if __name__ == "__main__":
    if len(sys.argv) > 3 and sys.argv[2] == "--bench":
        asyncio.run(bench(sys.argv[1], int(sys.argv[3])))
    elif len(sys.argv) > 3 and sys.argv[2] == "--idle":
        asyncio.run(idle(sys.argv[1], int(sys.argv[3])))
    else:
        asyncio.run(run(sys.argv[1]))
