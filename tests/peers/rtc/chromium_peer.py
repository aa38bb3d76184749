"""Headless Chromium as a WebRTC peer, driven over DevTools and spoken to in JSON lines.

Usage: chromium_peer.py offer|answer [--relay-only] [--ice-servers JSON] [--trickle]
With --trickle the description goes out at once and candidates follow as {"event":"candidate",...};
{"cmd":"candidate",...} adds one of ours (an empty candidate ends ours).
Runs in the caller's network namespace (tests make one with a veth pair: Chromium gathers no
candidates on loopback alone). Lines in: {"type":"answer"|"offer","sdp":...}, {"cmd":"send","label":..,
"data":..}, {"cmd":"close","label":..}, {"cmd":"eval","js":..}. Lines out: the description, then events
{"event": "open"|"message"|"close"|"datachannel"|"state", ...}. Channels echo text as "echo:<text>";
"close-please" makes Chromium close that channel.
"""
import asyncio
import ctypes
import json
import signal
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

import websockets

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
window.makeOffer = async () => {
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


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


class Cdp:
    def __init__(self, ws):
        self.ws = ws
        self.next_id = 0

    async def call(self, method, **params):
        self.next_id += 1
        my_id = self.next_id
        await self.ws.send(json.dumps({"id": my_id, "method": method, "params": params}))
        while True:
            msg = json.loads(await self.ws.recv())
            if msg.get("id") == my_id:
                if "error" in msg:
                    raise RuntimeError(msg["error"])
                return msg["result"]

    async def eval(self, js):
        r = await self.call("Runtime.evaluate", expression=js, awaitPromise=True, returnByValue=True)
        if "exceptionDetails" in r:
            raise RuntimeError(json.dumps(r["exceptionDetails"]))
        return r["result"].get("value")


def die_with_parent():
    # PR_SET_PDEATHSIG: a harness killed outright takes its browser with it.
    ctypes.CDLL("libc.so.6").prctl(1, signal.SIGKILL)


def start_chromium(profile):
    args = [
        "chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--allow-loopback-in-peer-connection", "--disable-features=WebRtcHideLocalIpsWithMdns",
        "--remote-debugging-port=0", "--remote-debugging-address=127.0.0.1",
        "--user-data-dir=" + profile, "about:blank",
    ]
    log = open(os.path.join(profile, "chromium.log"), "w")
    proc = subprocess.Popen(args, stdout=log, stderr=log, start_new_session=True, preexec_fn=die_with_parent)
    port_file = os.path.join(profile, "DevToolsActivePort")
    deadline = time.time() + 60
    while time.time() < deadline:
        if os.path.exists(port_file):
            lines = open(port_file).read().split("\n")
            if len(lines) >= 2 and lines[0]:
                return proc, int(lines[0])
        time.sleep(0.1)
    raise RuntimeError("chromium did not start")


async def read_line():
    loop = asyncio.get_running_loop()
    line = await loop.run_in_executor(None, sys.stdin.readline)
    return json.loads(line) if line else None


async def main():
    mode = sys.argv[1]
    config = {"iceServers": []}
    if "--ice-servers" in sys.argv:
        config["iceServers"] = json.loads(sys.argv[sys.argv.index("--ice-servers") + 1])
    if "--relay-only" in sys.argv:
        config["iceTransportPolicy"] = "relay"
    profile = tempfile.mkdtemp(prefix="rtc-chromium-")
    proc = None
    try:
        proc, port = start_chromium(profile)
        targets = json.loads(urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list").read())
        page = next(t for t in targets if t["type"] == "page")
        async with websockets.connect(page["webSocketDebuggerUrl"], max_size=None) as ws:
            cdp = Cdp(ws)
            await cdp.eval(PAGE_JS)
            await cdp.eval(f"makePc({json.dumps(config)})")
            if "--trickle" in sys.argv:
                await cdp.eval("trickle = true")
            if mode == "offer":
                emit({"type": "offer", "sdp": await cdp.eval("makeOffer()")})
                answer = await read_line()
                await cdp.eval(f"pc.setRemoteDescription({{type: 'answer', sdp: {json.dumps(answer['sdp'])}}})")
            else:
                offer = await read_line()
                emit({"type": "answer", "sdp": await cdp.eval(f"makeAnswer({json.dumps(offer['sdp'])})")})

            commands = asyncio.ensure_future(read_line())
            while True:
                for event in json.loads(await cdp.eval("JSON.stringify(events.splice(0))")):
                    emit(event)
                done, _ = await asyncio.wait([commands], timeout=0.02)
                if not done:
                    continue
                cmd = commands.result()
                if cmd is None:
                    break
                if cmd.get("cmd") == "send":
                    await cdp.eval(f"channels[{json.dumps(cmd['label'])}].send({json.dumps(cmd['data'])})")
                elif cmd.get("cmd") == "close":
                    await cdp.eval(f"channels[{json.dumps(cmd['label'])}].close()")
                elif cmd.get("cmd") == "candidate":
                    init = {k: cmd[k] for k in ("candidate", "sdpMid", "sdpMLineIndex") if k in cmd}
                    await cdp.eval(f"pc.addIceCandidate({json.dumps(init)})")
                elif cmd.get("cmd") == "eval":
                    emit({"event": "eval", "value": await cdp.eval(cmd["js"])})
                commands = asyncio.ensure_future(read_line())
    finally:
        if proc:
            os.killpg(proc.pid, 15)
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, 9)
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    asyncio.run(main())
