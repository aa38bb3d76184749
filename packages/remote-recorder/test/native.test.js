// The native hook scripts in node:vm contexts with stand-in bindings and mock timers.
import assert from "node:assert/strict";
import * as nodeCrypto from "node:crypto";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, afterEach, beforeEach, mock, test } from "node:test";
import { pathToFileURL } from "node:url";
import vm from "node:vm";
import { EventEmitter } from "node:events";

const here = new URL("../src/native/", import.meta.url).pathname;
const script = (name) => readFileSync(join(here, name), "utf8");
const plain = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
// Lets pending promise reactions run (mock timers do not move them).
const settle = () => new Promise((r) => setImmediate(r));

beforeEach(() => mock.timers.enable({ apis: ["setTimeout", "setInterval", "Date"] }));
afterEach(() => mock.timers.reset());

// A context whose bindings record their payloads.
function page(extra = {}) {
  const calls = [];
  const record = (name) => (payload) => calls.push({ name, payload: JSON.parse(payload) });
  const ctx = vm.createContext({
    setTimeout: (...a) => setTimeout(...a),
    clearTimeout: (t) => clearTimeout(t),
    setInterval: (...a) => setInterval(...a),
    clearInterval: (t) => clearInterval(t),
    Date,
    URL,
    crypto: globalThis.crypto,
    __cvNativeFileRequest: record("file"),
    __cvDirectoryRequest: record("directory"),
    __cvMenuRequest: record("menu"),
    __cvChatGptExternal: record("external"),
    ...extra,
  });
  const run = (name, options) => new vm.Script(script(name), options).runInContext(ctx);
  const call = (name, receiver) => new vm.Script(`(${script(name)})`).runInContext(ctx).call(receiver);
  return { ctx, calls, run, call };
}

test("a second file pick gets no files at once; finish answers the first", async () => {
  const p = page();
  assert.equal(p.run("native-files.js"), true);
  const first = p.ctx.__cvNativeFiles.pick({ multiple: true, accept: ".png" }, "T1");
  const second = p.ctx.__cvNativeFiles.pick({ multiple: false, accept: "" });
  assert.deepEqual(plain(await second), []);
  assert.equal(p.calls.length, 1);
  const { id, ...rest } = p.calls[0].payload;
  assert.match(id, /^[0-9a-f-]{36}$/);
  assert.deepEqual(rest, { options: { multiple: true, accept: ".png" }, targetId: "T1" });
  assert.equal(p.ctx.__cvNativeFiles.finish("nope", ["/x"]), false);
  assert.equal(p.ctx.__cvNativeFiles.finish(id, ["/a", "/b"]), true);
  assert.deepEqual(plain(await first), ["/a", "/b"]);
  assert.equal(p.ctx.__cvNativeFiles.finish(id, []), false);

  // Without a target the key is left out; ten minutes end the pick with no files.
  const late = p.ctx.__cvNativeFiles.pick({ multiple: false, accept: "" });
  assert.equal("targetId" in p.calls[1].payload, false);
  mock.timers.tick(600000);
  assert.deepEqual(plain(await late), []);
});

test("a newer folder pick ends the older one", async () => {
  const p = page();
  assert.equal(p.run("directories.js"), true);
  const older = p.ctx.__cvDirectories.pick({ multiple: false, defaultPath: "/home" }, "T");
  const newer = p.ctx.__cvDirectories.pick({ multiple: true });
  assert.deepEqual(plain(await older), []);
  assert.deepEqual(p.calls.map((c) => c.payload.options), [
    { multiple: false, defaultPath: "/home" },
    { multiple: true },
  ]);
  assert.equal(p.ctx.__cvDirectories.finish(p.calls[0].payload.id, ["/x"]), false);
  assert.equal(p.ctx.__cvDirectories.finish(p.calls[1].payload.id, ["/y"]), true);
  assert.deepEqual(plain(await newer), ["/y"]);
});

