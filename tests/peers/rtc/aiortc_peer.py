"""An aiortc peer driven over stdin/stdout, one JSON object per line.

Usage: aiortc_peer.py offer|answer|viewer|controller
  offer:  prints {"type":"offer","sdp":...} with the channels "cv-control-v1" and "second",
          then reads {"type":"answer","sdp":...}.
  answer: reads an offer and prints the answer.
  viewer: a framed viewer (see viewer()): reads {"channels":[...]}, offers them, reads the answer,
          then sends what it is told and reports each frame and reassembled message.
  controller: the host agent's controller (see controller()): reads the host's offer, prints the
          answer, reports the channels the host opens and each message on them, then sends what
          it is told (the viewer's commands, without framing).
Channels echo every message as "echo:<text>" (binary comes back as is); "close-please" makes this
side close the channel. Events are printed as {"event": ..., "label": ...}.
"""
import asyncio
import base64
import json
import sys

import aioice.ice

import os  # noqa: E402

# aioice leaves loopback out of its host addresses; tests run on loopback unless told another
# address (a desk's own network).
ADDRESSES = os.environ.get("CORVANE_AIORTC_ADDRESSES", "127.0.0.1").split(",")
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ADDRESSES

import hashlib  # noqa: E402
import struct  # noqa: E402
import time  # noqa: E402

from aiortc import RTCPeerConnection, RTCSessionDescription  # noqa: E402
from aiortc.exceptions import InvalidStateError  # noqa: E402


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


