// The state the viewer's bar shows: a live capture whose page is replayed reads as synced, and a
// closed link stops claiming to sync.
import assert from "node:assert/strict";
import { test } from "node:test";
import { stateLabel } from "../src/status.js";

test("the bar's state through a capture's life", () => {
  const recording = { type: "state", state: "recording", message: "" };
  const cases = [
    { state: null, flags: {}, label: "" },
    { state: { state: "connecting", message: "正在打开应用画面" }, flags: {}, label: "正在连接应用：正在打开应用画面" },
    // recording before the first snapshot arrived, then with the page shown
    { state: recording, flags: {}, label: "正在同步" },
    { state: recording, flags: { shown: true }, label: "已同步" },
    { state: { state: "connecting", message: "应用页面已变化，正在重新接入。" }, flags: { shown: true },
      label: "正在连接应用：应用页面已变化，正在重新接入。" },
    { state: { state: "offline", message: "应用已退出" }, flags: { shown: true }, label: "应用已断开：应用已退出" },
    { state: { state: "paused", message: "" }, flags: {}, label: "paused" },
    // the link ended (the application went to stream mode, the bridge quit)
    { state: recording, flags: { shown: true, closed: true }, label: "已停止同步" },
    { state: null, flags: { closed: true }, label: "" },
  ];
  for (const { state, flags, label } of cases) assert.equal(stateLabel(state, flags), label, JSON.stringify({ state, flags }));
});
