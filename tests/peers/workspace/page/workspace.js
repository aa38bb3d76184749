// The stand-in service's workspace page: confirm the pairing code, list the device's
// catalogue, open an application in DOM mode (the DOM viewer) or in stream mode (the player link).
"use strict";

const statusLine = document.getElementById("status");
let device = null;

async function call(path, body) {
  const init = { headers: { "x-workspace": "1" } };
  if (body !== undefined) {
    init.method = "POST";
    init.headers["content-type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  const response = await fetch("/workspace/api/" + path, init);
  return response.json();
}

function show(text) {
  statusLine.textContent = text;
}

function cell(row, content) {
  const td = row.insertCell();
  if (content instanceof Node) td.append(content);
  else td.textContent = content;
  return td;
}

// A double click acts once: its second click (detail 2) would open a second tab, and a second
// open of one application takes the screen from the first, whose request then never ends.
function button(label, action) {
  const b = document.createElement("button");
  b.textContent = label;
  b.addEventListener("click", (event) => {
    if (event.detail <= 1) action();
  });
  return b;
}

async function devices() {
  const list = await call("devices");
  const body = document.getElementById("devices");
  body.replaceChildren();
  for (const d of list) {
    const row = body.insertRow();
    cell(row, d.name || d.id);
    cell(row, (d.paired ? "已配对" : "未配对") + (d.online ? "，在线" : "，离线"));
    cell(row, d.paired ? button("选择", () => choose(d.id)) : "");
  }
  if (!device) {
    const paired = list.find((d) => d.paired);
    if (paired) device = paired.id;
  }
  return list;
}

function choose(id) {
  device = id;
  return discover(false);
}

async function pair(code) {
  const result = await call("pair", { code });
  if (!result.ok) {
    show(result.error);
    return result;
  }
  device = result.device.id;
  show("已配对：" + (result.device.name || result.device.id));
  await devices();
  return result;
}

async function command(body) {
  if (!device) return { error: "没有已配对的设备" };
  return call("command", { device, command: body });
}

// The catalogue ("stream-applications") out of a held result.
async function discover(refresh) {
  const result = await command({ type: "discover", refresh: !!refresh });
  const message = (result.messages || [])[0];
  const body = document.getElementById("apps");
  body.replaceChildren();
  if (!message || message.type !== "stream-applications") {
    show("无法列出应用：" + (result.error || (message && message.message) || "没有应答"));
    return { error: result.error || (message && message.message) || "no catalogue", result };
  }
  for (const app of message.applications) {
    const row = body.insertRow();
    const icon = document.createElement("img");
    if (app.icon) icon.src = app.icon;
    cell(row, app.icon ? icon : "");
    cell(row, app.title);
    const actions = cell(row, "");
    if (app.dom) actions.append(button("DOM 模式", () => domTab(app)));
    actions.append(button("画面模式", () => streamTab(app)));
  }
  show("");
  return { applications: message.applications };
}

// The DOM viewer tab tells its own progress; the status line here only says where it went, so
// that an earlier stream-mode line does not linger beside it.
function domTab(app) {
  abandonStreamOpening(app.id);
  const tab = window.open(domLink(app.id), "_blank");
  show(tab ? "「" + app.title + "」的 DOM 模式已在新标签页打开。"
           : "浏览器拦截了新标签页，请允许本页打开弹出窗口后重试。");
  return tab;
}

function domLink(applicationId) {
  const query = new URLSearchParams({ device, app: applicationId });
  return "/dom-viewer/?" + query.toString();
}

// "open" asks the bridge to show the application in stream mode; its held answer carries the
// "window-stream" player link.
async function openStream(applicationId) {
  const id = crypto.randomUUID();
  const result = await command({ type: "open", id, applicationId });
  const messages = (result.messages || []).map((m) => m.message || m);
  const stream = messages.find((m) => m.type === "window-stream");
  const ready = messages.find((m) => m.type === "application-ready");
  const failure = result.error || messages.find((m) => m.type === "error" || m.state === "offline");
  return { id, link: stream ? stream.url : null, resize: stream ? stream.resize : null, ready,
           messages, error: stream ? null : failure || result };
}

// What went wrong, as a sentence: the bridge's own text where it gave one.
function failureText(failure) {
  if (typeof failure === "string") return failure;
  if (failure && typeof failure.message === "string" && failure.message) return failure.message;
  if (failure && typeof failure.error === "string" && failure.error) return failure.error;
  return "没有应答";
}

// The tab is opened at the click, while the browser still counts it as the user's: the answer
// can take many seconds (a running application may be quit and started again), and a tab opened
// then would be blocked. It shows progress until the player link arrives. While one opening of an
// application runs, another click on it waits for that one instead of racing it.
const streamOpenings = new Map();  // application id -> {done, abandon}

function streamTab(app) {
  if (!streamOpenings.has(app.id)) {
    const opening = { abandoned: false, abandon: () => {} };
    opening.done = openStreamTab(app, opening).finally(() => {
      if (streamOpenings.get(app.id) === opening) streamOpenings.delete(app.id);
    });
    streamOpenings.set(app.id, opening);
  }
  return streamOpenings.get(app.id).done;
}

// A DOM-mode opening takes the application's screen from a stream opening still under way, whose
// request the bridge then never answers: its tab and its count end here, and a later stream click
// opens afresh instead of waiting for it.
function abandonStreamOpening(applicationId) {
  const opening = streamOpenings.get(applicationId);
  if (!opening) return;
  streamOpenings.delete(applicationId);
  opening.abandon();
}

async function openStreamTab(app, opening) {
  const tab = window.open("", "_blank");
  if (tab) {
    tab.opener = null;
    tab.document.title = app.title + " — 画面模式";
    tab.document.body.textContent = "正在打开「" + app.title + "」的画面，请稍候…";
  }
  const started = Date.now();
  const progress = () => show("正在打开「" + app.title + "」的画面模式…（" +
                              Math.round((Date.now() - started) / 1000) + " 秒；应用可能需要重新启动）");
  progress();
  const ticker = setInterval(progress, 1000);
  opening.abandon = () => {
    opening.abandoned = true;
    clearInterval(ticker);
    if (tab && !tab.closed) tab.close();
  };
  let opened;
  try {
    opened = await openStream(app.id);
  } catch (e) {
    opened = { link: null, error: "无法连接演示服务：" + e.message };
  } finally {
    clearInterval(ticker);
  }
  if (opening.abandoned) return { ...opened, abandoned: true };
  if (!opened.link) {
    const text = "画面模式未能打开：" + failureText(opened.error);
    show(text);
    if (tab) tab.close();
    return opened;
  }
  if (tab && !tab.closed) {
    tab.location.replace(opened.link);
    show("「" + app.title + "」的画面已在新标签页打开。");
  } else {
    // The tab was blocked or closed meanwhile: the link itself, to open by hand.
    const a = document.createElement("a");
    a.href = opened.link;
    a.target = "_blank";
    a.rel = "noopener";
    a.textContent = "打开画面";
    statusLine.replaceChildren("「" + app.title + "」的画面已就绪：", a);
  }
  return opened;
}

async function detach(id, applicationId) {
  return command({ type: "detach", id, applicationId });
}

// The catalogue follows a pairing that worked; a refused code leaves its reason on the status line.
document.getElementById("pair").addEventListener("submit", (event) => {
  event.preventDefault();
  pair(document.getElementById("code").value).then((result) => result.ok && discover(false));
});

devices().then(() => device && discover(false));
setInterval(devices, 3000);

window.workspace = { call, pair, devices, discover, command, openStream, streamTab, domTab, domLink, detach,
                     statusText: () => statusLine.textContent, get device() { return device; } };