test("a missing binding ends picks at once; a missing randomUUID falls back to node:crypto", async () => {
  const p = page({ __cvNativeFileRequest: undefined, __cvDirectoryRequest: undefined });
  p.run("native-files.js");
  p.run("directories.js");
  assert.deepEqual(plain(await p.ctx.__cvNativeFiles.pick({ multiple: false, accept: "" })), []);
  assert.deepEqual(plain(await p.ctx.__cvDirectories.pick({ multiple: false })), []);

  const required = [];
  const viaRequire = page({ crypto: {}, require: (m) => (required.push(m), nodeCrypto) });
  const viaMain = page({
    crypto: undefined,
    process: { mainModule: { require: (m) => (required.push(m), nodeCrypto) } },
  });
  for (const q of [viaRequire, viaMain]) {
    q.run("native-files.js");
    q.run("directories.js");
    q.ctx.__cvNativeFiles.pick({ multiple: false, accept: "" });
    q.ctx.__cvDirectories.pick({ multiple: false });
    assert.equal(q.calls.length, 2);
    for (const c of q.calls) assert.match(c.payload.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4/);
  }
  assert.deepEqual(required, ["node:crypto", "node:crypto", "node:crypto", "node:crypto"]);
});

// An Electron stand-in for the main-process dialog hook.
function mainProcess() {
  const owner = { id: "owner" };
  const own = [];
  const electron = {
    webContents: { fromDevToolsTargetId: (id) => (id === "TARGET-1" ? owner : null) },
    dialog: {
      showOpenDialog(...args) {
        own.push(args);
        return Promise.resolve({ canceled: true, filePaths: [], own: true });
      },
    },
  };
  const p = page({ require: (m) => (m === "electron" ? electron : nodeCrypto) });
  const original = electron.dialog.showOpenDialog;
  const install = (target = "TARGET-1") => {
    const text = script("file-dialog-hook.js").replaceAll('"__CV_TARGET__"', JSON.stringify(target));
    return new vm.Script(text).runInContext(p.ctx);
  };
  return { p, electron, owner, own, original, install };
}

test("main-process dialogs go through the picker channels", async () => {
  const m = mainProcess();
  assert.throws(() => m.install("OTHER"), { message: "File dialog owner missing" });
  m.p.run("native-files.js");
  m.p.run("directories.js");
  assert.equal(m.install(), true);
  const win = { webContents: m.owner };
  const show = (...args) => m.electron.dialog.showOpenDialog(...args);

  const cases = [
    { filters: [{ name: "i", extensions: ["png", ".jpg"] }], accept: ".png,.jpg" },
    { filters: [{ name: "a", extensions: ["txt"] }, { name: "all", extensions: ["*"] }], accept: "" },
    { filters: undefined, accept: "" },
  ];
  for (const c of cases) {
    const result = show(win, { properties: ["openFile", "multiSelections"], filters: c.filters });
    await settle();
    const call = m.p.calls.at(-1);
    assert.equal(call.name, "file");
    assert.deepEqual(call.payload.options, { multiple: true, accept: c.accept });
    assert.equal(call.payload.targetId, "TARGET-1");
    m.p.ctx.__cvNativeFiles.finish(call.payload.id, ["/tmp/a.png"]);
    assert.deepEqual(plain(await result), { canceled: false, filePaths: ["/tmp/a.png"] });
  }

  const folder = show(win, { properties: ["openDirectory"], defaultPath: "/srv" });
  await settle();
  const call = m.p.calls.at(-1);
  assert.deepEqual(call.payload.options, { multiple: false, defaultPath: "/srv" });
  m.p.ctx.__cvDirectories.finish(call.payload.id, []);
  assert.deepEqual(plain(await folder), { canceled: true, filePaths: [] });

  // A window of another page, or no window at all, keeps the application's own dialog.
  const count = m.p.calls.length;
  assert.equal((await show({ webContents: { id: "other" } }, { properties: [] })).own, true);
  assert.equal((await show({ properties: ["openDirectory"] })).own, true);
  assert.equal(m.p.calls.length, count);
  // A window named in __cvWindowTargets speaks for its own target.
  const other = { id: "other" };
  m.p.ctx.__cvWindowTargets = vm.runInContext("new Map()", m.p.ctx).set(other, "TARGET-2");
  show({ webContents: other }, { properties: ["openDirectory"] });
  await settle();
  assert.equal(m.p.calls.at(-1).payload.targetId, "TARGET-2");

  m.p.ctx.__cvFileDialogHook.dispose();
  assert.equal(m.electron.dialog.showOpenDialog, m.original);
  assert.equal(m.p.ctx.__cvWindowTargets, undefined);
  assert.equal(m.p.ctx.__cvNativeFiles, undefined);
});

