// The capture's state as the viewer's bar shows it, in the page's language. "recording" is the
// steady state of a live capture: once the replay shows the application's page it reads as done,
// not as work still going on, and a closed link no longer claims to follow the application.
const STATES = { idle: "空闲", connecting: "正在连接应用", recording: "正在同步", offline: "应用已断开" };

// state: the last "state" message (or null); shown: the replay shows the current stream's page;
// closed: the link to the bridge has ended.
export function stateLabel(state, { shown = false, closed = false } = {}) {
  if (closed) return state ? "已停止同步" : "";
  if (!state) return "";
  const name = state.state === "recording" && shown ? "已同步" : STATES[state.state] || state.state;
  return name + (state.message ? "：" + state.message : "");
}

// Whether a "state" message replaces the error the status line shows: a capture that left its page
// (reattaching, the application gone or unreachable) tells why in its own state, and an error
// about the page it left (its screenshots paused as the application quit) would contradict it.
export function replacesError(state) {
  return state !== null && state.state !== "recording";
}

// The application's windows as the bar lists them, the active one marked. A capture that lost its
// page and finds no window left keeps waiting ("connecting") and attaches the next window that
// opens: the bar says so while it waits, instead of an empty list beside the reconnecting state.
export const NO_WINDOW = "应用当前没有打开的窗口，打开窗口后自动接入";

export function tabsLabel(m, { waiting = false } = {}) {
  if (!m) return "";
  if (m.tabs.length === 0) return waiting ? NO_WINDOW : "";
  return m.tabs.map((t) => (t.id === m.active ? "▸ " : "") + (t.title || t.site)).join("  |  ");
}
