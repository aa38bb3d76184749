// Called on the renderer's ipcRenderer: workspace folder picks, context menus, file picker
// requests and external links of the application's views go to the bridge; every other call,
// and any call the channels cannot serve, stays the application's own.
function () {
  const ipc = this;
  globalThis.__cvChatGptExternalHook?.dispose?.();
  const original = ipc.invoke;
  const kToView = "codex_desktop:message-for-view";
  const kFromView = "codex_desktop:message-from-view";
  const kMaxExternal = 32;
  const externals = new Map();
  let sequence = 0;

  const label = (path) => {
    const segments = path.split(/[\\/]/).filter((s) => s !== "");
    return segments.length ? segments[segments.length - 1] : "";
  };
  const accept = (extensions) =>
    extensions
      .map((e) => "." + e.replace(/^\./, ""))
      .join(",")
      .slice(0, 2000);
  const pathname = (url) => {
    try {
      return new URL(url).pathname;
    } catch {
      return url;
    }
  };
  const settle = (id, opened) => {
    const entry = externals.get(id);
    if (!entry) return false;
    externals.delete(id);
    clearTimeout(entry.timer);
    if (opened) entry.resolve();
    else entry.reject(new Error("CV controlled browser failed"));
    return true;
  };
  const external = (url) =>
    new Promise((resolve, reject) => {
      if (externals.size >= kMaxExternal) {
        reject(new Error("Too many external requests"));
        return;
      }
      const id = ++sequence;
      const timer = setTimeout(() => {
        externals.delete(id);
        reject(new Error("CV browser unavailable"));
      }, 30000);
      externals.set(id, { resolve, reject, timer });
      try {
        globalThis.__cvChatGptExternal(JSON.stringify({ id, url }));
      } catch {
        settle(id, false);
      }
    });

  const pickFiles = async (receiver, args, message, several) => {
    let body;
    try {
      body = JSON.parse(message.body ?? "{}");
    } catch {
      return original.apply(receiver, args);
    }
    body = body ?? {};
    let paths;
    if (body.kind === "directory") {
      const directories = globalThis.__cvDirectories;
      if (!directories) return original.apply(receiver, args);
      paths = await directories.pick({ multiple: body.allowMultiple === true });
    } else {
      const extensions = Array.isArray(body.acceptedFileExtensions)
        ? body.acceptedFileExtensions.filter((e) => typeof e === "string")
        : [];
      paths = await globalThis.__cvNativeFiles.pick({
        multiple: several && body.allowMultiple !== false,
        accept: body.imagesOnly ? "image/*" : accept(extensions),
      });
      if (paths === null) return original.apply(receiver, args);
    }
    const records = paths.map((path) => ({ path, fsPath: path, label: label(path) }));
    ipc.emit(kToView, {}, {
      type: "fetch-response",
      requestId: message.requestId,
      responseType: "success",
      status: 200,
      headers: {},
      body: several ? { files: records } : { file: records[0] ?? null },
    });
    return undefined;
  };

  const hook = function (channel, ...rest) {
    const args = [channel, ...rest];
    const message = rest[0];
    const type = message && typeof message === "object" ? message.type : undefined;
    if (
      channel === kFromView &&
      type === "electron-pick-workspace-root-option" &&
      (message.hostId === undefined || message.hostId === "local") &&
      globalThis.__cvDirectories
    ) {
      return globalThis.__cvDirectories
        .pick({ multiple: message.allowMultiple === true })
        .then((roots) => {
          for (const root of roots) ipc.emit(kToView, {}, { type: "workspace-root-option-picked", root });
          return undefined;
        });
    }
    if (channel === "codex_desktop:show-context-menu" && globalThis.__cvMenuRequests) {
      const template = Array.isArray(message) ? message : message?.items;
      return globalThis.__cvMenuRequests.pick(template).then((id) => ({ id }));
    }
    if (
      channel === kFromView &&
      type === "fetch" &&
      typeof message.url === "string" &&
      typeof message.requestId === "string" &&
      globalThis.__cvNativeFiles
    ) {
      const path = pathname(message.url);
      if (path.endsWith("/pick-files")) return pickFiles(this, args, message, true);
      if (path.endsWith("/pick-file")) return pickFiles(this, args, message, false);
    }
    if (
      channel === kFromView &&
      type === "open-in-browser" &&
      typeof message.url === "string" &&
      /^https?:/i.test(message.url) &&
      typeof globalThis.__cvChatGptExternal === "function"
    ) {
      return external(message.url);
    }
    return original.apply(this, args);
  };

  let deadline = Date.now() + 15000;
  const lease = setInterval(() => {
    if (Date.now() > deadline) api.dispose();
  }, 1000);
  ipc.invoke = hook;
  const api = {
    renew() {
      deadline = Date.now() + 15000;
    },
    finish: settle,
    dispose() {
      clearInterval(lease);
      if (ipc.invoke === hook) ipc.invoke = original;
      globalThis.__cvNativeFiles?.dispose?.();
      globalThis.__cvMenuRequests?.dispose?.();
      globalThis.__cvDirectories?.dispose?.();
      for (const id of [...externals.keys()]) settle(id, false);
      if (globalThis.__cvChatGptExternalHook === api) delete globalThis.__cvChatGptExternalHook;
    },
  };
  globalThis.__cvChatGptExternalHook = api;
  return true;
}