function menuItems(count, extra = {}) {
  return Array.from({ length: count }, (_, i) => ({ label: `item ${i}`, ...extra }));
}
function nested(levels) {
  let list = [{ label: "leaf" }];
  for (let i = 0; i < levels; i++) list = [{ label: `level ${i}`, submenu: list }];
  return list;
}

test("menu limits: 200 items and 8 levels pass, 201 and 9 resolve null without a request", async () => {
  const p = page();
  p.run("menu-requests.js");
  const cases = [
    { template: menuItems(200), sent: true },
    { template: menuItems(201), sent: false },
    { template: nested(8), sent: true },
    { template: nested(9), sent: false },
    { template: [null], sent: false },
    { template: { label: "not a list" }, sent: false },
  ];
  for (const c of cases) {
    const before = p.calls.length;
    const result = p.ctx.__cvMenuRequests.pick(c.template);
    assert.equal(p.calls.length - before, c.sent ? 1 : 0);
    if (!c.sent) assert.equal(await result, null);
  }
});

test("menu items: flattened depth first, disabled under a disabled item or with a role", async () => {
  const p = page();
  p.run("menu-requests.js");
  const chosen = p.ctx.__cvMenuRequests.pick([
    { id: "copy", label: "Copy", accelerator: "CmdOrCtrl+C", role: "copy" },
    { type: "separator" },
    {
      label: "More",
      enabled: false,
      submenu: [{ id: "deep", label: "Deep", submenu: [{ id: "deeper", label: "Deeper" }] }],
    },
    { id: "check", label: "Check", type: "checkbox", checked: true },
    { label: "Plain" },
  ]);
  const { id, items } = p.calls[0].payload;
  assert.deepEqual(items, [
    { id: "0", parent: "", label: "Copy", type: "normal", enabled: false, checked: false, accelerator: "CmdOrCtrl+C" },
    { id: "1", parent: "", label: "", type: "separator", enabled: true, checked: false, accelerator: "" },
    { id: "2", parent: "", label: "More", type: "submenu", enabled: false, checked: false, accelerator: "" },
    { id: "3", parent: "2", label: "Deep", type: "submenu", enabled: false, checked: false, accelerator: "" },
    { id: "4", parent: "3", label: "Deeper", type: "normal", enabled: false, checked: false, accelerator: "" },
    { id: "5", parent: "", label: "Check", type: "checkbox", enabled: true, checked: true, accelerator: "" },
    { id: "6", parent: "", label: "Plain", type: "normal", enabled: true, checked: false, accelerator: "" },
  ]);
  assert.equal(p.ctx.__cvMenuRequests.finish(id, "5"), true);
  assert.equal(await chosen, "check");

  // An item without an own id answers null; a newer menu ends the older; 60 s end a menu.
  const plainItem = p.ctx.__cvMenuRequests.pick([{ label: "x" }]);
  p.ctx.__cvMenuRequests.finish(p.calls[1].payload.id, "0");
  assert.equal(await plainItem, null);
  const older = p.ctx.__cvMenuRequests.pick([{ id: "a" }]);
  const newer = p.ctx.__cvMenuRequests.pick([{ id: "b" }]);
  assert.equal(await older, null);
  mock.timers.tick(60000);
  assert.equal(await newer, null);
});

