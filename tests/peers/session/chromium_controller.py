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
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from chromium_devtools import emit, open_page, read_line  # noqa: E402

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
// The host's channel can open after the first frames decode (SCTP comes up after DTLS, later
// still on a busy machine): a send waits up to 30 s for it.
window.sendText = async (text) => {
  for (let i = 0; i < 300 && (!channel || channel.readyState !== 'open'); ++i) {
    await new Promise((r) => setTimeout(r, 100));
  }
  if (!channel || channel.readyState !== 'open') return false;
  channel.send(text);
  return true;
};
window.takeMessages = () => { const list = received; window.received = []; return JSON.stringify(list); };
'ready';
"""


async def main():
    async with open_page("session-chromium-") as dt:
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


asyncio.run(main())
