// Stand-in of the main process's folder picker: globalThis.__cvDirectories {pick, finish,
// dispose}; one pick waits at a time, the newer wins; it calls __cvDirectoryRequest.
(() => {
  globalThis.__cvDirectories?.dispose();
  let waiting = null;
  const finish = (id, paths) => {
    if (!waiting || waiting.id !== id) return false;
    const pick = waiting;
    waiting = null;
    clearTimeout(pick.timer);
    pick.resolve(paths);
    return true;
  };
  globalThis.__cvDirectories = {
    pick(options, targetId) {
      if (waiting) finish(waiting.id, []);
      return new Promise((resolve) => {
        const id = crypto.randomUUID();
        const timer = setTimeout(() => finish(id, []), 600000);
        timer.unref?.();
        waiting = { id, resolve, timer };
        const payload = { id, options };
        if (targetId !== undefined) payload.targetId = targetId;
        try {
          globalThis.__cvDirectoryRequest(JSON.stringify(payload));
        } catch {
          finish(id, []);
        }
      });
    },
    finish,
    dispose() {
      if (waiting) finish(waiting.id, []);
      delete globalThis.__cvDirectories;
    },
  };
  return true;
})()
