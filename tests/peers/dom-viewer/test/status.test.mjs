// The state the viewer's bar shows: a live capture whose page is replayed reads as synced, and a
// closed link stops claiming to sync.
import assert from "node:assert/strict";
import { test } from "node:test";
import { NO_WINDOW, replacesError, stateLabel, tabsLabel } from "../src/status.js";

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

test("the bar's window list, and no window at all", () => {
  const tab = (id, title, site = "") => ({ id, kind: "application", title, site });
  const none = { active: "", tabs: [] };
  const cases = [
    { m: { active: "b", tabs: [tab("a", "主窗口"), tab("b", "", "docs.example")] }, flags: {},
      label: "主窗口  |  ▸ docs.example" },
    { m: { active: "a", tabs: [tab("a", "Corvane Fixture")] }, flags: { waiting: true }, label: "▸ Corvane Fixture" },
    // the window closed while the application runs: the capture waits for the next one
    { m: none, flags: { waiting: true }, label: NO_WINDOW },
    // an opening that failed, or a closed link, waits for nothing
    { m: none, flags: {}, label: "" },
    { m: null, flags: { waiting: true }, label: "" },
  ];
  for (const { m, flags, label } of cases) assert.equal(tabsLabel(m, flags), label, JSON.stringify({ m, flags }));
});

test("which capture states replace an error in the status line", () => {
  const cases = [
    // the application quit: its page's paused screenshots no longer matter
    { state: { state: "idle", message: "应用已退出，请重新打开。" }, replaces: true },
    { state: { state: "connecting", message: "应用页面已变化，正在重新接入。" }, replaces: true },
    { state: { state: "offline", message: "应用已断开" }, replaces: true },
    // still capturing the same page: an error about it stands
    { state: { state: "recording", message: "" }, replaces: false },
    { state: null, replaces: false },
  ];
  for (const { state, replaces } of cases) assert.equal(replacesError(state), replaces, JSON.stringify(state));
});
