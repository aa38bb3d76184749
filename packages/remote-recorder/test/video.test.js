// The canvas-video source's pure rules: picture hash, eligibility, capture options and frame
// pacing. The source itself runs in Chromium (dom_canvas_video_peer_tests).
import assert from "node:assert/strict";
import { test } from "node:test";
import { captureOptions, copyDue } from "../src/video/canvas.js";
import { createCanvasSource, hashPixels, observe } from "../src/video/source.js";

const pixels = (...rgba) => Uint8ClampedArray.from(rgba.flat());

test("the hash follows the opaque picture and gives up on any transparent pixel", () => {
  const a = hashPixels(pixels([1, 2, 3, 255], [4, 5, 6, 255]));
  assert.equal(typeof a, "number");
  assert.ok(a >= 0 && a <= 0xffffffff);
  assert.equal(hashPixels(pixels([1, 2, 3, 255], [4, 5, 6, 255])), a);
  assert.notEqual(hashPixels(pixels([1, 2, 3, 255], [4, 5, 7, 255])), a);
  assert.notEqual(hashPixels(pixels([4, 5, 6, 255], [1, 2, 3, 255])), a, "order counts");
  assert.equal(hashPixels(pixels()), 2166136261);
  // Seen after an opaque one, and as the very last pixel.
  assert.equal(hashPixels(pixels([1, 2, 3, 255], [4, 5, 6, 254])), null);
  assert.equal(hashPixels(pixels([0, 0, 0, 0], [4, 5, 6, 255])), null);
});

test("a canvas is eligible after two changed ticks in a row and stays so", () => {
  const cases = [
    { hashes: [1, 1, 1, 1], eligible: [false, false, false, false] },
    { hashes: [1, 2, 2, 2], eligible: [false, false, false, false] },
    { hashes: [1, 2, 2, 3], eligible: [false, false, false, false] },
    { hashes: [1, 2, 3], eligible: [false, false, true] },
    { hashes: [1, 2, 3, 3, 3], eligible: [false, false, true, true, true] },
    { hashes: [1, 2, 1, 2, 1], eligible: [false, false, true, true, true] },
  ];
  for (const { hashes, eligible } of cases) {
    let observation;
    const seen = hashes.map((hash) => (observation = observe(observation, hash)).eligible);
    assert.deepEqual(seen, eligible, `hashes ${hashes}`);
  }
  assert.deepEqual(observe(undefined, 7), { hash: 7, changes: 0, eligible: false });
  assert.deepEqual(observe({ hash: 7, changes: 1, eligible: false }, 8), {
    hash: 8,
    changes: 2,
    eligible: true,
  });
});

test("capture options are finite and inside their ranges", () => {
  assert.deepEqual(captureOptions(), { frameRate: 30, maxBitrate: 4000000 });
  assert.deepEqual(captureOptions({ frameRate: undefined }), { frameRate: 30, maxBitrate: 4000000 });
  assert.deepEqual(captureOptions({ frameRate: 1, maxBitrate: 100000 }), {
    frameRate: 1,
    maxBitrate: 100000,
  });
  assert.deepEqual(captureOptions({ frameRate: 60, maxBitrate: 20000000 }), {
    frameRate: 60,
    maxBitrate: 20000000,
  });
  for (const bad of [
    { frameRate: 0.5 },
    { frameRate: 61 },
    { frameRate: NaN },
    { frameRate: Infinity },
    { frameRate: "30" },
    { maxBitrate: 99999 },
    { maxBitrate: 20000001 },
  ]) {
    assert.throws(() => captureOptions(bad), { message: "无效的 Canvas 视频参数。" }, JSON.stringify(bad));
  }
});

test("frame copies keep to the frame rate whatever the display's rate", () => {
  for (const [display, rate] of [
    [60, 30],
    [144, 30],
    [120, 60],
    [75, 24],
  ]) {
    const interval = 1000 / rate;
    let last = 0;
    let copies = 0;
    for (let frame = 1; frame <= display * 10; frame++) {
      const next = copyDue(last, (frame * 1000) / display, interval);
      if (next !== null) {
        last = next;
        copies++;
      }
    }
    assert.ok(Math.abs(copies - rate * 10) <= 1, `${display} Hz at ${rate} fps: ${copies} copies in 10 s`);
  }
  assert.equal(copyDue(100, 120, 33), null);
  assert.equal(copyDue(100, 140, 33), 133);
});

test("a command that is not a canvas-video command is an error of the call", async () => {
  const emitted = [];
  const source = createCanvasSource({
    stream: "6f1c8a36-5d3c-4f39-9d0e-1b7b7c0c2a11",
    stun: null,
    surfaces: () => [],
    node: () => null,
    emit: (r) => emitted.push(r),
  });
  try {
    await assert.rejects(source.receive({ type: "canvas-video" }));
    await assert.rejects(
      source.receive({
        type: "canvas-video",
        stream: "6f1c8a36-5d3c-4f39-9d0e-1b7b7c0c2a11",
        id: "0b9a3c1e-2f4d-4e5a-8b6c-7d8e9f0a1b2c",
        signal: { kind: "offer", sdp: "v=0" },
      }),
      "an offer is the page's own kind",
    );
    // Well formed but without a session: ignored.
    await source.receive({
      type: "canvas-video",
      stream: "6f1c8a36-5d3c-4f39-9d0e-1b7b7c0c2a11",
      id: "0b9a3c1e-2f4d-4e5a-8b6c-7d8e9f0a1b2c",
      signal: { kind: "stop" },
    });
    assert.equal(source.covered(1), false);
    assert.deepEqual(emitted, []);
  } finally {
    source.stop();
  }
});
