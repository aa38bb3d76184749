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

function button(label, action) {
  const b = document.createElement("button");
  b.textContent = label;
  b.addEventListener("click", action);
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
    cell(row, icon);
    cell(row, app.title);
    const actions = cell(row, "");
    if (app.dom) actions.append(button("DOM 模式", () => window.open(domLink(app.id), "_blank")));
    actions.append(button("画面模式", () => openStream(app.id).then(openLink)));
  }
  show("");
  return { applications: message.applications };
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
  if (!stream) show("画面模式未能打开：" + JSON.stringify(failure || result));
  return { id, link: stream ? stream.url : null, resize: stream ? stream.resize : null, ready,
           messages, error: stream ? null : failure || result };
}

function openLink(opened) {
  if (opened.link) window.open(opened.link, "_blank");
}

async function detach(id, applicationId) {
  return command({ type: "detach", id, applicationId });
}

document.getElementById("pair").addEventListener("submit", (event) => {
  event.preventDefault();
  pair(document.getElementById("code").value).then(() => device && discover(false));
});

devices().then(() => device && discover(false));
setInterval(devices, 3000);

window.workspace = { call, pair, devices, discover, command, openStream, domLink, detach,
                     get device() { return device; } };
