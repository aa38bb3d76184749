"""aiortc receiving video, driven over stdin/stdout with one JSON object per line.

Reads {"type":"offer","sdp":...}, prints {"type":"answer","sdp":...}, then prints
{"event":"frames","count":n,"width":w,"height":h} as frames are decoded. Any further input line
(or the end of input) closes the connection.
"""
import asyncio
import json
import sys

import aioice.ice

# aioice leaves loopback out of its host addresses; tests run on loopback only.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

from aiortc import RTCPeerConnection, RTCSessionDescription  # noqa: E402


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


async def read_line():
    loop = asyncio.get_running_loop()
    line = await loop.run_in_executor(None, sys.stdin.readline)
    return json.loads(line) if line.strip() else None


async def main():
    pc = RTCPeerConnection()
    decoded = 0

    async def consume(track):
        nonlocal decoded
        while True:
            try:
                frame = await track.recv()
            except Exception:
                return
            decoded += 1
            if decoded == 1 or decoded % 10 == 0:
                emit({"event": "frames", "count": decoded, "width": frame.width, "height": frame.height})

    @pc.on("track")
    def on_track(track):
        emit({"event": "track", "kind": track.kind})
        if track.kind == "video":
            asyncio.ensure_future(consume(track))

    @pc.on("connectionstatechange")
    def on_state():
        emit({"event": "state", "state": pc.connectionState})

    offer = await read_line()
    await pc.setRemoteDescription(RTCSessionDescription(sdp=offer["sdp"], type="offer"))
    await pc.setLocalDescription(await pc.createAnswer())
    emit({"type": "answer", "sdp": pc.localDescription.sdp})
    await read_line()
    await pc.close()


asyncio.run(main())
