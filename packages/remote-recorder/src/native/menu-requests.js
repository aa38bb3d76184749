// The context menu channel: pick() flattens the application's menu template, asks the bridge
// through a binding and resolves with the chosen item's own id, or null.
(() => {
  globalThis.__cvMenuRequests?.dispose?.();
  const kMaxItems = 200;
  const kMaxDepth = 8;
  let waiting = null;
  const finish = (id, item) => {
    if (!waiting || waiting.id !== id) return false;
    const entry = waiting;
    waiting = null;
    clearTimeout(entry.timer);
    entry.resolve(item === null || item === undefined ? null : (entry.own.get(String(item)) ?? null));
    return true;
  };
  const flatten = (template) => {
    const items = [];
    const own = new Map();
    const walk = (list, depth, parent, enabled) => {
      if (!Array.isArray(list) || depth > kMaxDepth) throw new Error("Invalid menu");
      for (const raw of list) {
        if (items.length >= kMaxItems || raw === null || typeof raw !== "object")
          throw new Error("Invalid menu");
        const id = String(items.length);
        const sub = raw.submenu !== undefined && raw.submenu !== null;
        const on = enabled && raw.enabled !== false && (raw.role === undefined || raw.role === null);
        items.push({
          id,
          parent,
          label: typeof raw.label === "string" ? raw.label : "",
          type: sub ? "submenu" : typeof raw.type === "string" ? raw.type : "normal",
          enabled: on,
          checked: raw.checked === true,
          accelerator: typeof raw.accelerator === "string" ? raw.accelerator : "",
        });
        if (typeof raw.id === "string") own.set(id, raw.id);
        if (sub) walk(raw.submenu, depth + 1, id, on);
      }
    };
    walk(template, 0, "", true);
    return { items, own };
  };
  const pick = (template) =>
    new Promise((resolve) => {
      if (waiting) finish(waiting.id, null);
      let menu;
      try {
        menu = flatten(template);
      } catch {
        resolve(null);
        return;
      }
      const id = globalThis.crypto.randomUUID();
      const timer = setTimeout(() => finish(id, null), 60000);
      waiting = { id, resolve, timer, own: menu.own };
      try {
        globalThis.__cvMenuRequest(JSON.stringify({ id, items: menu.items }));
      } catch {
        finish(id, null);
      }
    });
  const api = {
    pick,
    finish,
    dispose() {
      if (waiting) finish(waiting.id, null);
      if (globalThis.__cvMenuRequests === api) delete globalThis.__cvMenuRequests;
    },
  };
  globalThis.__cvMenuRequests = api;
  return true;
})()
