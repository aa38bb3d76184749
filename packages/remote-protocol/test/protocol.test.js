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
