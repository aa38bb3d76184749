// The fixture application's preload, run by its main process in each page's isolated world
// "Electron Isolated Context". As an Electron preload does, it holds the renderer's ipcRenderer in
// its closure, exposes a crash-reporting function to its own world, and bridges the page's calls.
(() => {
  const target = __CV_TARGET__;
  const control = __CV_CONTROL__;
  const listeners = new Map();
  const ipcRenderer = {
    // To the main process; its reply may carry messages for the view.
    async invoke(channel, ...args) {
      const response = await fetch(control + "/ipc", {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify({ target, channel, args }),
      });
      const reply = await response.json();
      if (reply.error) throw new Error(reply.error);
      for (const payload of reply.emits || []) ipcRenderer.emit("codex_desktop:message-for-view", {}, payload);
      return reply.result;
    },
    send(channel) {
      return channel;
    },
    on(channel, listener) {
      if (!listeners.has(channel)) listeners.set(channel, new Set());
      listeners.get(channel).add(listener);
      return ipcRenderer;
    },
    emit(channel, ...args) {
      for (const listener of listeners.get(channel) || []) listener(...args);
      return true;
    },
  };
  const electron = { ipcRenderer };
  globalThis.__SENTRY_IPC__ = {
    "sentry-ipc": {
      sendRendererStart() {
        return electron.ipcRenderer.send("sentry-ipc.start");
      },
    },
  };
  // The page's calls come as window messages; the view's messages go back the same way.
  ipcRenderer.on("codex_desktop:message-for-view", (event, payload) => {
    window.postMessage({ fixtureView: payload }, "*");
  });
  // What this world forwarded and what it holds, for a test that waits in vain.
  const forwarded = [];
  window.addEventListener("message", (event) => {
    if (event.source === window && event.data && event.data.fixtureDiag) {
      window.postMessage({ fixtureDiagReply: {
        forwarded: forwarded.slice(-20),
        hooks: Object.keys(globalThis).filter((k) => k.startsWith("__cv")).map((k) => `${k}:${typeof globalThis[k]}`),
      } }, "*");
      return;
    }
    const call = event.source === window && event.data && event.data.fixtureCall;
    if (!call) return;
    forwarded.push(`${call.id} ${call.channel}`);
    Promise.resolve()
      .then(() => electron.ipcRenderer.invoke(call.channel, call.message))
      .then((result) => { forwarded.push(`${call.id} answered`); window.postMessage({ fixtureReply: { id: call.id, result: result ?? null } }, "*"); },
            (error) => { forwarded.push(`${call.id} failed`); window.postMessage({ fixtureReply: { id: call.id, error: String(error.message || error) } }, "*"); });
  });
})();
