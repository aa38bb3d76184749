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
