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

test("the page's own text selected, when no field holds the selection", () => {
  const range = () => "range";
  const page = () => "me: message 3\nbot: message 4";
  const cases = [
    { focus: { kind: "proxy" }, text: "me: message 3\nbot: message 4" },
    // a field's selection wins over the page's, and a password field still gives nothing
    { focus: { kind: "control", nodeId: 4, value: "abc", selection: { start: 0, end: 2, direction: "none" } }, text: "ab" },
    { focus: { kind: "control", nodeId: 4, value: "abc", selection: { start: 1, end: 1, direction: "none" } }, text: "" },
    { focus: { kind: "password", nodeId: 5, length: 6, selection: { start: 0, end: 6, direction: "none" } }, text: "" },
    // an editable region keeps the focus while the page's text is selected elsewhere
    { focus: { kind: "editable", nodeId: 7, selection: null }, text: "me: message 3\nbot: message 4" },
    { focus: null, text: "" },
  ];
  for (const { focus, text } of cases) assert.equal(selectedText(focus, range, page), text, JSON.stringify(focus));
});
