// The page's attachment picker, answered by the viewer: the one module preloaded as
// /assets/app-shared-<hex>.js exports the owner of fileAttachments, whose pickFiles is replaced
// through a proxy while the lease is renewed. Evaluates to a promise of true when installed.
(async () => {
  globalThis.__cvChatGptFilesHook?.dispose?.();
  const urls = new Set();
  for (const link of document.querySelectorAll('link[rel="modulepreload"]')) {
    let url;
    try {
      url = new URL(link.href, location.href);
    } catch {
      continue;
    }
    if (url.origin === location.origin && /\/assets\/app-shared-[a-f0-9]+\.js$/.test(url.pathname))
      urls.add(url.href);
  }
  if (urls.size !== 1) return false;
  const module = await import([...urls][0]);
  const owners = new Set();
  for (const value of Object.values(module)) {
    if (value === null || (typeof value !== "object" && typeof value !== "function")) continue;
    const property = Object.getOwnPropertyDescriptor(value, "fileAttachments");
    if (property?.writable && typeof property.value?.pickFiles === "function") owners.add(value);
  }
  if (owners.size !== 1) return false;
  const [owner] = owners;
  const original = owner.fileAttachments;

  const fail = () => {
    throw new Error("Unsupported attachment picker options");
  };
  const isFlag = (v) => v === undefined || typeof v === "boolean";
  const accept = (extensions) => {
    if (extensions.includes("*")) return "";
    return extensions
      .map((e) => "." + e.replace(/^\./, ""))
      .join(",")
      .slice(0, 2000);
  };
  const record = (path, folder) => {
    let shown = path;
    if (folder && !/[\\/]$/.test(path)) shown += path.includes("\\") ? "\\" : "/";
    const segments = path.split(/[\\/]/).filter((s) => s !== "");
    return { path: shown, fsPath: path, label: segments.length ? segments[segments.length - 1] : "" };
  };
  const pick = async (options = {}) => {
    if (options === null || typeof options !== "object" || Array.isArray(options)) fail();
    const { kind, allowMultiple, imagesOnly, acceptedFileExtensions: extensions } = options;
    if (kind !== undefined && kind !== "file" && kind !== "directory") fail();
    if (!isFlag(allowMultiple) || !isFlag(imagesOnly)) fail();
    if (
      extensions !== undefined &&
      (!Array.isArray(extensions) ||
        extensions.length > 100 ||
        extensions.some((e) => typeof e !== "string" || e.length > 100))
    )
      fail();
    const multiple = allowMultiple !== false;
    if (kind === "directory") {
      const directories = globalThis.__cvDirectories;
      if (!directories) throw new Error("CV directory picker unavailable");
      const paths = await directories.pick({ multiple });
      return paths.map((p) => record(p, true));
    }
    const files = globalThis.__cvNativeFiles;
    if (!files) throw new Error("CV file picker unavailable");
    const text = imagesOnly ? "image/*" : accept(extensions ?? []);
    const paths = await files.pick({ multiple, accept: text });
    return (paths ?? []).map((p) => record(p, false));
  };
  const proxy = new Proxy(original, {
    get(target, key, receiver) {
      return key === "pickFiles" ? pick : Reflect.get(target, key, receiver);
    },
  });
  owner.fileAttachments = proxy;
  const inPlace = () => owner.fileAttachments === proxy && Object.values(module).includes(owner);

  let deadline = Date.now() + 15000;
  const lease = setInterval(() => {
    if (Date.now() > deadline) api.dispose();
  }, 1000);
  const api = {
    renew() {
      if (!inPlace()) return false;
      deadline = Date.now() + 15000;
      return true;
    },
    dispose() {
      clearInterval(lease);
      if (owner.fileAttachments === proxy) owner.fileAttachments = original;
      globalThis.__cvNativeFiles?.dispose?.();
      globalThis.__cvDirectories?.dispose?.();
      if (globalThis.__cvChatGptFilesHook === api) delete globalThis.__cvChatGptFilesHook;
    },
  };
  globalThis.__cvChatGptFilesHook = api;
  return true;
})()
