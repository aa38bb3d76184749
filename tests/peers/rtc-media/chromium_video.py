"""Headless Chromium receiving video, driven over DevTools and over stdin/stdout (JSON lines).

Input:  {"type":"offer","sdp":...}  -> prints {"type":"answer","sdp":...} once gathering is done
        {"cmd":"stats"}             -> prints {"event":"stats", "state":..., "inbound": {...}}
        {"cmd":"quit"} or end of input ends Chromium.
Run it inside a network namespace with a non-loopback interface: Chromium gathers no candidates
on loopback alone.
"""
import asyncio
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

import websockets

FLAGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--allow-loopback-in-peer-connection", "--disable-features=WebRtcHideLocalIpsWithMdns",
    "--autoplay-policy=no-user-gesture-required",
    "--remote-debugging-port=0", "--remote-debugging-address=127.0.0.1",
]

PAGE = r"""
window.pc = new RTCPeerConnection();
window.video = document.createElement('video');
video.muted = true; video.autoplay = true; video.playsInline = true;
document.body.appendChild(video);
pc.ontrack = (e) => {
  video.srcObject = e.streams[0] || new MediaStream([e.track]);
  video.play().catch(() => {});
};
window.answerFor = async (sdp) => {
  await pc.setRemoteDescription({type: 'offer', sdp});
  await pc.setLocalDescription(await pc.createAnswer());
  await new Promise((resolve) => {
    if (pc.iceGatheringState === 'complete') return resolve();
    pc.addEventListener('icegatheringstatechange', () => {
      if (pc.iceGatheringState === 'complete') resolve();
    });
  });
  return pc.localDescription.sdp;
};
window.videoStats = async () => {
  const report = await pc.getStats();
  let inbound = null;
  report.forEach((r) => {
    if (r.type === 'inbound-rtp' && r.kind === 'video') inbound = r;
  });
  return JSON.stringify({state: pc.connectionState, inbound});
};
'ready';
"""


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


async def read_line():
    loop = asyncio.get_running_loop()
    line = await loop.run_in_executor(None, sys.stdin.readline)
    return json.loads(line) if line.strip() else None


class DevTools:
    def __init__(self, ws):
        self.ws = ws
        self.next_id = 0

    async def evaluate(self, expression):
        self.next_id += 1
        await self.ws.send(json.dumps({"id": self.next_id, "method": "Runtime.evaluate",
                                       "params": {"expression": expression, "awaitPromise": True,
                                                  "returnByValue": True}}))
        while True:
            reply = json.loads(await self.ws.recv())
            if reply.get("id") == self.next_id:
                result = reply.get("result", {})
                if "exceptionDetails" in result:
                    raise RuntimeError(json.dumps(result["exceptionDetails"]))
                return result.get("result", {}).get("value")


def start_chromium(profile, log):
    binary = shutil.which("chromium") or "/usr/bin/chromium"
    proc = subprocess.Popen([binary, *FLAGS, f"--user-data-dir={profile}", "about:blank"],
                            stdout=log, stderr=log, start_new_session=True)
    port_file = os.path.join(profile, "DevToolsActivePort")
    deadline = time.time() + 60
    while time.time() < deadline:
        if os.path.exists(port_file):
            lines = open(port_file).read().split("\n")
            if len(lines) >= 2 and lines[0]:
                return proc, int(lines[0])
        time.sleep(0.1)
    raise RuntimeError("Chromium did not open its DevTools port")


async def main():
    profile = tempfile.mkdtemp(prefix="rtc-media-chromium-")
    log = open(os.path.join(tempfile.gettempdir(), "rtc-media-chromium.log"), "w")
    proc, port = start_chromium(profile, log)
    try:
        targets = json.loads(urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=30).read())
        page = next(t for t in targets if t.get("type") == "page")
        async with websockets.connect(page["webSocketDebuggerUrl"], max_size=None) as ws:
            dt = DevTools(ws)
            await dt.evaluate(PAGE)
            emit({"event": "ready"})
            while True:
                msg = await read_line()
                if msg is None or msg.get("cmd") == "quit":
                    break
                if msg.get("type") == "offer":
                    sdp = await dt.evaluate(f"answerFor({json.dumps(msg['sdp'])})")
                    emit({"type": "answer", "sdp": sdp})
                elif msg.get("cmd") == "stats":
                    stats = json.loads(await dt.evaluate("videoStats()"))
                    emit({"event": "stats", **stats})
    finally:
        try:
            os.killpg(proc.pid, 9)
        except ProcessLookupError:
            pass
        proc.wait()
        shutil.rmtree(profile, ignore_errors=True)


asyncio.run(main())