// A renderer ipc stand-in whose own invoke answers "own".
function renderer() {
  const ipc = new EventEmitter();
  const own = [];
  ipc.invoke = function (...args) {
    own.push({ receiver: this, args });
    return Promise.resolve("own");
  };
  const events = [];
  ipc.on("codex_desktop:message-for-view", (event, payload) => events.push(payload));
  const p = page();
  p.run("native-files.js");
  p.run("directories.js");
  p.run("menu-requests.js");
  const original = ipc.invoke;
  assert.equal(p.call("ipc-invoke-hook.js", ipc), true);
  return { ipc, own, events, p, original };
}

test("the ipc invoke hook: links, menus, workspace folders and file picks", async () => {
  const r = renderer();
  const open = (url) => r.ipc.invoke("codex_desktop:message-from-view", { type: "open-in-browser", url });

  // Not a web link: the application's own invoke, with the same receiver.
  assert.equal(await open("mailto:a@b.c"), "own");
  assert.equal(r.own[0].receiver, r.ipc);
  assert.equal(await r.ipc.invoke("other-channel", 1), "own");

  const links = Array.from({ length: 32 }, (_, i) => open(`HTTPS://example.com/${i}`));
  await assert.rejects(open("http://example.com/33"), { message: "Too many external requests" });
  const externals = r.p.calls.filter((c) => c.name === "external").map((c) => c.payload);
  assert.deepEqual(externals[0], { id: 1, url: "HTTPS://example.com/0" });
  assert.equal(externals.length, 32);
  const hook = r.p.ctx.__cvChatGptExternalHook;
  assert.equal(hook.finish(1, true), true);
  await links[0];
  assert.equal(hook.finish(2, false), true);
  await assert.rejects(links[1], { message: "CV controlled browser failed" });
  assert.equal(hook.finish(2, true), false);
  for (let s = 0; s < 3; s++) {
    hook.renew();
    mock.timers.tick(10000);
  }
  for (const l of links.slice(2)) await assert.rejects(l, { message: "CV browser unavailable" });

  // A context menu resolves with the chosen item's own id.
  const menu = r.ipc.invoke("codex_desktop:show-context-menu", [{ id: "open", label: "Open" }]);
  const menuCall = r.p.calls.at(-1);
  assert.equal(menuCall.name, "menu");
  r.p.ctx.__cvMenuRequests.finish(menuCall.payload.id, "0");
  assert.deepEqual(plain(await menu), { id: "open" });

  // Workspace folders are announced one by one.
  const pickRoot = r.ipc.invoke("codex_desktop:message-from-view", {
    type: "electron-pick-workspace-root-option",
    allowMultiple: true,
  });
  r.p.ctx.__cvDirectories.finish(r.p.calls.at(-1).payload.id, ["/a", "/b"]);
  assert.equal(await pickRoot, undefined);
  assert.deepEqual(plain(r.events), [
    { type: "workspace-root-option-picked", root: "/a" },
    { type: "workspace-root-option-picked", root: "/b" },
  ]);
  assert.equal(
    await r.ipc.invoke("codex_desktop:message-from-view", {
      type: "electron-pick-workspace-root-option",
      hostId: "remote",
    }),
    "own",
  );

  // File picker requests of the application's views answer as fetch responses.
  const fetch = (url, body) =>
    r.ipc.invoke("codex_desktop:message-from-view", { type: "fetch", url, requestId: "R1", body });
  const cases = [
    {
      url: "app://-/pick-files",
      body: JSON.stringify({ acceptedFileExtensions: ["png", ".jpg", 3, "*"] }),
      options: { multiple: true, accept: ".png,.jpg,.*" },
      paths: ["/u/a.png", "/u/b.jpg"],
      answer: { files: [{ path: "/u/a.png", fsPath: "/u/a.png", label: "a.png" }, { path: "/u/b.jpg", fsPath: "/u/b.jpg", label: "b.jpg" }] },
    },
    {
      url: "app://-/pick-file",
      body: JSON.stringify({ imagesOnly: true }),
      options: { multiple: false, accept: "image/*" },
      paths: [],
      answer: { file: null },
    },
    {
      url: "app://-/pick-files",
      body: JSON.stringify({ kind: "directory", allowMultiple: true }),
      options: { multiple: true },
      paths: ["C:\\work\\repo"],
      answer: { files: [{ path: "C:\\work\\repo", fsPath: "C:\\work\\repo", label: "repo" }] },
    },
  ];
  for (const c of cases) {
    r.events.length = 0;
    const result = fetch(c.url, c.body);
    await settle();
    const call = r.p.calls.at(-1);
    assert.deepEqual(call.payload.options, c.options);
    const api = call.name === "file" ? r.p.ctx.__cvNativeFiles : r.p.ctx.__cvDirectories;
    api.finish(call.payload.id, c.paths);
    assert.equal(await result, undefined);
    assert.deepEqual(plain(r.events), [
      { type: "fetch-response", requestId: "R1", responseType: "success", status: 200, headers: {}, body: c.answer },
    ]);
  }
  assert.equal(await fetch("app://-/pick-files", "{broken"), "own");
});

