// Stand-in of the main process's file picker: globalThis.__cvNativeFiles {pick, finish,
// dispose}; a pick calls the binding __cvNativeFileRequest with {id, options, targetId}.
(() => {
  globalThis.__cvNativeFiles?.dispose();
  const waiting = new Map();
  const finish = (id, paths) => {
    const pick = waiting.get(id);
    if (!pick) return false;
    waiting.delete(id);
    clearTimeout(pick.timer);
    pick.resolve(paths);
    return true;
  };
  globalThis.__cvNativeFiles = {
    pick(options, targetId) {
      if (waiting.size > 0) return Promise.resolve([]);
      return new Promise((resolve) => {
        const id = crypto.randomUUID();
        const timer = setTimeout(() => finish(id, []), 600000);
        timer.unref?.();
        waiting.set(id, { resolve, timer });
        const payload = { id, options };
        if (targetId !== undefined) payload.targetId = targetId;
        try {
          globalThis.__cvNativeFileRequest(JSON.stringify(payload));
        } catch {
          finish(id, []);
        }
      });
    },
    finish,
    dispose() {
      for (const id of [...waiting.keys()]) finish(id, []);
      delete globalThis.__cvNativeFiles;
    },
  };
  return true;
})()
