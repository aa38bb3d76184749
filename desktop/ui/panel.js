// The panel: shows the bridge's state from the "snapshot" command and runs one action at a time.
// Every value from the program goes into the page as text, never as markup.

const OUTSIDE = "请通过 Corvane 桌面应用打开此面板。";

const $ = (id) => document.getElementById(id);

const state = { view: null, busy: false, settings: false, reading: false };

// The shell's invoke function, looked up on every call.
function invoke(command, args) {
  const api = globalThis.__CORVANE__;
  if (!api || typeof api.invoke !== "function") return Promise.reject(OUTSIDE);
  return args === undefined ? api.invoke(command) : api.invoke(command, args);
}

function errorText(e) {
  if (typeof e === "string") return e;
  if (e && typeof e.message === "string") return e.message;
  return String(e);
}

function setText(id, text) {
  const el = $(id);
  if (el.textContent !== text) el.textContent = text;
}

function show(id, visible) {
  $(id).hidden = !visible;
}

function message(text, isError) {
  const el = $("action-message");
  el.textContent = text;
  el.classList.toggle("error", Boolean(isError));
  el.hidden = text === "";
}

function groups(code) {
  const parts = [];
  for (let i = 0; i < code.length; i += 4) parts.push(code.slice(i, i + 4));
  return parts.join("-");
}

function derived(view, now) {
  const status = view.status;
  const running = status.service !== "stopped";
  const connected = typeof status.connectionId === "string" && status.connectionId !== "";
  const pairing = status.pairing;
  const pairingShown = running && !status.paired && pairing != null && pairing.expiresAt > now;
  return { status, running, connected, pairingShown };
}

