#!/usr/bin/python3
"""The bridge end to end, timed on the desk of tests/peers/desk (as root: a network namespace, and
a PID namespace so that its CorvaneHost meets no other):

    build/tests/support/corvane_own_pids /usr/bin/python3 bench/bridge_end_to_end.py --build build \
        [--clicks 300] [--opens 10]

Click replay: the DOM viewer's send time of a click on the fixture's counter to the fixture's
pointerdown time (both performance.timeOrigin + performance.now() on this machine), `--clicks`
clicks at 5 Hz with the application idle and then changing 100 nodes a second; p50 and p99. Change:
each click's change of the counter's text, from the fixture's click to its event's arrival at the
viewer ("event arrived") and to the replay's DOM showing it ("change shown"). Text:
one 16,000-unit "text" into the fixture's input, from the send to its input event.
First DOM shown: the viewer's offer to the replayer's first full snapshot (showing the fixture's
heading), warm (the fixture running with its DevTools port) and cold (the fixture quit first, so
the opening launches, verifies and attaches), median of `--opens` (an opening that fails is
counted, not timed). Re-attach: the fixture's page reloaded (its time of reload) to the new
recorder stream's full snapshot at the viewer, median of `--reloads`. Prints one JSON line (the
click and text figures also as soon as they exist), then each row against its target.
"""
import argparse
import asyncio
import json
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DESK = os.path.join(HERE, "..", "tests", "peers", "desk")
sys.path.insert(0, DESK)
import world  # noqa: E402
from bridge_world import BridgeDesk, dom_viewer, pair  # noqa: E402
from world import wait_for  # noqa: E402

HEADING = "domViewer.textOf('#heading') === 'Corvane 演示应用'"

# Each row's figure, where it is read in the result, and its target (milliseconds).
TARGETS = [
    ("click idle p50", ("click_idle", "p50_ms"), 20),
    ("click idle p99", ("click_idle", "p99_ms"), 60),
    ("click, 100 nodes/s p50", ("click_100_nodes_per_s", "p50_ms"), 20),
    ("click, 100 nodes/s p99", ("click_100_nodes_per_s", "p99_ms"), 60),
    ("first DOM shown, warm", ("first_dom_warm", "median_ms"), 1000),
    ("first DOM shown, cold", ("first_dom_cold", "median_ms"), 2500),
    ("re-attach after a reload", ("reattach", "median_ms"), 2000),
]


def against_targets(out):
    lines = []
    for name, (row, key), target in TARGETS:
        value = out.get(row, {}).get(key)
        if value is None:
            lines.append(f"{name:28} {'-':>9}   target <= {target} ms")
        else:
            verdict = "ok" if value <= target else "ABOVE"
            lines.append(f"{name:28} {value:>9.1f} ms   target <= {target} ms   {verdict}")
    return "\n".join(lines)


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, round(p / 100 * len(ordered)) - 1))]


def summary(values):
    return {"n": len(values), "p50_ms": round(percentile(values, 50), 2), "p99_ms": round(percentile(values, 99), 2),
            "max_ms": round(max(values), 2)}


# Notes, in the viewer page, when each counter text arrives in an event and when the replay's
# counter shows it (a mutation observer on the replayed document: the change is in the replay's DOM
# and is painted with the next frame).
WATCH_COUNTER = """(() => {
    const arrived = {}, shown = {};
    domViewer.onEvent = (text, at) => {
        const m = /"计数 (\\d+)"/.exec(text);
        if (m && !(m[1] in arrived)) arrived[m[1]] = at;
    };
    const doc = domViewer.document();
    const observer = new MutationObserver(() => {
        const m = /^计数 (\\d+)$/.exec(domViewer.textOf('#counter') || '');
        if (!m) return;
        // counts that came in the same frame as a later one show with it
        const at = performance.timeOrigin + performance.now();
        for (let n = Number(m[1]); n >= 0 && !(n in shown); n--) shown[n] = at;
    });
    observer.observe(doc, {subtree: true, childList: true, characterData: true});
    window.counterTimes = {arrived, shown, stop: () => { observer.disconnect(); domViewer.onEvent = null; }};
    return true;
})()"""


async def clicks(desk, viewer, count, changes):
    """Sends `count` clicks at 5 Hz; gives each one's send-to-pointerdown time, and adds to
    `changes` each counter change's time from the fixture's click to its event's arrival at the
    viewer ("arrived") and to the replay showing it ("shown")."""
    desk.fixture_eval("fixture.events.length = 0; true")
    before = desk.fixture_eval("fixture.counter")
    await viewer.js(WATCH_COUNTER)
    sent = await viewer.js(f"""(async () => {{
        const id = domViewer.nodeId('#counter');
        const sent = [];
        for (let i = 0; i < {count}; i++) {{
            sent.push(performance.timeOrigin + performance.now());
            domViewer.click(id);
            await new Promise((r) => setTimeout(r, 200));
        }}
        return sent;
    }})()""")
    await wait_for(lambda: desk.fixture_eval("fixture.counter") >= before + count, 60, 0.2, "every click to land")
    seen = desk.fixture_eval("fixture.events.filter(e => e.type === 'pointerdown' && e.target === 'counter')"
                             ".map(e => e.time)")
    if len(seen) != len(sent):
        raise RuntimeError(f"{len(sent)} clicks sent, {len(seen)} pointer events seen")
    last = str(before + count)
    await viewer.until(f"window.counterTimes.shown[{json.dumps(last)}]", 30, 0.1, "the last count in the replay")
    times = await viewer.js("(() => { counterTimes.stop(); return {arrived: counterTimes.arrived, "
                            "shown: counterTimes.shown}; })()")
    changed = desk.fixture_eval("fixture.events.filter(e => e.type === 'click' && e.target === 'counter')"
                                ".map(e => e.time)")
    for i, at in enumerate(changed):
        n = str(before + 1 + i)
        for kind in ("arrived", "shown"):
            if n in times[kind]:
                changes[kind].append(times[kind][n] - at)
    return [got - at for at, got in zip(sent, seen)]