def frame_reporter(channel, name, hang_up):
    """Reports frames of the bridge's framing and the messages they make up; once hang_up["after"]
    frames have come, hang_up["then"]() runs (the viewer leaving mid-message)."""
    parts = {}

    @channel.on("message")
    def on_message(message):
        if hang_up.get("after") is not None:
            hang_up["after"] -= 1
            if hang_up["after"] <= 0:
                hang_up["after"] = None
                emit({"event": "hanging-up", "label": name})
                hang_up["then"]()
        if isinstance(message, str):
            try:
                msg_id, index, count, chunk = json.loads(message)
            except (ValueError, TypeError):
                emit({"event": "raw", "label": name, "data": message[:200]})
                return
            emit({"event": "frame", "label": name, "kind": "text", "size": len(message),
                  "header": [msg_id, index, count], "units": len(chunk.encode("utf-16-le")) // 2})
            piece = chunk.encode("utf-8")
        else:
            msg_id, index, count = struct.unpack(">III", message[:12])
            emit({"event": "frame", "label": name, "kind": "binary", "size": len(message),
                  "header": [msg_id, index, count]})
            piece = message[12:]
        held = parts.setdefault(msg_id, [])
        held.append(piece)
        if index + 1 == count:
            whole = b"".join(parts.pop(msg_id))
            report = {"event": "message", "label": name, "id": msg_id,
                      "kind": "text" if isinstance(message, str) else "binary",
                      "length": len(whole), "sha256": hashlib.sha256(whole).hexdigest()}
            if isinstance(message, str) and len(whole) <= 4096:
                report["json"] = json.loads(whole)
            emit(report)

    @channel.on("close")
    def on_close():
        emit({"event": "close", "label": name})


def split_message(text):
    """Chunks of at most 8,000 UTF-16 units, no character split."""
    chunks, current, units = [], [], 0
    for ch in text:
        cost = 2 if ord(ch) >= 0x10000 else 1
        if units + cost > 8000:
            chunks.append("".join(current))
            current, units = [], 0
        current.append(ch)
        units += cost
    chunks.append("".join(current))
    return chunks


async def viewer():
    """Commands, one JSON line each:
    {"text": s, "label": l} sends raw text; {"repeat": c, "count": n} sends c*n as text;
    {"binary": n} sends n bytes; {"framed": value, "id": k} sends value in text frames;
    {"framed_text": s, "id": k} sends the message text s as it is in text frames;
    {"invalid_utf8": true} queues bytes that are not UTF-8 as a text message (PPID 51);
    {"close": label} closes a channel;
    {"stall": path} stops reading (the whole event loop waits) until the file exists, at most 60 s;
    {"hang_up": "channel"|"peer", "after": n} closes the channel or the whole connection once n
    more frames have arrived on it;
    {"bytes": base64} sends those bytes as a binary message;
    {"open": label, "name": n, "ordered": ..., ...} opens one more channel on the live connection;
    "times": n repeats a "text", "framed" or "framed_text" send n times."""
    pc = RTCPeerConnection()
    config = await read_line()
    channels = {}
    hang_up = {}
    for spec in config["channels"]:
        name = spec.get("name", spec["label"])
        channel = pc.createDataChannel(spec["label"], **channel_options(spec))
        channels[name] = channel
        frame_reporter(channel, name, hang_up)

        def opened(name=name):
            emit({"event": "open", "label": name})
        channel.on("open", opened)

    @pc.on("connectionstatechange")
    def on_state():
        emit({"event": "state", "state": pc.connectionState})

    await pc.setLocalDescription(await pc.createOffer())
    emit({"type": "offer", "sdp": pc.localDescription.sdp})
    answer = await read_line()
    await pc.setRemoteDescription(RTCSessionDescription(sdp=answer["sdp"], type="answer"))
    await obey(pc, channels, hang_up, "cv-control-v1",
               lambda channel, name: frame_reporter(channel, name, hang_up))
    await pc.close()


def channel_options(spec):
    options = {"ordered": spec.get("ordered", True)}
    if spec.get("maxRetransmits") is not None:
        options["maxRetransmits"] = spec["maxRetransmits"]
    if spec.get("maxPacketLifeTime") is not None:
        options["maxPacketLifeTime"] = spec["maxPacketLifeTime"]
    return options


async def obey(pc, channels, hang_up, default_label, report):
    """Runs the commands of viewer() and controller() until the input ends; `report(channel,
    name)` wires a channel opened here."""
    while True:
        line = await read_line()
        if line is None:
            break
        if "open" in line:
            # A further channel on the live connection, reported under "name" (default its label).
            name = line.get("name", line["open"])
            channel = pc.createDataChannel(line["open"], **channel_options(line))
            channels[name] = channel
            report(channel, name)
            channel.on("open", lambda name=name: emit({"event": "open", "label": name}))
            emit({"event": "done"})
            continue
        channel = channels.get(line.get("label", default_label))
        if channel is None:
            emit({"event": "no-channel", "label": line.get("label", default_label)})
            continue
        try:
            send_command(pc, channel, line, hang_up)
        except InvalidStateError:
            # The other side closed the channel, or it is not open yet.
            emit({"event": "refused", "label": line.get("label", default_label)})
            continue
        emit({"event": "done"})


def send_command(pc, channel, line, hang_up):
    """One command of obey() on one channel."""
    times = line.get("times", 1)
    if "text" in line:
        for _ in range(times):
            channel.send(line["text"])
    elif "repeat" in line:
        channel.send(line["repeat"] * line["count"])
    elif "binary" in line:
        channel.send(b"\x01" * line["binary"])
    elif "bytes" in line:
        channel.send(base64.b64decode(line["bytes"]))
    elif "framed" in line or "framed_text" in line:
        text = line.get("framed_text")
        if text is None:
            text = json.dumps(line["framed"], separators=(",", ":"), ensure_ascii=False)
        chunks = split_message(text)
        for _ in range(times):
            for i, chunk in enumerate(chunks):
                channel.send(json.dumps([line.get("id", 0), i, len(chunks), chunk],
                                        ensure_ascii=False))
    elif "invalid_utf8" in line:
        # aiortc 1.4's private send queue: the bytes go out marked as text (PPID 51).
        transport = channel.transport
        transport._data_channel_queue.append((channel, 51, b"\xff\xfe"))
        asyncio.ensure_future(transport._data_channel_flush())
    elif "close" in line:
        channel.close()
    elif "stall" in line:
        emit({"event": "stalling"})
        deadline = time.monotonic() + 60
        while not os.path.exists(line["stall"]) and time.monotonic() < deadline:
            time.sleep(0.005)
        emit({"event": "resumed"})
    elif "hang_up" in line:
        if line["hang_up"] == "peer":
            hang_up["then"] = lambda: asyncio.ensure_future(pc.close())
        else:
            hang_up["then"] = channel.close
        hang_up["after"] = line["after"]


def message_reporter(channel, name):
    """Reports each message of an unframed channel."""
    @channel.on("message")
    def on_message(message):
        if isinstance(message, str):
            emit({"event": "message", "label": name, "size": len(message), "data": message})
        else:
            emit({"event": "binary", "label": name, "size": len(message)})

    @channel.on("close")
    def on_close():
        emit({"event": "close", "label": name})


async def controller():
    """The host's controller: reads {"type":"offer","sdp":...}, prints {"type":"answer",...} once
    gathered, and reports {"event":"channel","label":...} for each channel the host opens (a later
    one of the same label is named "<label>#2" and so on) and every message on it. Video is taken
    and thrown away. Then obeys viewer()'s commands on the channels named by "label" (default
    "MessageChannel"), with {"times": n} repeating a send."""
    pc = RTCPeerConnection()
    channels = {}

    @pc.on("datachannel")
    def on_datachannel(channel):
        name, n = channel.label, 1
        while name in channels:
            n += 1
            name = f"{channel.label}#{n}"
        channels[name] = channel
        message_reporter(channel, name)
        emit({"event": "channel", "label": name})

    async def drain(track):
        while True:
            try:
                await track.recv()
            except Exception:
                return

    @pc.on("track")
    def on_track(track):
        asyncio.ensure_future(drain(track))

    @pc.on("connectionstatechange")
    def on_state():
        emit({"event": "state", "state": pc.connectionState})

    offer = await read_line()
    await pc.setRemoteDescription(RTCSessionDescription(sdp=offer["sdp"], type="offer"))
    await pc.setLocalDescription(await pc.createAnswer())
    emit({"type": "answer", "sdp": pc.localDescription.sdp})
    await obey(pc, channels, {}, "MessageChannel", message_reporter)
    await pc.close()


async def main(mode):
    if mode == "viewer":
        await viewer()
        return
    if mode == "controller":
        await controller()
        return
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