function render() {
  const view = state.view;
  if (!view) return;
  const now = Date.now();
  const { status, running, connected, pairingShown } = derived(view, now);
  const name = view.productName;
  const busy = state.busy;

  document.title = name;
  setText("product-name", name);
  setText("background-note", `关闭面板后，${name} 仍会在后台运行`);
  if (!busy || $("stop-label").textContent !== "正在停止…") setText("stop-label", `停止 ${name}`);
  if ($("quit-button").textContent !== "正在退出…") setText("quit-button", `退出 ${name}`);

  const labels = { starting: "正在连接服务", online: "正在运行", reconnecting: "正在重新连接", stopped: "已停止" };
  setText("service-label", connected ? "远程连接中" : labels[status.service] ?? status.service);
  const dot = $("status-dot");
  dot.classList.remove("online", "waiting", "neutral");
  dot.classList.add(connected || status.service === "online" ? "online" : running ? "waiting" : "neutral");

  setText("computer-name", view.name);
  setText("computer-detail", String(view.server).replace(/^https?:\/\//, ""));
  let badge;
  if (connected) badge = "连接中";
  else if (!running) badge = "已断开";
  else if (status.service !== "online") badge = "连接中";
  else if (status.paired) badge = "已就绪";
  else badge = "等待配对";
  setText("computer-badge", badge);

  const paired = $("paired-label");
  setText("paired-label", status.paired ? "已配对" : running ? "等待配对" : "启动后确认");
  paired.classList.toggle("active", Boolean(status.paired));
  const connection = $("connection-label");
  setText("connection-label", connected ? "1 个连接" : "暂无连接");
  connection.classList.toggle("active", connected);

  show("pairing-section", pairingShown);
  if (pairingShown) {
    setText("pairing-code", groups(status.pairing.code));
    const minutes = Math.max(1, Math.ceil((status.pairing.expiresAt - now) / 60000));
    setText("pairing-expiry", `${minutes} 分钟内有效`);
  }
  $("copy-code").disabled = busy || !pairingShown;

  const error = typeof status.error === "string" ? status.error : "";
  show("connection-error", error !== "");
  setText("connection-error", error);

  setText("primary-label", !running ? `启动 ${name}` : status.paired ? "打开网页工作台" : "前往网页配对");
  $("primary-button").disabled = busy;
  show("disconnect-button", connected);
  $("disconnect-button").disabled = busy;
  $("stop-button").disabled = busy || !running;
  show("unpair-button", running && Boolean(status.paired));
  $("unpair-button").disabled = busy;
  $("server").disabled = busy || running;
  $("save-server").disabled = busy || running;
  setText("server-help", running ? `修改地址前，请先停止 ${name}。` : "使用所属环境的 Corvane 地址。");
  $("autostart").checked = Boolean(view.autostart);
  $("autostart").disabled = busy;
  setText("version", `v${view.version}`);
}

async function refresh() {
  if (state.reading || state.busy) return;
  state.reading = true;
  try {
    const view = await invoke("snapshot");
    if (!state.view || !state.settings) $("server").value = view.server;
    state.view = view;
    render();
  } catch (e) {
    message(errorText(e), true);
    $("primary-button").disabled = true;
  } finally {
    state.reading = false;
  }
}

async function act(operation, success = "") {
  if (state.busy) return;
  state.busy = true;
  message("", false);
  render();
  try {
    await operation();
    message(success, false);
  } catch (e) {
    message(errorText(e), true);
  }
  state.busy = false;
  await refresh();
}

function setSettings(open) {
  state.settings = open;
  show("home-view", !open);
  show("settings-view", open);
  $("settings-button").setAttribute("aria-expanded", String(open));
  message("", false);
  if (open && state.view) $("server").value = state.view.server;
  (open ? $("back-button") : $("settings-button")).focus();
}

function canUnpair() {
  const view = state.view;
  return !state.busy && view && view.status.service !== "stopped" && Boolean(view.status.paired);
}

function attach() {
  const name = () => (state.view ? state.view.productName : "Corvane");
  $("settings-button").addEventListener("click", () => setSettings(!state.settings));
  $("back-button").addEventListener("click", () => setSettings(false));
  $("hide-button").addEventListener("click", () => act(() => invoke("hide_panel")));
  $("quit-button").addEventListener("click", () =>
    act(() => {
      setText("quit-button", "正在退出…");
      return invoke("quit_bridge");
    }),
  );
  $("primary-button").addEventListener("click", () =>
    act(() => {
      const view = state.view;
      if (view && view.status.service === "stopped") return invoke("start_bridge", { server: view.server });
      return invoke("open_workspace");
    }),
  );
  $("server-form").addEventListener("submit", (event) => {
    event.preventDefault();
    const server = $("server").value.trim();
    act(() => invoke("start_bridge", { server }), `已启动 ${name()}。`);
  });
  $("stop-button").addEventListener("click", () =>
    act(async () => {
      setText("stop-label", "正在停止…");
      try {
        await invoke("stop_bridge");
      } finally {
        setText("stop-label", `停止 ${name()}`);
      }
    }, `${name()} 已停止。`),
  );
  $("disconnect-button").addEventListener("click", () => {
    const id = state.view && state.view.status.connectionId;
    if (!id) return;
    act(() => invoke("disconnect", { connectionId: id }), "当前远程连接已断开。");
  });
  const dialog = $("unpair-dialog");
  $("unpair-button").addEventListener("click", () => {
    if (!canUnpair()) return;
    dialog.showModal();
    $("unpair-title").focus();
  });
  $("cancel-unpair").addEventListener("click", () => dialog.close());
  $("confirm-unpair").addEventListener("click", () => {
    dialog.close();
    if (!canUnpair()) return;
    act(() => invoke("unpair"), "已解除配对。请使用新配对码连接其他账号。");
  });
  $("autostart").addEventListener("change", (event) => {
    const enabled = event.target.checked;
    act(() => invoke("set_autostart", { enabled }));
  });
  $("data-button").addEventListener("click", () => act(() => invoke("open_data")));
  $("copy-code").addEventListener("click", () => {
    const pairing = state.view && state.view.status.pairing;
    if (!pairing || pairing.expiresAt <= Date.now()) return;
    act(() => navigator.clipboard.writeText(pairing.code), "配对码已复制。");
  });
  document.addEventListener("keydown", (event) => {
    if (event.key !== "Escape") return;
    if (dialog.open) return;
    if (state.settings) setSettings(false);
    else act(() => invoke("hide_panel"));
  });
  document.addEventListener("visibilitychange", () => {
    if (!document.hidden) refresh();
  });
}

attach();
await refresh();
setInterval(() => {
  if (!document.hidden) refresh();
}, 1000);
