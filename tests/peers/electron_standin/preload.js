// The stand-in application's preload, run in every page's "Electron Isolated Context" world: a
// crash-reporting function whose closure holds the electron module with an ipcRenderer
// stand-in, as the desktop application's preload has. The page's own views ask for a context
// menu or an external link through a DOM event (events cross worlds; objects do not): the
// template is read from the body's data-menu attribute and the answer written to its
// data-menu-result attribute.
(() => {
  const listeners = new Map();
  const ipcRenderer = {
    on(channel, fn) {
      listeners.set(channel, [...(listeners.get(channel) ?? []), fn]);
    },
    emit(channel, ...args) {
      for (const fn of listeners.get(channel) ?? []) fn(...args);
      return true;
    },
    invoke(channel) {
      return Promise.resolve({ own: channel });
    },
  };
  const electron = { ipcRenderer };
  window.__SENTRY_IPC__ = {
    "sentry-ipc": {
      sendRendererStart() {
        return electron.ipcRenderer.invoke("sentry:start");
      },
    },
  };
  document.addEventListener("standin-menu", () => {
    const template = JSON.parse(document.body.dataset.menu ?? "[]");
    delete document.body.dataset.menuResult;
    electron.ipcRenderer
      .invoke("codex_desktop:show-context-menu", template)
      .then((answer) => {
        document.body.dataset.menuResult = JSON.stringify(answer);
      });
  });
  // An external link: the url from the body's data-link attribute, the outcome to data-link-result.
  document.addEventListener("standin-link", () => {
    delete document.body.dataset.linkResult;
    electron.ipcRenderer
      .invoke("codex_desktop:message-from-view", { type: "open-in-browser", url: document.body.dataset.link })
      .then(
        (answer) => {
          document.body.dataset.linkResult = answer && answer.own ? "own" : "opened";
        },
        (error) => {
          document.body.dataset.linkResult = "failed: " + error.message;
        },
      );
  });
})();
