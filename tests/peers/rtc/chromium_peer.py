"""Headless Chromium as a WebRTC peer, driven over DevTools and spoken to in JSON lines.

Usage: chromium_peer.py offer|answer [--relay-only] [--ice-servers JSON] [--trickle] [--video]
With --video the offer also holds a video section (Chromium puts it before the data section).
With --trickle the description goes out at once and candidates follow as {"event":"candidate",...};
{"cmd":"candidate",...} adds one of ours (an empty candidate ends ours).
Runs in the caller's network namespace (tests make one with a veth pair: Chromium gathers no
candidates on loopback alone). Lines in: {"type":"answer"|"offer","sdp":...}, {"cmd":"send","label":..,
"data":..}, {"cmd":"close","label":..}, {"cmd":"eval","js":..}. Lines out: the description, then events
{"event": "open"|"message"|"close"|"datachannel"|"state", ...}. Channels echo text as "echo:<text>";
"close-please" makes Chromium close that channel.
"""
import asyncio
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from chromium_devtools import emit, open_page, read_line  # noqa: E402

PAGE_JS = r"""
window.events = [];
window.channels = {};
function wire(ch) {
  window.channels[ch.label] = ch;
  ch.binaryType = 'arraybuffer';
  ch.onopen = () => events.push({event: 'open', label: ch.label});
  ch.onclose = () => events.push({event: 'close', label: ch.label});
  ch.onmessage = (e) => {
    if (typeof e.data === 'string') {
      if (e.data === 'close-please') { ch.close(); return; }
      events.push({event: 'message', label: ch.label, size: e.data.length,
                   data: e.data.length <= 64 ? e.data : e.data.slice(0, 64)});
      ch.send('echo:' + e.data);
    } else {
      events.push({event: 'binary', label: ch.label, size: e.data.byteLength});
      ch.send(e.data);
    }
  };
}
window.makePc = (config) => {
  window.pc = new RTCPeerConnection(config);
  pc.onconnectionstatechange = () => events.push({event: 'state', state: pc.connectionState});
  pc.onicecandidate = (e) => events.push({event: 'candidate', candidate: e.candidate ? e.candidate.candidate : '',
                                          sdpMid: e.candidate ? e.candidate.sdpMid : null,
                                          sdpMLineIndex: e.candidate ? e.candidate.sdpMLineIndex : null});
  pc.ondatachannel = (e) => {
    events.push({event: 'datachannel', label: e.channel.label, ordered: e.channel.ordered,
                 maxRetransmits: e.channel.maxRetransmits, maxPacketLifeTime: e.channel.maxPacketLifeTime});
    wire(e.channel);
  };
};
window.gathered = () => new Promise((resolve) => {
  if (pc.iceGatheringState === 'complete') return resolve();
  pc.addEventListener('icegatheringstatechange', () => {
    if (pc.iceGatheringState === 'complete') resolve();
  });
});
window.trickle = false;
window.video = false;
window.makeOffer = async () => {
  if (video) pc.addTransceiver('video');
  wire(pc.createDataChannel('cv-control-v1'));
  wire(pc.createDataChannel('second'));
  await pc.setLocalDescription(await pc.createOffer());
  if (!trickle) await gathered();
  return pc.localDescription.sdp;
};
window.makeAnswer = async (sdp) => {
  await pc.setRemoteDescription({type: 'offer', sdp});
  await pc.setLocalDescription(await pc.createAnswer());
  if (!trickle) await gathered();
  return pc.localDescription.sdp;
};
'ready';
"""


async def main():
    mode = sys.argv[1]
    config = {"iceServers": []}
    if "--ice-servers" in sys.argv:
        config["iceServers"] = json.loads(sys.argv[sys.argv.index("--ice-servers") + 1])
    if "--relay-only" in sys.argv:
        config["iceTransportPolicy"] = "relay"
    async with open_page("rtc-chromium-") as cdp:
        await cdp.evaluate(PAGE_JS)
        await cdp.evaluate(f"makePc({json.dumps(config)})")
        if "--trickle" in sys.argv:
            await cdp.evaluate("trickle = true")
        if "--video" in sys.argv:
            await cdp.evaluate("video = true")
        if mode == "offer":
            emit({"type": "offer", "sdp": await cdp.evaluate("makeOffer()")})
            answer = await read_line()
            await cdp.evaluate(f"pc.setRemoteDescription({{type: 'answer', sdp: {json.dumps(answer['sdp'])}}})")
        else:
            offer = await read_line()
            emit({"type": "answer", "sdp": await cdp.evaluate(f"makeAnswer({json.dumps(offer['sdp'])})")})

        commands = asyncio.ensure_future(read_line())
        while True:
            for event in json.loads(await cdp.evaluate("JSON.stringify(events.splice(0))")):
                emit(event)
            done, _ = await asyncio.wait([commands], timeout=0.02)
            if not done:
                continue
            cmd = commands.result()
            if cmd is None:
                break
            if cmd.get("cmd") == "send":
                await cdp.evaluate(f"channels[{json.dumps(cmd['label'])}].send({json.dumps(cmd['data'])})")
            elif cmd.get("cmd") == "close":
                await cdp.evaluate(f"channels[{json.dumps(cmd['label'])}].close()")
            elif cmd.get("cmd") == "candidate":
                init = {k: cmd[k] for k in ("candidate", "sdpMid", "sdpMLineIndex") if k in cmd}
                await cdp.evaluate(f"pc.addIceCandidate({json.dumps(init)})")
            elif cmd.get("cmd") == "eval":
                emit({"event": "eval", "value": await cdp.evaluate(cmd["js"])})
            commands = asyncio.ensure_future(read_line())


if __name__ == "__main__":
    asyncio.run(main())
