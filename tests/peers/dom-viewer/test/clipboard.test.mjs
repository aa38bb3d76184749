// A copy made in the viewer takes the application's selection from its last focus report.
import assert from "node:assert/strict";
import { test } from "node:test";
import { selectedText } from "../src/clipboard.js";

test("the selected part of the focused field", () => {
  const range = (a, b) => `${a.nodeId}:${a.offset}-${b.nodeId}:${b.offset}`;
  const control = (start, end) => ({ kind: "control", nodeId: 4, value: "héllo 世界 😀", selection: { start, end, direction: "none" } });
  const cases = [
    { focus: null, text: "" },
    { focus: { kind: "proxy" }, text: "" },
    { focus: control(0, 12), text: "héllo 世界 😀" },
    { focus: control(6, 8), text: "世界" },
    // a selection made backwards still copies forwards
    { focus: control(8, 6), text: "世界" },
    { focus: control(3, 3), text: "" },
    { focus: { kind: "control", nodeId: 4, value: "abc", selection: null }, text: "" },
    // a password field's value never travels, and nothing is copied from it
    { focus: { kind: "password", nodeId: 5, length: 6, selection: { start: 0, end: 6, direction: "none" } }, text: "" },
    { focus: { kind: "editable", nodeId: 7, selection: { anchor: { nodeId: 9, offset: 1 }, focus: { nodeId: 9, offset: 4 } } },
      text: "9:1-9:4" },
    { focus: { kind: "editable", nodeId: 7, selection: null }, text: "" },
  ];
  for (const { focus, text } of cases) assert.equal(selectedText(focus, range), text, JSON.stringify(focus));
});
