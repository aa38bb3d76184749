// The shared protocol cases: every record the viewer's schemas accept or refuse, as listed in
// protocol-cases.json (the bridge's readers run the same file).
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";
import * as protocol from "../src/index.js";

const cases = JSON.parse(readFileSync(new URL("./protocol-cases.json", import.meta.url), "utf8"));

// {"$repeat": s, "count": n} stands for s repeated n times.
function expand(value) {
  if (Array.isArray(value)) return value.map(expand);
  if (value && typeof value === "object") {
    if (typeof value.$repeat === "string") return value.$repeat.repeat(value.count);
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, expand(v)]));
  }
  return value;
}

test("every shared case names a schema of the module", () => {
  for (const c of cases) assert.ok(protocol[`${c.schema}`], `${c.name}: ${c.schema}`);
});

for (const c of cases) {
  test(`${c.schema}: ${c.name}`, () => {
    const value = expand(c.value);
    const result = protocol[c.schema].safeParse(value);
    let ok = result.success;
    // The viewer reads the recording event inside an "event" record with its header schema.
    if (ok && value.type === "event" && typeof value.event === "string") {
      ok = protocol.eventHeaderSchema.safeParse(JSON.parse(value.event)).success;
    }
    assert.equal(ok, c.viewer, JSON.stringify(result.error?.issues ?? null));
  });
}

test("the refinement texts reach the viewer", () => {
  const stream = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  const input = protocol.bridgeCommandSchema.safeParse({
    type: "application-input",
    id: stream,
    command: { type: "open" },
  });
  assert.deepEqual(
    input.error.issues.map((i) => i.message),
    ["Only scoped player input is accepted."],
  );
  const unscoped = protocol.bridgeMessageSchema.safeParse({ type: "reset", stream });
  assert.deepEqual(
    unscoped.error.issues.map((i) => i.message),
    ["Only binary surfaces may be unscoped."],
  );
});

test("a surfaces frame carries PNG bytes only", () => {
  const stream = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  const rect = { x: -5, y: 0, width: 10, height: 10 };
  const frame = (image) => ({ nodeId: 1, rect, clip: rect, imageId: "a".repeat(64), image });
  const png = Uint8Array.from([137, 80, 78, 71, 13, 10, 26, 10, 0]);
  const parse = (image) =>
    protocol.surfacesMessageSchema.safeParse({ type: "surfaces", stream, frames: [frame(image)] })
      .success;
  assert.equal(parse(png), true);
  assert.equal(parse(png.subarray(0, 7)), false);
  assert.equal(parse(Uint8Array.from([1, 2, 3, 4, 5, 6, 7, 8])), false);
});

test("the player link's origins are a setting", () => {
  const url = "https://player.example.net/?device=1";
  assert.equal(protocol.quenbyUrlSchema.safeParse(url).success, false);
  protocol.setQuenbyOrigins(["https://player.example.net"]);
  try {
    assert.equal(protocol.quenbyUrlSchema.safeParse(url).success, true);
    assert.equal(protocol.quenbyUrlSchema.safeParse("https://player.example.net/x").success, false);
  } finally {
    protocol.setQuenbyOrigins(["https://quenby.corvane.example", "https://quenby-test.corvane.example"]);
  }
});

test("upload constants", () => {
  assert.equal(protocol.FILE_CHUNK, 24576);
  assert.equal(protocol.FILE_MAX, 20971520);
  assert.equal(protocol.FILE_TOTAL, 104857600);
});

// The recorder's zod-free check answers as the schema does.
test("isVideoCommand agrees with videoCommandSchema", async () => {
  const { isVideoCommand } = await import("../src/checks.js");
  const stream = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  const id = "0b7f3c2e-5a1d-4c8e-9f00-3d2a1b4c5e6f";
  const command = (signal, extra = {}) => ({ type: "canvas-video", stream, id, signal, ...extra });
  const candidate = { candidate: "candidate:1 1 udp 1 127.0.0.1 9 typ host", sdpMid: "0", sdpMLineIndex: 0 };
  const values = [
    command({ kind: "answer", sdp: "v=0" }),
    command({ kind: "answer", sdp: "" }),
    command({ kind: "answer", sdp: "x".repeat(100000) }),
    command({ kind: "answer", sdp: "x".repeat(100001) }),
    command({ kind: "answer", sdp: 5 }),
    command({ kind: "answer", sdp: "v=0", extra: 1 }),
    command({ kind: "answer" }),
    command({ kind: "ice", candidate }),
    command({ kind: "ice", candidate: { ...candidate, usernameFragment: "abc" } }),
    command({ kind: "ice", candidate: { ...candidate, usernameFragment: null } }),
    command({ kind: "ice", candidate: { ...candidate, usernameFragment: "u".repeat(257) } }),
    command({ kind: "ice", candidate: { ...candidate, sdpMid: null, sdpMLineIndex: null } }),
    command({ kind: "ice", candidate: { ...candidate, sdpMid: "m".repeat(65) } }),
    command({ kind: "ice", candidate: { ...candidate, sdpMLineIndex: 8 } }),
    command({ kind: "ice", candidate: { ...candidate, sdpMLineIndex: 9 } }),
    command({ kind: "ice", candidate: { ...candidate, sdpMLineIndex: -1 } }),
    command({ kind: "ice", candidate: { ...candidate, sdpMLineIndex: 0.5 } }),
    command({ kind: "ice", candidate: { ...candidate, candidate: "c".repeat(4097) } }),
    command({ kind: "ice", candidate: { candidate: "c", sdpMid: "0" } }),
    command({ kind: "ice", candidate: { ...candidate, other: true } }),
    command({ kind: "ice", candidate: [candidate] }),
    command({ kind: "ready", nodeId: 0 }),
    command({ kind: "ready", nodeId: 9007199254740991 }),
    command({ kind: "ready", nodeId: 9007199254740992 }),
    command({ kind: "ready", nodeId: -1 }),
    command({ kind: "ready", nodeId: "1" }),
    command({ kind: "stop" }),
    command({ kind: "stop", nodeId: 1 }),
    command({ kind: "offer", sdp: "v=0" }),
    command({ kind: "stop" }, { extra: 1 }),
    command({ kind: "stop" }, { stream: stream.toUpperCase() }),
    command({ kind: "stop" }, { stream: "not-a-uuid" }),
    command({ kind: "stop" }, { id: "00000000-0000-0000-0000-000000000000" }),
    command({ kind: "stop" }, { id: "67e55044-10b1-926f-9247-bb680e5fe0c8" }),
    command({ kind: "stop" }, { type: "canvas" }),
    command(null),
    command([]),
    { type: "canvas-video", stream, signal: { kind: "stop" } },
    null,
    [],
    "canvas-video",
    ...cases.filter((c) => c.value?.type === "canvas-video").map((c) => expand(c.value)),
  ];
  for (const value of values) {
    assert.equal(isVideoCommand(value), protocol.videoCommandSchema.safeParse(value).success,
      JSON.stringify(value).slice(0, 200));
  }
});