test("dispose answers every waiting call with its empty answer and restores invoke", async () => {
  const r = renderer();
  const link = r.ipc.invoke("codex_desktop:message-from-view", { type: "open-in-browser", url: "https://x.y" });
  const menu = r.ipc.invoke("codex_desktop:show-context-menu", [{ id: "a" }]);
  const folder = r.ipc.invoke("codex_desktop:message-from-view", { type: "electron-pick-workspace-root-option" });
  const files = r.p.ctx.__cvNativeFiles.pick({ multiple: false, accept: "" });
  r.p.ctx.__cvChatGptExternalHook.dispose();
  await assert.rejects(link, { message: "CV controlled browser failed" });
  assert.deepEqual(plain(await menu), { id: null });
  assert.equal(await folder, undefined);
  assert.deepEqual(plain(await files), []);
  assert.equal(r.ipc.invoke, r.original);
  for (const g of ["__cvChatGptExternalHook", "__cvNativeFiles", "__cvDirectories", "__cvMenuRequests"])
    assert.equal(r.p.ctx[g], undefined, g);
});

// A page whose one preloaded app-shared module exports the attachments owner. The page is a
// file: page, so the context's import() loads the module from disk.
async function attachmentsPage() {
  const dir = mkdtempSync(join(tmpdir(), "cv-native-"));
  mkdirSync(join(dir, "assets"));
  writeFileSync(join(dir, "package.json"), '{"type":"module"}');
  const file = join(dir, "assets", "app-shared-0a1b2c.js");
  writeFileSync(
    file,
    `export const store = { fileAttachments: { pickFiles() { return "own"; }, kind: "app" } };
     export const other = { fileAttachments: 1 };`,
  );
  const url = pathToFileURL(file).href;
  const module = await import(url);
  const links = [
    { href: url },
    { href: "https://elsewhere.test/assets/app-shared-ffff.js" },
    { href: pathToFileURL(join(dir, "assets", "app-other-0a1b.js")).href },
  ];
  const p = page({
    location: { origin: "null", href: pathToFileURL(join(dir, "index.html")).href },
    document: { querySelectorAll: (s) => (s === 'link[rel="modulepreload"]' ? links : []) },
  });
  p.run("native-files.js");
  p.run("directories.js");
  const install = () =>
    p.run("attachments-hook.js", {
      importModuleDynamically: vm.constants.USE_MAIN_CONTEXT_DEFAULT_LOADER,
    });
  const more = () => links.push({ href: pathToFileURL(join(dir, "assets", "app-shared-99.js")).href });
  after(() => rmSync(dir, { recursive: true, force: true }));
  return { p, module, install, more };
}

