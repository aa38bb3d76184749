"""Reference figures for the data-channel benchmark: aiortc to aiortc (loopback) and Chromium to
Chromium (two peers in one headless page), 64 KiB messages and a small-message echo.

Run: bench/rtc_peers_bench.sh (makes the network namespace Chromium needs, then runs this file).
Prints one JSON line per measurement.
"""
import asyncio
import json
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "peers"))

TOTAL = 64 << 20
SIZE = 64 * 1024
PINGS = 1000


async def aiortc_pair():
    import aioice.ice
    aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]
    from aiortc import RTCPeerConnection

    a, b = RTCPeerConnection(), RTCPeerConnection()
    out = a.createDataChannel("bench")
    incoming = asyncio.get_running_loop().create_future()
    b.on("datachannel", lambda ch: incoming.set_result(ch))
    await a.setLocalDescription(await a.createOffer())
    await b.setRemoteDescription(a.localDescription)
    await b.setLocalDescription(await b.createAnswer())
    await a.setRemoteDescription(b.localDescription)
    inp = await incoming
    while out.readyState != "open":
        await asyncio.sleep(0.01)

    # Throughput.
    done = asyncio.get_running_loop().create_future()
    got = [0]

    def on_message(m):
        got[0] += len(m)
        if got[0] >= TOTAL and not done.done():
            done.set_result(None)

    inp.on("message", on_message)
    payload = b"x" * SIZE
    start = time.perf_counter()
    sent = 0
    while sent < TOTAL:
        while out.bufferedAmount > 1 << 20:
            await asyncio.sleep(0.001)
        out.send(payload)
        sent += SIZE
    await done
    mbit = TOTAL * 8 / (time.perf_counter() - start) / 1e6
    inp.remove_all_listeners("message")

    # Echo.
    inp.on("message", lambda m: inp.send(m))
    rtts = []
    for _ in range(PINGS):
        back = asyncio.get_running_loop().create_future()
        out.on("message", lambda m, f=back: f.done() or f.set_result(None))
        t = time.perf_counter()
        out.send("ping")
        await back
        rtts.append((time.perf_counter() - t) * 1e3)
        out.remove_all_listeners("message")
    await a.close()
    await b.close()
    return {"peers": "aiortc-aiortc", "mbit_s": round(mbit, 1), "echo_p50_ms": round(statistics.median(rtts), 3)}


PAGE_BENCH = r"""
(async () => {
  const a = new RTCPeerConnection(), b = new RTCPeerConnection();
  a.onicecandidate = (e) => e.candidate && b.addIceCandidate(e.candidate);
  b.onicecandidate = (e) => e.candidate && a.addIceCandidate(e.candidate);
  const out = a.createDataChannel('bench');
  const inP = new Promise((r) => (b.ondatachannel = (e) => r(e.channel)));
  await a.setLocalDescription(await a.createOffer());
  await b.setRemoteDescription(a.localDescription);
  await b.setLocalDescription(await b.createAnswer());
  await a.setRemoteDescription(b.localDescription);
  const inp = await inP;
  if (out.readyState !== 'open') await new Promise((r) => (out.onopen = r));
  const TOTAL = %d, SIZE = %d, PINGS = %d;
  const payload = new Uint8Array(SIZE);
  let got = 0;
  const done = new Promise((r) => (inp.onmessage = (e) => { got += e.data.byteLength || e.data.size || e.data.length; if (got >= TOTAL) r(); }));
  inp.binaryType = 'arraybuffer';
  out.bufferedAmountLowThreshold = 256 * 1024;
  const t0 = performance.now();
  for (let sent = 0; sent < TOTAL; sent += SIZE) {
    if (out.bufferedAmount > (1 << 20)) await new Promise((r) => (out.onbufferedamountlow = r));
    out.send(payload);
  }
  await done;
  const mbit = TOTAL * 8 / ((performance.now() - t0) / 1000) / 1e6;
  inp.onmessage = (e) => inp.send(e.data);
  const rtts = [];
  for (let i = 0; i < PINGS; i++) {
    const back = new Promise((r) => (out.onmessage = r));
    const t = performance.now();
    out.send('ping');
    await back;
    rtts.push(performance.now() - t);
  }
  rtts.sort((x, y) => x - y);
  a.close(); b.close();
  return JSON.stringify({peers: 'chromium-chromium', mbit_s: Math.round(mbit * 10) / 10,
                         echo_p50_ms: Math.round(rtts[rtts.length >> 1] * 1000) / 1000});
})()
""" % (TOTAL, SIZE, PINGS)


async def chromium_pair():
    from chromium_devtools import open_page

    async with open_page("rtc-bench-") as cdp:
        return json.loads(await cdp.evaluate(PAGE_BENCH))


async def main():
    print(json.dumps(await aiortc_pair()), flush=True)
    if "--no-chromium" not in sys.argv:
        print(json.dumps(await chromium_pair()), flush=True)


if __name__ == "__main__":
    asyncio.run(main())