async def text(desk, viewer):
    await viewer.js("domViewer.clickOn('#text')")
    await wait_for(lambda: desk.fixture_eval("document.activeElement && document.activeElement.id") == "text", 20,
                   0.1, "the input's focus")
    desk.fixture_eval("fixture.events.length = 0; document.getElementById('text').value = ''; true")
    sent = await viewer.js("""(() => {
        const at = performance.timeOrigin + performance.now();
        domViewer.text('字'.repeat(16000), domViewer.nodeId('#text'));
        return at;
    })()""")
    await wait_for(lambda: desk.fixture_eval("document.getElementById('text').value.length") == 16000, 60, 0.1,
                   "the text in the input")
    landed = desk.fixture_eval("fixture.events.filter(e => e.type === 'input' && e.target === 'text')"
                               ".map(e => e.time)")
    return landed[-1] - sent


async def first_dom(desk, ws, cold):
    if cold and os.path.exists(desk.fixture_state):
        pid = json.load(open(desk.fixture_state))["pid"]
        if os.path.exists(f"/proc/{pid}"):
            desk.fixture("quit", {})
            await wait_for(lambda: not os.path.exists(f"/proc/{pid}"), 30, 0.1, "the fixture to quit")
    try:
        viewer = await dom_viewer(desk, ws)
    except TimeoutError as e:
        print(f"an opening failed: {str(e)[:300]}", file=sys.stderr, flush=True)
        return None
    await viewer.until(HEADING, 60, 0.05, "the replayed heading")
    times = await viewer.js("[domViewer.offerAt, domViewer.firstSnapshotAt]")
    await viewer.js("domViewer.detach()")
    await viewer.close()
    return times[1] - times[0]


# Notes in the viewer page when the first full snapshot of a stream other than the current one
# arrives (the event of a new "reset"'s stream).
WATCH_NEW_STREAM = """(() => {
    const old = domViewer.stream;
    window.newStreamAt = null;
    domViewer.onEvent = (text, at) => {
        if (window.newStreamAt === null && domViewer.stream !== old && /^\\{"type":2[,}]/.test(text))
            window.newStreamAt = at;
    };
    return old;
})()"""


async def reattach(desk, viewer):
    """The fixture's page reloaded to the new stream's full snapshot at the viewer."""
    await viewer.js(WATCH_NEW_STREAM)
    reloaded = desk.fixture_eval("setTimeout(() => location.reload(), 0); performance.timeOrigin + performance.now()")
    await viewer.until("window.newStreamAt !== null", 60, 0.05, "the reloaded page's snapshot")
    await viewer.until(HEADING, 30, 0.05, "the replayed heading after the reload")
    at = await viewer.js("(() => { domViewer.onEvent = null; return window.newStreamAt; })()")
    return at - reloaded


async def run(args):
    out = {}
    async with BridgeDesk(args.build) as desk:
        ws = await pair(desk)
        # not timed: the first opening may launch the fixture past the bridge's 30 s on a loaded machine
        viewer = await dom_viewer(desk, ws, retry_slow_launch=True)
        await viewer.until(HEADING, 60, 0.05, "the replayed heading")
        changes = {"arrived": [], "shown": []}
        out["click_idle"] = summary(await clicks(desk, viewer, args.clicks, changes))
        out["change_idle"] = {"event_arrived": summary(changes["arrived"]), "change_shown": summary(changes["shown"])}
        desk.fixture_eval("fixture.churn(100); true")
        changes = {"arrived": [], "shown": []}
        out["click_100_nodes_per_s"] = summary(await clicks(desk, viewer, args.clicks, changes))
        out["change_100_nodes_per_s"] = {"event_arrived": summary(changes["arrived"]),
                                         "change_shown": summary(changes["shown"])}
        desk.fixture_eval("fixture.churn(0); true")
        out["text_16000_ms"] = round(await text(desk, viewer), 2)
        if args.reloads:
            times = [await reattach(desk, viewer) for _ in range(args.reloads)]
            out["reattach"] = {"n": len(times), "median_ms": round(statistics.median(times), 1),
                               "min_ms": round(min(times), 1), "max_ms": round(max(times), 1)}
        await viewer.js("domViewer.detach()")
        await viewer.close()
        print(json.dumps(out), file=sys.stderr, flush=True)
        for kind in ("warm", "cold"):
            runs = [await first_dom(desk, ws, kind == "cold") for _ in range(args.opens)]
            times = [t for t in runs if t is not None]
            out[f"first_dom_{kind}"] = {"n": len(times), "failed": len(runs) - len(times)}
            if times:
                out[f"first_dom_{kind}"].update(median_ms=round(statistics.median(times), 1),
                                                min_ms=round(min(times), 1), max_ms=round(max(times), 1))
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--clicks", type=int, default=300)
    parser.add_argument("--opens", type=int, default=10)
    parser.add_argument("--reloads", type=int, default=5)
    args = parser.parse_args()
    if not world.enter_private_network():
        print("needs root (a network namespace)", file=sys.stderr)
        return 2
    started = time.monotonic()
    result = asyncio.run(run(args))
    result["seconds"] = round(time.monotonic() - started, 1)
    print(json.dumps(result), flush=True)
    print(against_targets(result), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