test("the attachment picker hook wraps the one exported owner", async () => {
  const a = await attachmentsPage();
  const owner = a.module.store;
  const original = owner.fileAttachments;
  assert.equal(await a.install(), true);
  assert.notEqual(owner.fileAttachments, original);
  assert.equal(owner.fileAttachments.kind, "app");

  const pick = owner.fileAttachments.pickFiles({ kind: "directory" });
  a.p.ctx.__cvDirectories.finish(a.p.calls.at(-1).payload.id, ["/home/u/proj", "C:\\w\\repo", "/x/"]);
  assert.deepEqual(plain(await pick), [
    { path: "/home/u/proj/", fsPath: "/home/u/proj", label: "proj" },
    { path: "C:\\w\\repo\\", fsPath: "C:\\w\\repo", label: "repo" },
    { path: "/x/", fsPath: "/x/", label: "x" },
  ]);
  const images = owner.fileAttachments.pickFiles({ imagesOnly: true, allowMultiple: false });
  assert.deepEqual(a.p.calls.at(-1).payload.options, { multiple: false, accept: "image/*" });
  a.p.ctx.__cvNativeFiles.finish(a.p.calls.at(-1).payload.id, ["/u/a.png"]);
  assert.deepEqual(plain(await images), [{ path: "/u/a.png", fsPath: "/u/a.png", label: "a.png" }]);
  for (const bad of [null, [], { kind: "folder" }, { allowMultiple: "yes" }, { acceptedFileExtensions: [1] }])
    await assert.rejects(owner.fileAttachments.pickFiles(bad), { message: "Unsupported attachment picker options" });

  // The application replaces its wrapper: renew says so.
  assert.equal(a.p.ctx.__cvChatGptFilesHook.renew(), true);
  owner.fileAttachments = original;
  assert.equal(a.p.ctx.__cvChatGptFilesHook.renew(), false);
  a.p.ctx.__cvChatGptFilesHook.dispose();
  assert.equal(owner.fileAttachments, original);

  // Two matching modules: nothing is hooked.
  a.more();
  assert.equal(await a.install(), false);
  assert.equal(owner.fileAttachments, original);
});

test("unrenewed hooks give the application's function back within 1 s after 15 s", async () => {
  const m = mainProcess();
  const r = renderer();
  const a = await attachmentsPage();
  m.p.run("native-files.js");
  m.p.run("directories.js");
  m.install();
  await a.install();
  const owner = a.module.store;
  const hooked = {
    dialog: () => m.electron.dialog.showOpenDialog !== m.original,
    invoke: () => r.ipc.invoke !== r.original,
    attachments: () => owner.fileAttachments.pickFiles() !== "own",
  };
  // Renewed at 10 s, the leases run to 25 s.
  mock.timers.tick(10000);
  m.p.ctx.__cvFileDialogHook.renew();
  r.p.ctx.__cvChatGptExternalHook.renew();
  assert.equal(a.p.ctx.__cvChatGptFilesHook.renew(), true);
  mock.timers.tick(15000);
  for (const [name, on] of Object.entries(hooked)) assert.equal(on(), true, name);
  mock.timers.tick(1000);
  for (const [name, on] of Object.entries(hooked)) assert.equal(on(), false, name);
  assert.equal(m.p.ctx.__cvFileDialogHook, undefined);
  assert.equal(r.p.ctx.__cvChatGptExternalHook, undefined);
  assert.equal(a.p.ctx.__cvChatGptFilesHook, undefined);
});

test("installing again disposes the earlier copy", async () => {
  const r = renderer();
  const first = r.p.ctx.__cvChatGptExternalHook;
  const link = r.ipc.invoke("codex_desktop:message-from-view", { type: "open-in-browser", url: "https://x.y" });
  assert.equal(r.p.call("ipc-invoke-hook.js", r.ipc), true);
  await assert.rejects(link, { message: "CV controlled browser failed" });
  assert.notEqual(r.p.ctx.__cvChatGptExternalHook, first);
  assert.notEqual(r.ipc.invoke, r.original);

  const getter = (receiver) => r.p.call("ipc-renderer.js", receiver);
  assert.equal(getter({ ipcRenderer: r.ipc }), r.ipc);
  assert.equal(getter(Object.create({ ipcRenderer: r.ipc })), undefined);
  assert.equal(getter({ ipcRenderer: {} }), undefined);
});
