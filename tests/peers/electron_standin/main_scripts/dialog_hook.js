// Stand-in of the main-process dialog hook: the captured page's open dialogs go to the two
// pickers while the 15 s lease, checked every second, is renewed; the application's own
// dialog comes back on dispose. Throws without a web contents of the page's target id.
(() => {
  const electron = process.mainModule.require("electron");
  const owner = electron.webContents.fromDevToolsTargetId("__CV_TARGET__");
  if (!owner) throw new Error("File dialog owner missing");
  const targetId = "__CV_TARGET__";
  globalThis.__cvFileDialogHook?.dispose();
  const dialog = electron.dialog;
  const own = dialog.showOpenDialog;
  let deadline = Date.now() + 15000;
  const hook = async function (...args) {
    const parent = args[0]?.webContents;
    const options = (parent ? args[1] : args[0]) ?? {};
    const target = parent === owner ? targetId : undefined;
    const properties = options.properties ?? [];
    const multiple = properties.includes("multiSelections");
    if (properties.includes("openDirectory")) {
      if (!globalThis.__cvDirectories || target === undefined) return own.apply(this, args);
      const paths = await globalThis.__cvDirectories.pick(
          { multiple, defaultPath: options.defaultPath }, target);
      return { canceled: paths.length === 0, filePaths: paths };
    }
    if (!globalThis.__cvNativeFiles || target === undefined) return own.apply(this, args);
    const filters = options.filters ?? [];
    const extensions = filters.flatMap((f) => f.extensions ?? []);
    const accept = extensions.includes("*") ? "" :
        extensions.map((e) => "." + String(e).replace(/^\./, "")).join(",").slice(0, 2000);
    const paths = await globalThis.__cvNativeFiles.pick({ multiple, accept }, target);
    if (paths === null) return own.apply(this, args);
    return { canceled: paths.length === 0, filePaths: paths };
  };
  dialog.showOpenDialog = hook;
  const self = {
    renew() {
      deadline = Date.now() + 15000;
    },
    dispose() {
      clearInterval(lease);
      if (dialog.showOpenDialog === hook) dialog.showOpenDialog = own;
      globalThis.__cvNativeFiles?.dispose();
      globalThis.__cvDirectories?.dispose();
      delete globalThis.__cvWindowTargets;
      if (globalThis.__cvFileDialogHook === self) delete globalThis.__cvFileDialogHook;
    },
  };
  const lease = setInterval(() => {
    if (Date.now() > deadline) self.dispose();
  }, 1000);
  lease.unref();
  globalThis.__cvFileDialogHook = self;
  return true;
})()
