"""An aiortc peer driven over stdin/stdout, one JSON object per line.

Usage: aiortc_peer.py offer|answer
  offer:  prints {"type":"offer","sdp":...} with the channels "cv-control-v1" and "second",
          then reads {"type":"answer","sdp":...}.
  answer: reads an offer and prints the answer.
Channels echo every message as "echo:<text>" (binary comes back as is); "close-please" makes this
side close the channel. Events are printed as {"event": ..., "label": ...}.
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


def wire(channel):
    @channel.on("open")
    def on_open():
        emit({"event": "open", "label": channel.label})
        channel.send("hello from aiortc")

    @channel.on("message")
    def on_message(message):
        if message == "close-please":
            channel.close()
            return
        if isinstance(message, str):
            emit({"event": "message", "label": channel.label, "data": message})
            channel.send("echo:" + message)
        else:
            emit({"event": "binary", "label": channel.label, "size": len(message)})
            channel.send(message)

    @channel.on("close")
    def on_close():
        emit({"event": "close", "label": channel.label})


async def read_line():
    loop = asyncio.get_running_loop()
    line = await loop.run_in_executor(None, sys.stdin.readline)
    if not line:
        return None
    return json.loads(line)


async def main(mode):
    pc = RTCPeerConnection()

    @pc.on("datachannel")
    def on_datachannel(channel):
        emit({"event": "datachannel", "label": channel.label, "ordered": channel.ordered,
              "maxRetransmits": channel.maxRetransmits, "maxPacketLifeTime": channel.maxPacketLifeTime})
        wire(channel)
        # Incoming channels are open already.
        emit({"event": "open", "label": channel.label})
        channel.send("hello from aiortc")

    @pc.on("connectionstatechange")
    def on_state():
        emit({"event": "state", "state": pc.connectionState})

    if mode == "offer":
        wire(pc.createDataChannel("cv-control-v1"))
        wire(pc.createDataChannel("second"))
        await pc.setLocalDescription(await pc.createOffer())
        emit({"type": "offer", "sdp": pc.localDescription.sdp})
        answer = await read_line()
        await pc.setRemoteDescription(RTCSessionDescription(sdp=answer["sdp"], type="answer"))
    else:
        offer = await read_line()
        await pc.setRemoteDescription(RTCSessionDescription(sdp=offer["sdp"], type="offer"))
        await pc.setLocalDescription(await pc.createAnswer())
        emit({"type": "answer", "sdp": pc.localDescription.sdp})

    # Runs until stdin closes.
    while True:
        line = await read_line()
        if line is None:
            break
    await pc.close()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1]))
