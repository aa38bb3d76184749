// The DOM viewer's framing against the bridge's rules: chunk sizes, frame order, binary packets.
import assert from "node:assert/strict";
import { test } from "node:test";
import { BinaryFrames, decodePacket, sendFramed, splitMessage, TextFrames } from "../src/framing.js";

test("texts are cut at 8000 UTF-16 units without splitting a character", () => {
  const cases = [
    { text: "", lengths: [0] },
    { text: "x".repeat(8000), lengths: [8000] },
    { text: "x".repeat(8001), lengths: [8000, 1] },
    // the 8000th unit would be the first half of an emoji: it starts the next chunk
    { text: "x".repeat(7999) + "😀" + "y", lengths: [7999, 3] },
  ];
  for (const { text, lengths } of cases) {
    const chunks = splitMessage(text);
    assert.deepEqual(chunks.map((c) => c.length), lengths);
    assert.equal(chunks.join(""), text);
  }
});

test("inbound text frames: whole messages, and the errors the bridge's rules name", () => {
  const frames = new TextFrames();
  assert.deepEqual(frames.accept(JSON.stringify([0, 0, 1, '{"type":"ready"}'])), { type: "ready" });
  assert.equal(frames.accept(JSON.stringify([1, 0, 2, '{"a":'])), undefined);
  assert.deepEqual(frames.accept(JSON.stringify([1, 1, 2, '"é😀"}'])), { a: "é😀" });
  const failures = [
    { frames: [[2, 0, 0, ""]], error: "invalid frame" },
    { frames: [[2, 0, 8193, ""]], error: "invalid frame" },
    { frames: [[2, 0, 1, "x".repeat(8001)]], error: "invalid frame" },
    { frames: [[2, 1, 2, "x"]], error: "missing frame" },
    { frames: [[2, 0, 3, "["], [3, 0, 2, "1"]], error: "interleaved frame" },
    { frames: [[2, 0, 3, "["], [2, 2, 3, "1"]], error: "frame order" },
    { frames: [[2, 0, 3, "["], [2, 1, 4, "1"]], error: "frame order" },
    { frames: [[2, 0, 1, "x", 5]], error: "invalid frame" },
  ];
  for (const { frames: list, error } of failures) {
    const f = new TextFrames();
    assert.throws(() => list.forEach((frame) => f.accept(JSON.stringify(frame))), { message: error });
  }
});

test("binary frames make a packet whose blobs take their places in the head", () => {
  const png = Uint8Array.from([137, 80, 78, 71, 13, 10, 26, 10, 1, 2, 3]);
  const other = Uint8Array.from([9, 9]);
  const head = new TextEncoder().encode(JSON.stringify({
    type: "surfaces", stream: "s",
    frames: [{ nodeId: 4, image: { $bytes: 0, length: png.length } }, { nodeId: 5, image: { $bytes: 1, length: 2 } },
             { nodeId: 6 }],
  }));
  const packet = new Uint8Array(4 + head.length + png.length + other.length);
  new DataView(packet.buffer).setUint32(0, head.length);
  packet.set(head, 4);
  packet.set(png, 4 + head.length);
  packet.set(other, 4 + head.length + png.length);

  // cut into frames of at most 8 bytes behind the 12-byte header
  const frames = [];
  const count = Math.ceil(packet.length / 8);
  for (let i = 0; i < count; i++) {
    const frame = new Uint8Array(12 + Math.min(8, packet.length - i * 8));
    const view = new DataView(frame.buffer);
    view.setUint32(0, 7);
    view.setUint32(4, i);
    view.setUint32(8, count);
    frame.set(packet.subarray(i * 8, i * 8 + 8), 12);
    frames.push(frame.buffer);
  }
  const binary = new BinaryFrames();
  let whole;
  for (const f of frames) whole = binary.accept(f);
  const message = decodePacket(whole);
  assert.deepEqual([...message.frames[0].image], [...png]);
  assert.deepEqual([...message.frames[1].image], [...other]);
  assert.equal(message.frames[2].image, undefined);

  assert.throws(() => new BinaryFrames().accept(frames[1]), { message: "binary frame order" });
  const truncated = whole.slice(0, whole.length - 1);
  assert.throws(() => decodePacket(truncated), { message: "bad blob reference" });
});

test("sending waits while the channel holds more than the threshold and stops when it closes", async () => {
  const sent = [];
  const channel = { bufferedAmount: 300000, readyState: "open", send: (t) => sent.push(JSON.parse(t)) };
  setTimeout(() => { channel.bufferedAmount = 0; }, 30);
  await sendFramed(channel, 3, { text: "x".repeat(9000) });
  assert.deepEqual(sent.map(([id, index, count]) => [id, index, count]), [[3, 0, 2], [3, 1, 2]]);
  assert.deepEqual(JSON.parse(sent.map((f) => f[3]).join("")), { text: "x".repeat(9000) });

  const closed = { bufferedAmount: 300000, readyState: "closing", send() {} };
  await assert.rejects(sendFramed(closed, 4, {}), { message: "channel closed" });
});
