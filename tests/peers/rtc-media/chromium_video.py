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
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from chromium_devtools import emit, open_page, read_line  # noqa: E402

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


async def main():
    async with open_page("rtc-media-chromium-") as dt:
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


asyncio.run(main())
