// The Electron main process's open dialog, answered by the viewer: folder and file dialogs of
// the captured page's windows go through the picker channels; anything else, and any dialog
// the channels cannot serve, stays the application's own. "__CV_TARGET__" is replaced by the
// page's target id as JSON text before evaluation.
(() => {
  const target = "__CV_TARGET__";
  const load =
    typeof require === "function"
      ? require
      : globalThis.process?.mainModule?.require?.bind(globalThis.process.mainModule);
  const electron = load("electron");
  const owner = electron.webContents.fromDevToolsTargetId(target);
  if (!owner) throw new Error("File dialog owner missing");
  globalThis.__cvFileDialogHook?.dispose?.();
  const dialog = electron.dialog;
  const original = dialog.showOpenDialog;
  const accept = (filters) => {
    const extensions = [];
    for (const filter of Array.isArray(filters) ? filters : []) {
      for (const e of Array.isArray(filter?.extensions) ? filter.extensions : []) {
        if (typeof e === "string") extensions.push(e);
      }
    }
    if (extensions.includes("*")) return "";
    return extensions
      .map((e) => "." + e.replace(/^\./, ""))
      .join(",")
      .slice(0, 2000);
  };
  const hook = async function (...args) {
    const own = () => original.apply(dialog, args);
    const first = args[0];
    const parent = first && typeof first === "object" && first.webContents ? first.webContents : null;
    const options = (parent ? args[1] : first) ?? {};
    const targets = globalThis.__cvWindowTargets;
    let targetId = parent && targets instanceof Map ? targets.get(parent) : undefined;
    if (typeof targetId !== "string") targetId = parent && parent === owner ? target : undefined;
    const properties = Array.isArray(options.properties) ? options.properties : [];
    const multiple = properties.includes("multiSelections");
    if (properties.includes("openDirectory")) {
      const directories = globalThis.__cvDirectories;
      if (!directories || !targetId) return own();
      const paths = await directories.pick({ multiple, defaultPath: options.defaultPath }, targetId);
      return { canceled: paths.length === 0, filePaths: paths };
    }
    const files = globalThis.__cvNativeFiles;
    if (!files || !targetId) return own();
    const paths = await files.pick({ multiple, accept: accept(options.filters) }, targetId);
    if (paths === null) return own();
    return { canceled: paths.length === 0, filePaths: paths };
  };
  let deadline = Date.now() + 15000;
  const lease = setInterval(() => {
    if (Date.now() > deadline) api.dispose();
  }, 1000);
  lease?.unref?.();
  dialog.showOpenDialog = hook;
  const api = {
    renew() {
      deadline = Date.now() + 15000;
    },
    dispose() {
      clearInterval(lease);
      if (dialog.showOpenDialog === hook) dialog.showOpenDialog = original;
      globalThis.__cvNativeFiles?.dispose?.();
      globalThis.__cvDirectories?.dispose?.();
      delete globalThis.__cvWindowTargets;
      if (globalThis.__cvFileDialogHook === api) delete globalThis.__cvFileDialogHook;
    },
  };
  globalThis.__cvFileDialogHook = api;
  return true;
})()
