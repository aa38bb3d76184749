// The native file picker channel: pick() asks the bridge through a binding and waits for
// finish(); one pick at a time, a second one gets no files at once.
(() => {
  globalThis.__cvNativeFiles?.dispose?.();
  const waiting = new Map();
  const uuid = () => {
    const c = globalThis.crypto;
    if (c && typeof c.randomUUID === "function") return c.randomUUID();
    const load =
      typeof require === "function"
        ? require
        : globalThis.process?.mainModule?.require?.bind(globalThis.process.mainModule);
    return load("node:crypto").randomUUID();
  };
  const finish = (id, paths) => {
    const entry = waiting.get(id);
    if (!entry) return false;
    waiting.delete(id);
    clearTimeout(entry.timer);
    entry.resolve(paths);
    return true;
  };
  const pick = (options, targetId) =>
    new Promise((resolve) => {
      if (waiting.size > 0) {
        resolve([]);
        return;
      }
      const id = uuid();
      const timer = setTimeout(() => finish(id, []), 600000);
      waiting.set(id, { resolve, timer });
      const payload = {
        id,
        options: { multiple: options?.multiple === true, accept: String(options?.accept ?? "") },
      };
      if (typeof targetId === "string") payload.targetId = targetId;
      try {
        globalThis.__cvNativeFileRequest(JSON.stringify(payload));
      } catch {
        finish(id, []);
      }
    });
  const api = {
    pick,
    finish,
    dispose() {
      for (const id of [...waiting.keys()]) finish(id, []);
      if (globalThis.__cvNativeFiles === api) delete globalThis.__cvNativeFiles;
    },
  };
  globalThis.__cvNativeFiles = api;
  return true;
})()
