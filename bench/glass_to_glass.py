#!/usr/bin/python3
"""Glass-to-glass latency of CorvaneHost: from a frame counter drawn on the X screen to the frame
showing it presented in the viewer page in Chromium.

    /usr/bin/python3 bench/glass_to_glass.py [--build build] [--seconds 15] [--codecs h264,vp9,av1]
                                            [--sizes 1280x720,1920x1080] [--out results.json]

Needs root (the desk runs in a network namespace of its own: Chromium gathers no WebRTC candidates
on loopback) and bench/desk_code_window, built by `cmake --build build --target bench`.

For each size and codec: an Xvfb screen of that size covered by desk_code_window, CorvaneHost
capturing the primary screen, and the viewer page forcing the codec. Page-side, every presented
frame (requestVideoFrameCallback) is drawn into a canvas and its code read from the block
centres; the code's draw time (printed by the window) against the callback time is the latency.
The host's CPU is read from /proc before the session (idle) and during the measurement.

Then, in the same Chromium and with the host's stream ended, the anchor: the same picture drawn
into a canvas, sent from one RTCPeerConnection to another in the page in the same codec and at
the same bit rate, and read the same way (--no-anchor skips it). The table prints the host's
p50 over the anchor's, and each case against its target.
"""
import argparse
import asyncio
import bisect
import datetime
import json
import os
import re
import shutil
import tempfile
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "peers", "desk"))
import world  # noqa: E402
from world import Desk, LineReader, Proc, open_viewer, wait_for  # noqa: E402

CODECS = {
    "h264": {"page": "H264", "env": {}},
    "vp9": {"page": "VP9", "env": {}},
    # AV1 comes from the hardware-encoder stand-in.
    "av1": {"page": "AV1", "env": {"CORVANE_VIDEOTOOLBOX": "present"}},
}
COLUMNS = 18  # start block, 16 bits, stop block: as desk_code_window draws them
PAGE_FPS = 30  # the frame rate the viewer page's start request asks for

# The targets this benchmark is held against (reported, never failed on); 30 fps counts as held
# at 29 presented frames a second; the ratio is the host's p50 over the browser-to-browser
# anchor's of the same codec in the same run; first: the viewer's answer to its first shown frame.
TARGETS = {
    (1920, 1080): {"p50_ms": 35.0, "p99_ms": 50.0, "fps": 29.0, "ratio": 0.4, "first_ms": 300.0},
    (1280, 720): {"p50_ms": 30.0, "first_ms": 300.0},
}

READER_JS = r"""
(() => {
  // Reads the code of every frame a video element presents (requestVideoFrameCallback) into
  // g.samples: [code, callback time, expected display time, receive time, presented frames, w, h].
  window.g2gReader = (L, video) => {
    const canvas = document.createElement('canvas');
    const ctx = canvas.getContext('2d', {willReadFrequently: true});
    const g = {samples: [], errors: 0, lastError: null};
    // Mean luminance of a (2r+1)^2 patch around x, y.
    const lum = (data, cw, x, y, r) => {
      let sum = 0, n = 0;
      for (let yy = y - r; yy <= y + r; yy++) {
        for (let xx = x - r; xx <= x + r; xx++) {
          const i = (yy * cw + xx) * 4;
          sum += 0.299 * data[i] + 0.587 * data[i + 1] + 0.114 * data[i + 2];
          n++;
        }
      }
      return sum / n;
    };
    // The code of the current frame, or -1 when the two rows do not agree or a marker is wrong.
    const decode = (vw, vh) => {
      const sx = L.x0 * vw / L.w, sy = L.y0 * vh / L.h;
      const sw = L.cols * L.b * vw / L.w, sh = 2 * L.b * vh / L.h;
      const cw = Math.max(L.cols, Math.round(sw)), ch = Math.max(2, Math.round(sh));
      if (canvas.width !== cw || canvas.height !== ch) { canvas.width = cw; canvas.height = ch; }
      ctx.drawImage(video, sx, sy, sw, sh, 0, 0, cw, ch);
      const data = ctx.getImageData(0, 0, cw, ch).data;
      const bw = cw / L.cols, bh = ch / 2;
      const r = Math.max(1, Math.floor(Math.min(bw, bh) / 6));
      let code = 0;
      for (let col = 0; col < L.cols; col++) {
        const x = Math.floor((col + 0.5) * bw);
        const top = lum(data, cw, x, Math.floor(0.5 * bh), r);
        const bottom = lum(data, cw, x, Math.floor(1.5 * bh), r);
        if (Math.abs(top - bottom) < 64) return -1;
        const white = top > bottom;
        if (col === 0) { if (!white) return -1; }
        else if (col === L.cols - 1) { if (white) return -1; }
        else code = (code << 1) | (white ? 1 : 0);
      }
      return code;
    };
    const at = (t) => (t === undefined || t === null) ? null : performance.timeOrigin + t;
    const onFrame = (now, meta) => {
      try {
        g.samples.push([decode(meta.width, meta.height), performance.timeOrigin + now,
                        at(meta.expectedDisplayTime), at(meta.receiveTime), meta.presentedFrames,
                        meta.width, meta.height]);
      } catch (e) { g.errors++; g.lastError = String(e); }
      video.requestVideoFrameCallback(onFrame);
    };
    video.requestVideoFrameCallback(onFrame);
    g.take = () => { const s = g.samples; g.samples = []; return s; };
    return g;
  };
  return true;
})()
"""

