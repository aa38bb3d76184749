// The folder picker channel: pick() asks the bridge through a binding and waits for finish();
// a newer pick ends the waiting one with no folder.
(() => {
  globalThis.__cvDirectories?.dispose?.();
  let waiting = null;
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
    if (!waiting || waiting.id !== id) return false;
    const entry = waiting;
    waiting = null;
    clearTimeout(entry.timer);
    entry.resolve(paths);
    return true;
  };
  const pick = (options, targetId) =>
    new Promise((resolve) => {
      if (waiting) finish(waiting.id, []);
      const id = uuid();
      const timer = setTimeout(() => finish(id, []), 600000);
      waiting = { id, resolve, timer };
      const opts = { multiple: options?.multiple === true };
      if (typeof options?.defaultPath === "string") opts.defaultPath = options.defaultPath;
      const payload = { id, options: opts };
      if (typeof targetId === "string") payload.targetId = targetId;
      try {
        globalThis.__cvDirectoryRequest(JSON.stringify(payload));
      } catch {
        finish(id, []);
      }
    });
  const api = {
    pick,
    finish,
    dispose() {
      if (waiting) finish(waiting.id, []);
      if (globalThis.__cvDirectories === api) delete globalThis.__cvDirectories;
    },
  };
  globalThis.__cvDirectories = api;
  return true;
})()
