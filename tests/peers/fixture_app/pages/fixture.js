// The fixture application's page. Every input event is stamped with
// performance.timeOrigin + performance.now(), the clock a viewer in the same machine shares.
"use strict";

const $ = (id) => document.getElementById(id);
const now = () => performance.timeOrigin + performance.now();
const fixture = { events: [], counter: 0, calls: 0, churning: null };
window.fixture = fixture;

function stamp(event) {
  const entry = { type: event.type, time: now(), target: event.target && event.target.id, trusted: event.isTrusted };
  if (event.key !== undefined) entry.key = event.key;
  if (event.data !== undefined) entry.data = event.data;
  if (event.button !== undefined) entry.button = event.button;
  fixture.events.push(entry);
  if (fixture.events.length > 5000) fixture.events.splice(0, 1000);
}
for (const type of ["pointerdown", "mousedown", "click", "contextmenu", "keydown", "beforeinput", "input", "wheel"]) {
  document.addEventListener(type, stamp, true);
}

$("counter").addEventListener("click", () => {
  fixture.counter += 1;
  $("counter").textContent = "计数 " + fixture.counter;
  draw();
});

// The application's IPC, through its preload (window messages to the isolated world).
const waiting = new Map();
window.addEventListener("message", (event) => {
  if (event.source !== window || !event.data) return;
  const reply = event.data.fixtureReply;
  if (reply && waiting.has(reply.id)) {
    const { resolve, reject } = waiting.get(reply.id);
    waiting.delete(reply.id);
    if (reply.error) reject(new Error(reply.error));
    else resolve(reply.result);
  }
  const view = event.data.fixtureView;
  if (view && view.type === "workspace-root-option-picked") $("folder").textContent = view.root;
});
function invoke(channel, message) {
  const id = ++fixture.calls;
  return new Promise((resolve, reject) => {
    waiting.set(id, { resolve, reject });
    window.postMessage({ fixtureCall: { id, channel, message } }, "*");
  });
}
fixture.invoke = invoke;
// What the preload's world forwarded and holds (for a test's report of a call that never ended).
fixture.preload = () => new Promise((resolve) => {
  const take = (event) => {
    if (event.source !== window || !event.data || !event.data.fixtureDiagReply) return;
    window.removeEventListener("message", take);
    resolve(event.data.fixtureDiagReply);
  };
  window.addEventListener("message", take);
  window.postMessage({ fixtureDiag: true }, "*");
  setTimeout(() => resolve(null), 2000);
});

function draw() {
  const ctx = $("canvas").getContext("2d");
  ctx.fillStyle = "#fdf6e3";
  ctx.fillRect(0, 0, 240, 120);
  ctx.fillStyle = "#d33682";
  ctx.fillRect(20, 20, 80, 80);
  ctx.fillStyle = "#268bd2";
  ctx.beginPath();
  ctx.arc(170, 60, 40, 0, Math.PI * 2);
  ctx.fill();
  ctx.fillStyle = "#111";
  ctx.font = "16px sans-serif";
  ctx.fillText(String(fixture.counter), 110, 66);
}
draw();

// A canvas that changes on every frame while `fixture.animate(true)` is on (a busy canvas, which
// travels as video): four fixed quarters and a small square that moves along the bottom.
function drawBusy(frame) {
  const ctx = $("busy").getContext("2d");
  const colours = ["#b58900", "#2aa198", "#6c71c4", "#859900"];
  for (let i = 0; i < 4; i++) {
    ctx.fillStyle = colours[i];
    ctx.fillRect((i % 2) * 80, Math.floor(i / 2) * 60, 80, 60);
  }
  ctx.fillStyle = "#fff";
  ctx.fillRect(frame % 150, 110, 10, 10);
}
drawBusy(0);
fixture.animate = (on) => {
  cancelAnimationFrame(fixture.animating);
  fixture.animating = null;
  let frame = 0;
  const step = () => {
    drawBusy(++frame);
    fixture.animating = requestAnimationFrame(step);
  };
  if (on) step();
};

$("file").addEventListener("change", async () => {
  const file = $("file").files[0];
  if (!file) return;
  const digest = await crypto.subtle.digest("SHA-256", await file.arrayBuffer());
  const hex = Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, "0")).join("");
  $("file-hash").textContent = `${file.name} ${file.size} ${hex}`;
});

$("menu-target").addEventListener("contextmenu", async (event) => {
  event.preventDefault();
  $("menu-result").textContent = "…";
  const chosen = await invoke("codex_desktop:show-context-menu", [
    { id: "fixture-copy", label: "复制" },
    { type: "separator" },
    { id: "fixture-rename", label: "重命名" },
    { label: "更多", submenu: [{ id: "fixture-delete", label: "删除" }] },
  ]);
  $("menu-result").textContent = chosen && chosen.id !== null ? chosen.id : "null";
});

$("pick-folder").addEventListener("click", () => {
  $("folder").textContent = "…";
  invoke("codex_desktop:message-from-view", { type: "electron-pick-workspace-root-option", allowMultiple: false })
    .then(() => { if ($("folder").textContent === "…") $("folder").textContent = "(none)"; });
});

$("open-file").addEventListener("click", async () => {
  $("main-file").textContent = "…";
  const r = await invoke("fixture:open-file", {});
  $("main-file").textContent = r.files.length ? r.files.map((f) => `${f.size} ${f.sha256}`).join(",")
    : r.system ? "own dialog" : "canceled";
});

$("external").addEventListener("click", (event) => {
  event.preventDefault();
  $("external-result").textContent = "…";
  invoke("codex_desktop:message-from-view", { type: "open-in-browser", url: $("external").href })
    .then(() => { $("external-result").textContent = "opened"; },
          (e) => { $("external-result").textContent = "failed: " + e.message; });
});

$("alert").addEventListener("click", () => {
  alert("来自演示应用的提示");
  $("alert-result").textContent = "closed " + now();
});

// Changes `perSecond` nodes a second (for the click benchmark under load); 0 stops.
fixture.churn = (perSecond) => {
  clearInterval(fixture.churning);
  if (!perSecond) return;
  const box = $("churn");
  let n = 0;
  fixture.churning = setInterval(() => {
    for (let i = 0; i < perSecond / 10; i++) {
      const span = box.children[n % 50] || box.appendChild(document.createElement("span"));
      span.textContent = " " + (n++ % 997);
    }
  }, 100);
};