PAGE_JS = r"""
(() => {
  window.g2g = g2gReader(%LAYOUT%, document.getElementById('video'));
  g2g.clock = () => performance.timeOrigin + performance.now();
  return true;
})()
"""

# The anchor: the same picture drawn into a canvas in the viewer's Chromium, sent by one
# RTCPeerConnection to another in the same page in the same codec, and read back the same way.
# Draw and presentation share the page clock.
ANCHOR_JS = r"""
(async () => {
  const L = %LAYOUT%, CODEC = %CODEC%, DRAW_FPS = %DRAW_FPS%, SEND_FPS = %SEND_FPS%;
  const MAX_BPS = %MAX_BPS%;
  const a = window.anchor = {draws: []};
  // As desk_code_window draws it: grey, a scrolling page of word-like bars, a moving box, and
  // the code's two rows of blocks.
  const src = document.createElement('canvas');
  src.width = L.w; src.height = L.h;
  const c = src.getContext('2d');
  const b = L.b, pageX = Math.floor(b / 2), pageY = L.y0 + 3 * b;
  const pageW = Math.max(64, L.w - b), pageH = Math.max(64, L.h - pageY - Math.floor(b / 2));
  const page = document.createElement('canvas');
  page.width = pageW; page.height = 2 * pageH;
  const p = page.getContext('2d');
  p.fillStyle = '#e8e8e8'; p.fillRect(0, 0, pageW, 2 * pageH);
  let seed = 0x2545F491;
  const rnd = () => { seed ^= seed << 13; seed ^= seed >>> 17; seed ^= seed << 5; return seed >>> 0; };
  for (let y = 6; y + 12 < pageH; y += 18) {
    for (let x = 10; x < pageW - 20;) {
      const word = 12 + rnd() % 70, ww = Math.min(word, pageW - 10 - x);
      p.fillStyle = rnd() % 9 === 0 ? '#2050a0' : '#303030';
      p.fillRect(x, y, ww, 10); p.fillRect(x, y + pageH, ww, 10);
      x += word + 8;
    }
  }
  c.fillStyle = '#808080'; c.fillRect(0, 0, L.w, L.h);
  let frame = 0;
  const draw = () => {
    const n = frame & 0xFFFF;
    c.drawImage(page, 0, (frame * 2) % pageH, pageW, pageH, pageX, pageY, pageW, pageH);
    const span = Math.max(1, pageW - b), bx = pageX + (frame * 7) % (2 * span);
    c.fillStyle = '#c04020';
    c.fillRect(bx < pageX + span ? bx : pageX + 2 * span - (bx - pageX), pageY + Math.floor(pageH / 3), b, b);
    for (let row = 0; row < 2; row++) {
      for (let col = 0; col < L.cols; col++) {
        const bit = col === 0 || (col < L.cols - 1 && ((n >> (16 - col)) & 1) !== 0);
        c.fillStyle = (row === 0) === bit ? '#ffffff' : '#000000';
        c.fillRect(L.x0 + col * b, L.y0 + row * b, b, b);
      }
    }
    a.draws.push([n, performance.timeOrigin + performance.now()]);
    frame++;
  };
  draw();
  const track = src.captureStream(SEND_FPS).getVideoTracks()[0];
  const pc1 = new RTCPeerConnection(), pc2 = new RTCPeerConnection();
  a.pcs = [pc1, pc2];
  pc1.onicecandidate = (e) => { if (e.candidate) pc2.addIceCandidate(e.candidate); };
  pc2.onicecandidate = (e) => { if (e.candidate) pc1.addIceCandidate(e.candidate); };
  const tr = pc1.addTransceiver(track, {direction: 'sendonly'});
  const caps = RTCRtpReceiver.getCapabilities('video').codecs;
  const chosen = caps.filter((x) => x.mimeType.toLowerCase() === 'video/' + CODEC.toLowerCase());
  if (!chosen.length) throw new Error('this Chromium cannot receive ' + CODEC);
  tr.setCodecPreferences([...chosen, ...caps.filter((x) => x.mimeType.toLowerCase() === 'video/rtx')]);
  const video = document.createElement('video');
  video.muted = true; video.autoplay = true; video.playsInline = true;
  video.style.cssText = 'position:fixed;left:0;top:0;width:480px;height:270px;z-index:9';
  document.body.appendChild(video);
  pc2.ontrack = (e) => {
    video.srcObject = new MediaStream([e.track]);
    video.play().catch(() => {});
    video.requestVideoFrameCallback((now) => { a.firstFrameAt = now; });
  };
  await pc1.setLocalDescription();
  await pc2.setRemoteDescription(pc1.localDescription);
  await pc2.setLocalDescription();
  a.answeredAt = performance.now();
  await pc1.setRemoteDescription(pc2.localDescription);
  if (MAX_BPS) {
    const prm = tr.sender.getParameters();
    prm.encodings[0].maxBitrate = MAX_BPS;
    await tr.sender.setParameters(prm);
  }
  setInterval(draw, 1000 / DRAW_FPS);
  a.reader = g2gReader(L, video);
  a.stats = async () => {
    let inbound = null;
    const codecs = {};
    (await pc2.getStats()).forEach((r) => {
      if (r.type === 'inbound-rtp' && r.kind === 'video') inbound = r;
      if (r.type === 'codec') codecs[r.id] = r.mimeType;
    });
    const firstFrameMs = a.firstFrameAt !== undefined ? a.firstFrameAt - a.answeredAt : null;
    return {inbound, firstFrameMs, codec: inbound && inbound.codecId ? codecs[inbound.codecId] : null};
  };
  a.close = () => { pc1.close(); pc2.close(); video.remove(); };
  return true;
})()
"""


