"""aiortc as the viewer of a page's canvas video, driven over stdin/stdout, one JSON object a line.

In:  {"op": "offer", "sdp": ..., "ice": [candidate, ...]}  -> {"event": "answer", "sdp": ...}
     {"op": "ice", "candidate": {...}}                      (a candidate record of the page)
     {"op": "stats"}                                        -> {"event": "stats", "tracks": {...}}
     {"op": "close"}                                        -> {"event": "closed"}; a new offer may follow
Per track (by mid): RTP packets received and lost, frames decoded, milliseconds from the offer to
the first decoded frame and the first frame's CLOCK_MONOTONIC time in seconds (first_at), size, and
the mean colour [r, g, b] of the last sampled frame. The end of input ends the viewer.
Run it where Chromium can reach a non-loopback address (a network namespace of the test).
"""
import asyncio
import os
import sys
import time

from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from chromium_devtools import emit, read_line  # noqa: E402


def candidate(record):
    text = record["candidate"]
    if text.startswith("candidate:"):
        text = text[len("candidate:"):]
    c = candidate_from_sdp(text)
    c.sdpMid = record.get("sdpMid")
    c.sdpMLineIndex = record.get("sdpMLineIndex")
    return c


class Viewer:
    def __init__(self):
        self.pc = None
        self.tracks = {}
        self.offered_at = 0.0
        self.tasks = []

    async def consume(self, mid, track):
        stats = self.tracks.setdefault(mid, {"frames": 0, "first_ms": None, "first_at": None,
                                             "rgb": None, "width": 0, "height": 0})
        while True:
            try:
                frame = await track.recv()
            except Exception:
                return
            stats["frames"] += 1
            stats["width"], stats["height"] = frame.width, frame.height
            if stats["first_ms"] is None:
                stats["first_at"] = time.monotonic()
                stats["first_ms"] = (stats["first_at"] - self.offered_at) * 1000
            if stats["frames"] == 1 or stats["frames"] % 15 == 0:
                pixels = frame.to_ndarray(format="rgb24")
                stats["rgb"] = [round(float(v), 1) for v in pixels.reshape(-1, 3).mean(axis=0)]

    async def offer(self, message):
        await self.close()
        self.pc = pc = RTCPeerConnection()
        self.tracks = {}
        self.offered_at = time.monotonic()

        @pc.on("track")
        def on_track(track):
            t = next((t for t in pc.getTransceivers() if t.receiver.track is track), None)
            mid = t.mid if t is not None else None
            self.tasks.append(asyncio.ensure_future(self.consume(mid, track)))
            if t is not None:
                self.tasks.append(asyncio.ensure_future(self.ask_key_frame(mid, t.receiver)))

        await pc.setRemoteDescription(RTCSessionDescription(sdp=message["sdp"], type="offer"))
        for record in message.get("ice", []):
            await pc.addIceCandidate(candidate(record))
        await pc.setLocalDescription(await pc.createAnswer())
        emit({"event": "answer", "sdp": pc.localDescription.sdp})

    async def ask_key_frame(self, mid, receiver):
        """Asks for a key frame while a track has none to start from, as a browser's receiver does:
        a stream's first packets can come before this end of the link is ready for them (a loaded
        machine), and the sender sends a key frame only when asked; aiortc asks only when its
        buffer overflows."""
        while self.tracks.get(mid, {}).get("frames", 0) == 0:
            await asyncio.sleep(0.5)
            if self.tracks.get(mid, {}).get("frames", 0) > 0:
                return
            report = await receiver.getStats()
            for s in report.values():
                if s.type == "inbound-rtp" and s.packetsReceived > 0:
                    await receiver._send_rtcp_pli(s.ssrc)

    async def stats(self):
        """The tracks' records with the RTP packets received and lost for each, which tell a track
        whose packets never came from one whose packets came but never decoded."""
        out = {mid: dict(record) for mid, record in self.tracks.items()}
        for t in self.pc.getTransceivers() if self.pc is not None else []:
            if t.mid not in out:
                continue
            report = await t.receiver.getStats()
            inbound = [s for s in report.values() if s.type == "inbound-rtp"]
            out[t.mid]["packets"] = sum(s.packetsReceived for s in inbound)
            out[t.mid]["lost"] = sum(s.packetsLost for s in inbound)
        return out

    async def close(self):
        if self.pc is not None:
            await self.pc.close()
            self.pc = None
        for task in self.tasks:
            task.cancel()
        self.tasks = []


async def main():
    viewer = Viewer()
    while True:
        message = await read_line()
        if message is None:
            break
        op = message.get("op")
        if op == "offer":
            await viewer.offer(message)
        elif op == "ice" and viewer.pc is not None:
            await viewer.pc.addIceCandidate(candidate(message["candidate"]))
        elif op == "stats":
            emit({"event": "stats", "tracks": await viewer.stats()})
        elif op == "close":
            await viewer.close()
            emit({"event": "closed"})
    await viewer.close()


asyncio.run(main())
