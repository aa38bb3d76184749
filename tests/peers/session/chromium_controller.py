"""Headless Chromium as the host's controller, driven over DevTools and JSON lines on stdin/stdout.

Input:  {"type":"offer","sdp":...,"codec":"video/VP9"} -> {"type":"answer","sdp":...} once gathered
                                                          (codec: forced with setCodecPreferences)
        {"cmd":"stats"}                                -> {"event":"stats","state":...,"inbound":{...},"codec":...}
        {"cmd":"send","text":...}                      -> sends on the host's "MessageChannel"
        {"cmd":"messages"}                             -> {"event":"messages","list":[...]} (taken)
        {"cmd":"quit"} or end of input ends Chromium.
Run it in a network namespace with a non-loopback interface: Chromium gathers nothing on loopback.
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
window.received = [];
window.channel = null;
pc.ondatachannel = (e) => {
  if (e.channel.label === 'MessageChannel') window.channel = e.channel;
  e.channel.onmessage = (m) => received.push(typeof m.data === 'string' ? m.data : '<binary>');
};
window.video = document.createElement('video');
video.muted = true; video.autoplay = true; video.playsInline = true;
document.body.appendChild(video);
pc.ontrack = (e) => {
  video.srcObject = e.streams[0] || new MediaStream([e.track]);
  video.play().catch(() => {});
};
window.answerFor = async (sdp, codec) => {
  await pc.setRemoteDescription({type: 'offer', sdp});
  if (codec) {
    const wanted = RTCRtpReceiver.getCapabilities('video').codecs
        .filter((c) => c.mimeType.toLowerCase() === codec.toLowerCase());
    for (const t of pc.getTransceivers()) {
      if (t.receiver.track.kind === 'video') t.setCodecPreferences(wanted);
    }
  }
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
  const codecs = {};
  report.forEach((r) => {
    if (r.type === 'inbound-rtp' && r.kind === 'video') inbound = r;
    if (r.type === 'codec') codecs[r.id] = r.mimeType;
  });
  return JSON.stringify({state: pc.connectionState, inbound,
                         codec: inbound && inbound.codecId ? codecs[inbound.codecId] : null});
};
window.sendText = (text) => { if (!channel || channel.readyState !== 'open') return false; channel.send(text); return true; };
window.takeMessages = () => { const list = received; window.received = []; return JSON.stringify(list); };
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
    profile = tempfile.mkdtemp(prefix="session-chromium-")
    log = open(os.path.join(tempfile.gettempdir(), "session-chromium.log"), "w")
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
                    sdp = await dt.evaluate(f"answerFor({json.dumps(msg['sdp'])}, {json.dumps(msg.get('codec'))})")
                    emit({"type": "answer", "sdp": sdp})
                elif msg.get("cmd") == "stats":
                    emit({"event": "stats", **json.loads(await dt.evaluate("videoStats()"))})
                elif msg.get("cmd") == "send":
                    ok = await dt.evaluate(f"sendText({json.dumps(msg['text'])})")
                    emit({"event": "sent", "ok": bool(ok)})
                elif msg.get("cmd") == "messages":
                    emit({"event": "messages", "list": json.loads(await dt.evaluate("takeMessages()"))})
    finally:
        try:
            os.killpg(proc.pid, 9)
        except ProcessLookupError:
            pass
        proc.wait()
        shutil.rmtree(profile, ignore_errors=True)


asyncio.run(main())