def layout(w, h):
    b = max(48, min(w // 20, h // 10))
    return {"w": w, "h": h, "b": b, "x0": b, "y0": b, "cols": COLUMNS}


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15; after "pid (comm)" they are at 11 and 12.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


async def cpu_percent(pid, seconds):
    c0, t0 = cpu_seconds(pid), time.monotonic()
    await asyncio.sleep(seconds)
    return 100.0 * (cpu_seconds(pid) - c0) / (time.monotonic() - t0)


def percentile(values, p):
    if not values:
        return None
    s = sorted(values)
    k = (len(s) - 1) * p / 100.0
    lo = int(k)
    hi = min(lo + 1, len(s) - 1)
    return s[lo] + (s[hi] - s[lo]) * (k - lo)


async def clock_offset_ms(viewer):
    """The page clock minus this process's wall clock, from the call with the shortest round trip."""
    best = None
    for _ in range(7):
        t0 = time.time() * 1000
        page = await viewer.js("g2g.clock()")
        t1 = time.time() * 1000
        if best is None or t1 - t0 < best[0]:
            best = (t1 - t0, page - (t0 + t1) / 2)
    return best[1], best[0]


# Host log events on the way from the viewer's answer to its first frame, in the order they come.
FIRST_FRAME_EVENTS = [
    ("offer", "Sent WebRTC SDP Offer"),
    ("encoder", "encoder active"),
    ("first tick", "New encoder's first frame"),
    ("answer", "Applied remote SDP Answer"),
    ("connected", "state=connected"),
    ("bound", "TieredVideoTrack bound"),
]


def first_frame_timeline(desk, stats, offset_ms):
    """Milliseconds from the viewer's answer to each host event and to the first frame shown."""
    answered = stats.get("answeredWallMs")
    if answered is None:
        return None
    answered -= offset_ms  # the page's clock onto this one's (and the host's)
    out = {}
    try:
        with open(os.path.join(desk.work, "host.log"), errors="replace") as f:
            lines = f.readlines()
    except OSError:
        return None
    for line in lines:
        m = re.match(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d+)?)Z", line)
        if not m:
            continue
        for name, needle in FIRST_FRAME_EVENTS:
            if name not in out and needle in line:
                t = datetime.datetime.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S.%f")
                wall_ms = t.replace(tzinfo=datetime.timezone.utc).timestamp() * 1000
                out[name] = round(wall_ms - answered, 1)
    if stats.get("firstFrameWallMs") is not None:
        out["shown"] = round(stats["firstFrameWallMs"] - offset_ms - answered, 1)
    return out


# The host's own account of its first tick (a debug event of the capture thread).
FIRST_TICK = re.compile(r"New encoder's first frame: capture (\d+) ms, then the encoder (\d+) ms "
                        r"\(([^)]*)\), then conversion and encode (\d+) ms")


def first_tick(desk):
    """Milliseconds of the first tick's capture, its wait for the encoder and its encode."""
    try:
        with open(os.path.join(desk.work, "host.log"), errors="replace") as f:
            for line in f:
                m = FIRST_TICK.search(line)
                if m:
                    return {"capture": int(m[1]), "encoder": int(m[2]), "encoder_made": m[3],
                            "encode": int(m[4])}
    except OSError:
        pass
    return None


def host_encoder_lines(desk):
    try:
        with open(os.path.join(desk.work, "host.log"), errors="replace") as f:
            return [line.strip() for line in f if "encoder" in line.lower()]
    except OSError:
        return []


def analyse(samples, draws, offset_ms, encode_fps):
    """Latencies (ms) of the samples whose code matches a draw, and the counts around them."""
    by_code = {}
    for d in draws:
        by_code.setdefault(d["code"], []).append(d["t_us"])
    for times in by_code.values():
        times.sort()
    all_draws = sorted((d["t_us"], d["code"]) for d in draws)
    latencies, to_receive, after_receive, drawn_at = [], [], [], []
    unreadable, unmatched, unmatched_examples = 0, 0, []
    for code, now_ms, _expected, receive_ms, _presented, _w, _h in samples:
        if code < 0:
            unreadable += 1
            continue
        shown_us = (now_ms - offset_ms) * 1000
        times = by_code.get(code, [])
        i = bisect.bisect_right(times, shown_us)
        if i == 0:
            unmatched += 1
            if len(unmatched_examples) < 5:
                j = bisect.bisect_right(all_draws, (shown_us, 1 << 20))
                unmatched_examples.append({"code": code, "on_screen_then": all_draws[j - 1][1] if j else None})
            continue
        drawn = times[i - 1]
        latencies.append((shown_us - drawn) / 1000)
        drawn_at.append(drawn)
        if receive_ms is not None:
            to_receive.append(((receive_ms - offset_ms) * 1000 - drawn) / 1000)
            after_receive.append(now_ms - receive_ms)
    # Frames missing end to end: the distinct codes shown against the frames the encode rate
    # gives over the same stretch of draw time (over the whole stretch, the capture's jitter
    # against the draw clock cancels out). Frames presented without a callback (two within one
    # rendering step) were not read but did arrive.
    uncalled = sum(max(0, b[4] - a[4] - 1) for a, b in zip(samples, samples[1:]))
    distinct = len(set(drawn_at))
    gaps = 0
    if distinct >= 2:
        expected = round((max(drawn_at) - min(drawn_at)) * encode_fps / 1e6) + 1
        gaps = max(0, expected - distinct - uncalled)
    repeats = sum(1 for a, b in zip(drawn_at, drawn_at[1:]) if a == b)
    return {"latencies": latencies, "to_receive": to_receive, "after_receive": after_receive,
            "unreadable": unreadable, "unmatched": unmatched, "unmatched_examples": unmatched_examples,
            "uncalled": uncalled, "gaps": gaps, "repeats": repeats}


async def run_case(args, w, h, codec):
    setup = CODECS[codec]
    extra = f'[capture]\ninitial_target = "primary_screen"\npreferred_codec = "{codec}"\n'
    desk = Desk(args.build, tempfile.mkdtemp(prefix="corvane-g2g-"), window=None, host_env=setup["env"],
                config_extra=extra)
    if args.keep:
        print(f"{w}x{h} {codec}: logs in {desk.work}", file=sys.stderr)
    try:
        await desk.start_display(f"{w}x{h}x24")
        env = dict(os.environ, DISPLAY=desk.display)
        window = Proc([args.window, "--w", str(w), "--h", str(h), "--fps", str(args.draw_fps)],
                      os.path.join(desk.work, "code_window.log"), env=env, stdout_pipe=True)
        desk.procs.append(window)
        codes = LineReader(window.proc.stdout)
        await wait_for(lambda: codes.snapshot() or not window.alive(), 20, what="the code window")
        if not window.alive():
            raise RuntimeError("desk_code_window ended: " + window.text())
        await desk.__aenter__()
        pid = desk.host.proc.pid
        await asyncio.sleep(1.0)  # past the join's own work
        idle = await cpu_percent(pid, args.idle_seconds)

        async with open_viewer(desk.viewer_url(codec=setup["page"])) as viewer:
            first = await viewer.wait_frames(1, 60)
            if args.max_bitrate:
                await viewer.send("changeMaxBitrate", {"maxBitrate": args.max_bitrate})
            if not (await viewer.js(READER_JS) and
                    await viewer.js(PAGE_JS.replace("%LAYOUT%", json.dumps(layout(w, h))))):
                raise RuntimeError("the page-side decoder did not start")
            await asyncio.sleep(args.warmup)
            offset_ms, rtt_ms = await clock_offset_ms(viewer)
            await viewer.js("g2g.take()")
            s0 = (await viewer.stats())["inbound"]
            c0, t0, wall0 = cpu_seconds(pid), time.monotonic(), time.time()
            samples = []
            deadline = t0 + args.seconds
            while time.monotonic() < deadline:
                await asyncio.sleep(min(1.0, max(0.0, deadline - time.monotonic())))
                samples += await viewer.js("g2g.take()")
            c1, t1, wall1 = cpu_seconds(pid), time.monotonic(), time.time()
            end_stats = await viewer.stats()
            s1 = end_stats["inbound"]
            page_errors = await viewer.js("[g2g.errors, g2g.lastError]")
            codec_seen = first.get("codec")
            timeline = first_frame_timeline(desk, end_stats, offset_ms)
            tick = first_tick(desk)
            anchor = None
            if not args.no_anchor:
                # The host's stream ends first, so the anchor has the machine the host had.
                await viewer.end()
                await asyncio.sleep(1.0)
                try:
                    anchor = await measure_anchor(viewer, args, w, h, codec)
                except (TimeoutError, RuntimeError) as e:
                    anchor = {"error": f"{type(e).__name__}: {e}"}
        elapsed = t1 - t0
        draws = codes.snapshot()
        result = analyse(samples, draws, offset_ms, PAGE_FPS)
        lat = result.pop("latencies")
        to_receive = result.pop("to_receive")
        after_receive = result.pop("after_receive")
        # presentedFrames counts every frame handed to the compositor, also those whose callback
        # was skipped (two frames within one rendering step).
        pres_fps = None
        if len(samples) >= 2:
            span = (samples[-1][1] - samples[0][1]) / 1000
            pres_fps = (samples[-1][4] - samples[0][4]) / span if span > 0 else None
        delta = lambda k: (s1.get(k) or 0) - (s0.get(k) or 0)  # noqa: E731
        per = lambda total, count: 1000 * delta(total) / delta(count) if delta(count) else None  # noqa: E731
        decoded = delta("framesDecoded")
        presented_count = samples[-1][4] - samples[0][4] + 1 if samples else 0
        return {
            "size": f"{w}x{h}", "codec": codec, "codec_negotiated": codec_seen,
            "encoded": f"{s1.get('frameWidth')}x{s1.get('frameHeight')}",
            "host_encoder": host_encoder_lines(desk)[-1:] or None,
            "max_bitrate": args.max_bitrate or "page default (2000)",
            "seconds": round(elapsed, 2), "samples": len(samples), "matched": len(lat),
            # The page's answer to the first frame it shows.
            "answer_to_first_frame_ms": end_stats.get("firstFrameMs"),
            # Host events against the viewer's answer (negative: before it).
            "first_frame_timeline_ms": timeline,
            # The first tick: capture, then the wait for the encoder, then conversion and encode.
            "first_tick_ms": tick,
            "p50_ms": percentile(lat, 50), "p99_ms": percentile(lat, 99),
            "min_ms": min(lat) if lat else None, "max_ms": max(lat) if lat else None,
            # Where the time goes: draw to the frame's last packet received (capture, encode,
            # packetize, send), then in the page (jitter buffer, decode, render); the page's
            # own averages over the measurement from getStats.
            "to_receive_p50_ms": percentile(to_receive, 50),
            "after_receive_p50_ms": percentile(after_receive, 50),
            "jitter_buffer_ms": per("jitterBufferDelay", "jitterBufferEmittedCount"),
            "jitter_buffer_target_ms": per("jitterBufferTargetDelay", "jitterBufferEmittedCount"),
            "decode_ms": per("totalDecodeTime", "framesDecoded"),
            "processing_ms": per("totalProcessingDelay", "framesDecoded"),
            "fps_presented": pres_fps, "callbacks_per_s": len(samples) / elapsed,
            "fps_decoded": decoded / elapsed,
            # The window keeps its pace (a loaded machine may not let it).
            "fps_drawn": sum(1 for d in draws if wall0 * 1e6 <= d["t_us"] < wall1 * 1e6) / (wall1 - wall0),
            "frames_dropped": delta("framesDropped"), "packets_lost": delta("packetsLost"),
            "not_presented": max(0, decoded - presented_count),
            "freezes": delta("freezeCount"), "plis": delta("pliCount"), "nacks": delta("nackCount"),
            "kbit_per_s": delta("bytesReceived") * 8 / 1000 / elapsed,
            **result,
            "host_cpu_pct": 100.0 * (c1 - c0) / elapsed, "host_idle_cpu_pct": idle,
            "session_cpu_pct": 100.0 * (c1 - c0) / elapsed - idle,
            "clock_offset_ms": offset_ms, "clock_rtt_ms": rtt_ms,
            "page_errors": page_errors,
            "anchor": anchor,
            "anchor_ratio": (percentile(lat, 50) / anchor["p50_ms"]
                             if lat and anchor and anchor.get("p50_ms") else None),
            **({"frames": [{"code": x[0], "now_ms": x[1], "expected_ms": x[2], "receive_ms": x[3],
                            "presented": x[4]} for x in samples],
                "draws": draws} if args.raw else {}),
        }
    finally:
        desk.close(keep=args.keep)
        if not args.keep:
            shutil.rmtree(desk.work, ignore_errors=True)


async def measure_anchor(viewer, args, w, h, codec):
    """Browser to browser in the same Chromium: the same picture, codec and bit rate."""
    kbps = args.max_bitrate or 2000
    if kbps <= 50:
        kbps *= 1000  # given in Mbit/s, as changeMaxBitrate reads small values
    js = (ANCHOR_JS.replace("%LAYOUT%", json.dumps(layout(w, h)))
          .replace("%CODEC%", json.dumps(CODECS[codec]["page"]))
          .replace("%DRAW_FPS%", str(args.draw_fps)).replace("%SEND_FPS%", str(PAGE_FPS))
          .replace("%MAX_BPS%", str(int(kbps * 1000))))
    if not await viewer.js(js):
        raise RuntimeError("the anchor did not start")

    until = time.monotonic() + 60
    while not ((await viewer.js("anchor.stats()"))["inbound"] or {}).get("framesDecoded"):
        if time.monotonic() > until:
            raise TimeoutError("the anchor decoded no frame")
        await asyncio.sleep(0.25)
    await asyncio.sleep(args.warmup)
    await viewer.js("anchor.reader.take()")
    s0 = (await viewer.js("anchor.stats()"))["inbound"]
    t0 = time.monotonic()
    samples = []
    deadline = t0 + args.seconds
    while time.monotonic() < deadline:
        await asyncio.sleep(min(1.0, max(0.0, deadline - time.monotonic())))
        samples += await viewer.js("anchor.reader.take()")
    elapsed = time.monotonic() - t0
    end = await viewer.js("anchor.stats()")
    s1 = end["inbound"]
    draws = await viewer.js("anchor.draws.map((d) => ({code: d[0], t_us: d[1] * 1000}))")
    await viewer.js("anchor.close()")
    result = analyse(samples, draws, 0.0, PAGE_FPS)
    lat = result["latencies"]
    delta = lambda k: (s1.get(k) or 0) - (s0.get(k) or 0)  # noqa: E731
    per = lambda total, count: 1000 * delta(total) / delta(count) if delta(count) else None  # noqa: E731
    pres_fps = None
    if len(samples) >= 2:
        span = (samples[-1][1] - samples[0][1]) / 1000
        pres_fps = (samples[-1][4] - samples[0][4]) / span if span > 0 else None
    return {"codec": end.get("codec"), "encoded": f"{s1.get('frameWidth')}x{s1.get('frameHeight')}",
            "matched": len(lat), "p50_ms": percentile(lat, 50), "p99_ms": percentile(lat, 99),
            "answer_to_first_frame_ms": end.get("firstFrameMs"),
            "after_receive_p50_ms": percentile(result["after_receive"], 50),
            "jitter_buffer_ms": per("jitterBufferDelay", "jitterBufferEmittedCount"),
            "fps_presented": pres_fps, "fps_decoded": delta("framesDecoded") / elapsed,
            "kbit_per_s": delta("bytesReceived") * 8 / 1000 / elapsed}


def fmt(v, style=".1f"):
    return "-" if v is None else format(v, style)


def print_table(results):
    head = (f"{'size':>9} {'codec':>5} {'encoded':>9} {'p50 ms':>7} {'p99 ms':>7} {'send50':>7} {'page50':>7} {'jb ms':>6} "
            f"{'fps pres':>8} {'fps dec':>7} {'lost':>5} {'gaps':>5} {'bad':>4} {'kbit/s':>7} "
            f"{'host %':>7} {'idle %':>7} {'sess %':>7} {'first ms':>8} {'b2b p50':>7} {'b2b p99':>7} {'ratio':>5}")
    print(head)
    print("-" * len(head))
    for r in results:
        if "error" in r:
            print(f"{r['size']:>9} {r['codec']:>5}  failed: {r['error']}")
            continue
        lost = r["frames_dropped"] + r["not_presented"]
        print(f"{r['size']:>9} {r['codec']:>5} {r['encoded']:>9} {fmt(r['p50_ms']):>7} {fmt(r['p99_ms']):>7} "
              f"{fmt(r['to_receive_p50_ms']):>7} {fmt(r['after_receive_p50_ms']):>7} {fmt(r['jitter_buffer_ms']):>6} "
              f"{fmt(r['fps_presented']):>8} {fmt(r['fps_decoded']):>7} "
              f"{lost:>5} {r['gaps']:>5} {r['unreadable'] + r['unmatched']:>4} {fmt(r['kbit_per_s'], '.0f'):>7} "
              f"{fmt(r['host_cpu_pct']):>7} {fmt(r['host_idle_cpu_pct']):>7} {fmt(r['session_cpu_pct']):>7} "
              f"{fmt(r['answer_to_first_frame_ms'], '.0f'):>8} {fmt((r['anchor'] or {}).get('p50_ms')):>7} "
              f"{fmt((r['anchor'] or {}).get('p99_ms')):>7} {fmt(r['anchor_ratio'], '.2f'):>5}")
    print("send50: p50 of draw to the frame's last packet received (capture, encode, send); "
          "page50: p50 of that to presentation (jitter buffer, decode, render); jb: mean jitter buffer "
          "delay; lost: frames dropped by the receiver or decoded but never presented; gaps: frames "
          "missing end to end against 30 fps; bad: codes unreadable or matching no draw; "
          "host/idle/sess: CorvaneHost CPU in % of one core in the session, with none, and the difference; "
          "first: the page's answer to the first frame it shows; b2b: the same picture and codec "
          "from a canvas through a browser-to-browser connection in the same Chromium; ratio: "
          "p50 over b2b p50")
    for r in results:
        if "error" in r:
            continue
        target = TARGETS.get(tuple(int(v) for v in r["size"].split("x")))
        if not target:
            continue
        checks = []
        if "p50_ms" in target:
            checks.append(("p50", r["p50_ms"], f"<= {target['p50_ms']:.0f} ms",
                           r["p50_ms"] is not None and r["p50_ms"] <= target["p50_ms"]))
        if "p99_ms" in target:
            checks.append(("p99", r["p99_ms"], f"<= {target['p99_ms']:.0f} ms",
                           r["p99_ms"] is not None and r["p99_ms"] <= target["p99_ms"]))
        if "fps" in target:
            checks.append(("fps", r["fps_presented"], f">= {target['fps']:.0f}",
                           r["fps_presented"] is not None and r["fps_presented"] >= target["fps"]))
        if "ratio" in target:
            checks.append(("ratio", r["anchor_ratio"], f"<= {target['ratio']}",
                           r["anchor_ratio"] is not None and r["anchor_ratio"] <= target["ratio"]))
        if "first_ms" in target:
            first = r["answer_to_first_frame_ms"]
            checks.append(("first", first, f"<= {target['first_ms']:.0f} ms",
                           first is not None and first <= target["first_ms"]))
        verdict = "met" if all(ok for *_, ok in checks) else "NOT met"
        detail = ", ".join(f"{name} {fmt(v, '.2f' if name == 'ratio' else '.1f')} ({bound}) "
                           f"{'ok' if ok else 'miss'}" for name, v, bound, ok in checks)
        print(f"target {r['size']} {r['codec']}: {verdict}: {detail}")
    print_rows(results)
    for r in results:
        if r.get("first_frame_timeline_ms"):
            steps = ", ".join(f"{k} {v:+.0f}" for k, v in r["first_frame_timeline_ms"].items())
            tick = r.get("first_tick_ms")
            if tick:
                steps += (f"; first tick: capture {tick['capture']}, then encoder {tick['encoder']} "
                          f"({tick['encoder_made']}), then encode {tick['encode']}")
            print(f"first frame {r['size']} {r['codec']}, ms from the answer: {steps}")


# The rows users feel, one line each: the host's figure, its target, and the same work done
# browser to browser in the same Chromium.
ROWS = [
    ("answer -> first frame", "answer_to_first_frame_ms", "first_ms", ".0f"),
    ("glass to glass p99", "p99_ms", "p99_ms", ".1f"),
]


def print_rows(results):
    print(f"{'row':24} {'size':>9} {'codec':>5} {'host':>9} {'target':>11} {'verdict':>7} {'b2b':>9}")
    for label, key, target_key, style in ROWS:
        for r in results:
            if "error" in r:
                continue
            target = TARGETS.get(tuple(int(v) for v in r["size"].split("x")), {}).get(target_key)
            if target is None:
                continue
            value = r[key]
            verdict = "-" if value is None else ("ok" if value <= target else "ABOVE")
            b2b = (r["anchor"] or {}).get(key)
            print(f"{label:24} {r['size']:>9} {r['codec']:>5} {fmt(value, style) + ' ms':>9} "
                  f"{'<= ' + format(target, '.0f') + ' ms':>11} {verdict:>7} "
                  f"{fmt(b2b, style) + (' ms' if b2b is not None else ''):>9}")


async def amain():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--window", help="desk_code_window (default <build>/bench/desk_code_window)")
    parser.add_argument("--seconds", type=float, default=15.0)
    parser.add_argument("--warmup", type=float, default=3.0)
    parser.add_argument("--idle-seconds", type=float, default=5.0)
    parser.add_argument("--codecs", default="h264,vp9,av1")
    parser.add_argument("--sizes", default="1280x720,1920x1080")
    parser.add_argument("--draw-fps", type=int, default=60)
    parser.add_argument("--max-bitrate", type=float,
                        help="changeMaxBitrate after connecting (kbit/s above 50, Mbit/s up to 50)")
    parser.add_argument("--no-anchor", action="store_true",
                        help="skip the browser-to-browser stream measured after each case")
    parser.add_argument("--out", help="write the results as JSON here")
    parser.add_argument("--keep", action="store_true", help="keep each desk's logs (printed)")
    parser.add_argument("--raw", action="store_true", help="put every frame and draw into --out")
    args = parser.parse_args()
    args.window = args.window or os.path.join(args.build, "bench", "desk_code_window")
    codecs = [c.strip().lower() for c in args.codecs.split(",") if c.strip()]
    unknown = [c for c in codecs if c not in CODECS]
    if unknown:
        parser.error(f"unknown codec {unknown}; choose from {sorted(CODECS)}")
    sizes = []
    for s in args.sizes.split(","):
        m = re.fullmatch(r"\s*(\d+)x(\d+)\s*", s)
        if not m:
            parser.error(f"bad size {s!r}")
        sizes.append((int(m[1]), int(m[2])))
    for exe in (args.window, os.path.join(args.build, "quenby-host", "CorvaneHost")):
        if not os.access(exe, os.X_OK):
            print(f"{exe} is missing: build it first (cmake --build {args.build} --target bench)")
            return 1
    # The capture thread's account of its first tick is a debug event.
    os.environ.setdefault("VO_QUENBY_LOG", "quenby_host=info,quenby_media=debug")
    if not world.enter_private_network():
        print("cannot make a network namespace (needs root)")
        return 77

    results = []
    for w, h in sizes:
        for codec in codecs:
            print(f"{w}x{h} {codec} ...", file=sys.stderr, flush=True)
            try:
                results.append(await run_case(args, w, h, codec))
            except (AssertionError, TimeoutError, RuntimeError, OSError, KeyError, TypeError) as e:
                results.append({"size": f"{w}x{h}", "codec": codec, "error": f"{type(e).__name__}: {e}"})
    print_table(results)
    if args.out:
        with open(args.out, "w") as f:
            json.dump({"load_average": os.getloadavg(), "cpus": os.cpu_count(), "results": results}, f, indent=2)
    return 0 if all("error" not in r for r in results) else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(amain()))
