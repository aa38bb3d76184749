// The main process of the stand-in desktop application (an Electron application's shape on
// Node): it starts Debian's Chromium as its renderer with a profile and DevTools port of its own
// and relays the DevTools port it was asked for to it, so the process that listens there is this
// one. It serves the fixture pages and a small control endpoint, and ends when Chromium ends.
//
// Arguments (after this script; unknown ones are ignored, as Electron ignores Chromium's):
//   --remote-debugging-port=N --remote-debugging-address=A   the relayed DevTools endpoint
//   --inspect=127.0.0.1:P                                    this process's Node inspector
//   --control-port=C      the pages and the control endpoint on 127.0.0.1:C (0: any free port)
//   --pages=DIR           the folder of fixture pages (default: ./pages beside this script)
//   --start=PATH|none     the first window's page (default /index.html); none: no window
//   --state=FILE          written once ready: {"pid", "control", "chromium", "devtools"}
//   --preload=FILE        a preload script run in every page's isolated world "Electron Isolated
//                         Context" (its text may name __CV_TARGET__, the page's target id); its
//                         ipcRenderer reaches this process's handlers at POST /ipc
//   --chromium=PATH       the Chromium binary to start (default Debian's)
//   --window-class=NAME   a real window on the X display in DISPLAY whose WM_CLASS class is NAME
//                         and whose _NET_WM_PID is this process's (headless without it)
"use strict";

const childProcess = require("node:child_process");
const fs = require("node:fs");
const http = require("node:http");
const inspector = require("node:inspector");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");

// --chromium=PATH: the renderer binary (an application's own helper inside its bundle).
const kChromium = option("chromium") ?? "/usr/lib/chromium/chromium";
const kFlags = [
  "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
  "--no-default-browser-check", "--remote-debugging-pipe", "--remote-debugging-port=0",
  "--remote-debugging-address=127.0.0.1",
];

function option(name) {
  const prefix = `--${name}=`;
  const word = process.argv.slice(2).find((a) => a.startsWith(prefix));
  return word === undefined ? undefined : word.slice(prefix.length);
}

const debugPort = option("remote-debugging-port");
const debugAddress = option("remote-debugging-address") ?? "127.0.0.1";
const inspect = option("inspect");
const pagesDir = path.resolve(option("pages") ?? path.join(__dirname, "pages"));
const start = option("start") ?? "/index.html";
const stateFile = option("state");
const preloadFile = option("preload");
const windowClass = option("window-class");

if (inspect !== undefined) {
  const colon = inspect.lastIndexOf(":");
  inspector.open(Number(inspect.slice(colon + 1)), inspect.slice(0, colon), false);
}

// Chromium over its DevTools pipe: NUL-separated JSON messages on descriptors 3 and 4.
class Browser {
  constructor(child) {
    this.child = child;
    this.nextId = 0;
    this.waiting = new Map();
    this.pages = new Map();  // target id -> {url, title}
    this.listeners = new Set();
    let buffer = "";
    child.stdio[4].setEncoding("utf8");
    child.stdio[4].on("data", (chunk) => {
      buffer += chunk;
      for (let end = buffer.indexOf("\0"); end >= 0; end = buffer.indexOf("\0")) {
        this.receive(JSON.parse(buffer.slice(0, end)));
        buffer = buffer.slice(end + 1);
      }
    });
    child.stdio[3].on("error", () => {});
  }

  call(method, params = {}, sessionId = undefined) {
    const id = ++this.nextId;
    const message = { id, method, params };
    if (sessionId !== undefined) message.sessionId = sessionId;
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve, reject });
      this.child.stdio[3].write(JSON.stringify(message) + "\0");
    });
  }

  receive(message) {
    if (message.id !== undefined) {
      const waiter = this.waiting.get(message.id);
      if (!waiter) return;
      this.waiting.delete(message.id);
      if (message.error) waiter.reject(new Error(message.error.message));
      else waiter.resolve(message.result);
      return;
    }
    // Only the automatic attachments of new pages (they wait for us), not onPage's sessions.
    if (message.method === "Target.attachedToTarget" && this.onAttached &&
        message.params.waitingForDebugger && message.params.targetInfo.type === "page") {
      this.onAttached(message.params.sessionId, message.params.targetInfo.targetId);
    }
    const info = message.params?.targetInfo;
    if (message.method === "Target.targetCreated" || message.method === "Target.targetInfoChanged") {
      if (info.type === "page") this.pages.set(info.targetId, { url: info.url, title: info.title });
    } else if (message.method === "Target.targetDestroyed") {
      this.pages.delete(message.params.targetId);
    }
  }

  // Runs one page command in a session of its own.
  async onPage(targetId, method, params) {
    const { sessionId } = await this.call("Target.attachToTarget", { targetId, flatten: true });
    try {
      return await this.call(method, params, sessionId);
    } finally {
      await this.call("Target.detachFromTarget", { sessionId }).catch(() => {});
    }
  }
}

// A killed application (a quit for another mode kills it outright) runs no exit handler: a
// watcher of its own ends Chromium after it and removes the profile once Chromium is gone.
function sweepAfterKill(chromiumPid, profile) {
  const script = 'while kill -0 "$1" 2>/dev/null; do sleep 0.5; done; kill -TERM "$2" 2>/dev/null; ' +
    'while kill -0 "$2" 2>/dev/null; do sleep 0.2; done; rm -rf -- "$3"';
  childProcess.spawn("/bin/sh", ["-c", script, "sweep", String(process.pid), String(chromiumPid), profile],
                     { detached: true, stdio: "ignore" }).unref();
}

function startChromium() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "standin-profile-"));
  const flags = windowClass === undefined
    ? kFlags
    : [...kFlags.filter((f) => f !== "--headless"), `--class=${windowClass}${kUnownedSuffix}`,
       "--ozone-platform=x11", "--window-size=900,700", "--window-position=120,80", "--password-store=basic"];
  // A real window opens only as the application's own: a blank start window that comes and goes
  // would be listed as one of the application's windows a moment before it closes.
  const first = windowClass === undefined ? "about:blank" : "--no-startup-window";
  const args = [...flags, `--user-data-dir=${profile}`, first];
  const child = childProcess.spawn(kChromium, args, {
    stdio: ["ignore", "ignore", "pipe", "pipe", "pipe"],
  });
  const port = new Promise((resolve, reject) => {
    let text = "";
    child.stderr.setEncoding("utf8");
    child.stderr.on("data", (chunk) => {
      if (text === undefined) return;
      text += chunk;
      const m = /DevTools listening on ws:\/\/127\.0\.0\.1:(\d+)\//.exec(text);
      if (m) {
        text = undefined;
        resolve(Number(m[1]));
      }
    });
    child.on("exit", () => reject(new Error("Chromium ended before it listened")));
  });
  child.on("exit", () => {
    fs.rmSync(profile, { recursive: true, force: true });
    process.exit(0);
  });
  sweepAfterKill(child.pid, profile);
  for (const signal of ["SIGTERM", "SIGINT", "SIGHUP"])
    process.on(signal, () => child.kill("SIGTERM"));
  return { child, port };
}

// The requested DevTools port, relayed byte for byte to Chromium's own.
function relay(target) {
  return new Promise((resolve, reject) => {
    // Without Nagle on either side, as Chromium's own port: a small reply that follows an event
    // otherwise waits for the client's delayed acknowledgement (about 40 ms).
    const server = net.createServer({ noDelay: true }, (socket) => {
      const upstream = net.connect({ port: target, host: "127.0.0.1", noDelay: true });
      socket.pipe(upstream).pipe(socket);
      const end = () => {
        socket.destroy();
        upstream.destroy();
      };
      socket.on("error", end);
      upstream.on("error", end);
      socket.on("close", end);
      upstream.on("close", end);
    });
    server.on("error", reject);
    server.listen(Number(debugPort), debugAddress, () => resolve(server));
  });
}

const kTypes = {
  ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8", ".png": "image/png", ".svg": "image/svg+xml",
  ".json": "application/json",
};

function readBody(request) {
  return new Promise((resolve, reject) => {
    let body = "";
    request.setEncoding("utf8");
    request.on("data", (chunk) => (body += chunk));
    request.on("end", () => {
      try {
        resolve(body === "" ? {} : JSON.parse(body));
      } catch (e) {
        reject(e);
      }
    });
    request.on("error", reject);
  });
}

function controlServer(browser, electron) {
  const origin = () => `http://127.0.0.1:${server.address().port}`;
  const routes = {
    "GET /control/windows": async () =>
      [...browser.pages].map(([id, page]) => ({ id, url: page.url, title: page.title })),
    "POST /control/open": async (body) => {
      const url = new URL(body.url ?? "/index.html", origin()).href;
      const { targetId } = await browser.call("Target.createTarget", { url, newWindow: true });
      return { id: targetId };
    },
    "POST /control/close": async (body) => browser.call("Target.closeTarget", { targetId: body.id }),
    "POST /control/navigate": async (body) =>
      browser.onPage(body.id, "Page.navigate", { url: new URL(body.url, origin()).href }),
    "POST /control/reload": async (body) => browser.onPage(body.id, "Page.reload", {}),
    // What a page's IPC call to open a file dialog does in an Electron main process: the dialog
    // is parented to the window of the calling page.
    "POST /control/dialog": async (body) => {
      const contents = electron.webContents.fromDevToolsTargetId(String(body.target));
      if (!contents) throw new Error("no such page");
      const window = electron.BrowserWindow.fromWebContents(contents);
      return electron.dialog.showOpenDialog(window, body.options ?? {});
    },
    // Runs an expression in a page (the first one without an id) and gives its value.
    "POST /control/evaluate": async (body) => {
      const id = body.id ?? [...browser.pages.keys()][0];
      const r = await browser.onPage(id, "Runtime.evaluate", {
        expression: String(body.expression), returnByValue: true, awaitPromise: true });
      if (r.exceptionDetails) throw new Error(JSON.stringify(r.exceptionDetails).slice(0, 2000));
      return { value: r.result.value ?? null };
    },
    "GET /control/main": async () => ({ ...mainState, ownDialogs: electron.dialog.ownDialogs,
      hooks: { fileDialog: typeof globalThis.__cvFileDialogHook, nativeFiles: typeof globalThis.__cvNativeFiles,
               binding: typeof globalThis.__cvNativeFileRequest } }),
    // Answers after ?ms= milliseconds (at most a minute): a page's synchronous request to it
    // holds the page's main thread that long.
    "GET /control/wait": async (_, url) => {
      const ms = Math.min(Math.max(Number(url.searchParams.get("ms")) || 0, 0), 60000);
      await new Promise((resolve) => setTimeout(resolve, ms));
      return {};
    },
    "POST /ipc": async (body) => ipc(electron, body),
    "POST /control/quit": async () => {
      setImmediate(() => browser.child.kill("SIGTERM"));
      return {};
    },
  };
  const server = http.createServer(async (request, response) => {
    const url = new URL(request.url, "http://127.0.0.1");
    const route = routes[`${request.method} ${url.pathname}`];
    if (route) {
      try {
        const result = await route(await readBody(request), url);
        response.writeHead(200, { "content-type": "application/json" });
        response.end(JSON.stringify(result ?? {}));
      } catch (e) {
        response.writeHead(500, { "content-type": "application/json" });
        response.end(JSON.stringify({ error: String(e.message ?? e) }));
      }
      return;
    }
    const file = path.join(pagesDir, path.normalize(decodeURIComponent(url.pathname)));
    if (request.method !== "GET" || !file.startsWith(pagesDir + path.sep)) {
      response.writeHead(404).end();
      return;
    }
    fs.readFile(file, (error, data) => {
      if (error) {
        response.writeHead(404).end();
        return;
      }
      response.writeHead(200, {
        "content-type": kTypes[path.extname(file)] ?? "application/octet-stream",
        "cache-control": "no-store",
      });
      response.end(data);
    });
  });
  return new Promise((resolve) => server.listen(Number(option("control-port") ?? 0), "127.0.0.1",
                                                  () => resolve(server)));
}

// What the main process did itself, for tests: its own dialogs, menus and opened links.
const mainState = { ownMenus: 0, ownLinks: [], files: [] };

function sha256(file) {
  return require("node:crypto").createHash("sha256").update(fs.readFileSync(file)).digest("hex");
}

// The main process's IPC handlers; a reply may carry messages for the view ("emits").
async function ipc(electron, { target, channel, args }) {
  const message = Array.isArray(args) ? args[0] : undefined;
  const contents = electron.webContents.fromDevToolsTargetId(String(target));
  const window = electron.BrowserWindow.fromWebContents(contents);
  const type = message && typeof message === "object" ? message.type : undefined;
  if (channel === "codex_desktop:show-context-menu") {
    mainState.ownMenus += 1;  // nobody sits at this computer: the own menu closes unchosen
    return { result: { id: null } };
  }
  if (channel === "codex_desktop:message-from-view" && type === "electron-pick-workspace-root-option") {
    const picked = await electron.dialog.showOpenDialog(window, { properties: ["openDirectory"] });
    const emits = (picked.filePaths ?? []).map((root) => ({ type: "workspace-root-option-picked", root }));
    return { result: null, emits, system: picked.system === true };
  }
  if (channel === "codex_desktop:message-from-view" && type === "open-in-browser") {
    mainState.ownLinks.push(String(message.url));
    return { result: null };
  }
  if (channel === "fixture:open-file") {
    const picked = await electron.dialog.showOpenDialog(window, { properties: ["openFile"] });
    const files = (picked.canceled ? [] : picked.filePaths ?? []).map((p) => ({
      path: p, size: fs.statSync(p).size, sha256: sha256(p) }));
    mainState.files.push(...files);
    return { result: { canceled: !!picked.canceled, system: picked.system === true, files } };
  }
  return { result: null };
}

// Every page gets the preload in its isolated world before its own scripts run.
async function preloadPages(browser) {
  const text = fs.readFileSync(preloadFile, "utf8");
  const control = () => `http://127.0.0.1:${preloadPages.port}`;
  browser.onAttached = async (sessionId, targetId) => {
    const source = text.replaceAll("__CV_TARGET__", JSON.stringify(targetId))
      .replaceAll("__CV_CONTROL__", JSON.stringify(control()));
    await browser.call("Page.enable", {}, sessionId).catch(() => {});
    await browser.call("Page.addScriptToEvaluateOnNewDocument",
                       { source, worldName: "Electron Isolated Context", runImmediately: true },
                       sessionId).catch(() => {});
    await browser.call("Runtime.runIfWaitingForDebugger", {}, sessionId).catch(() => {});
  };
  await browser.call("Target.setAutoAttach",
                     { autoAttach: true, waitForDebuggerOnStart: true, flatten: true });
}

// On macOS an application's windows belong to its main process from the moment they exist.
// Chromium marks its X windows with its own pid, so they start under a class that names no
// application, and own_windows.py gives each one this process's pid and the application's class
// in one step: a window list never sees the application's window with Chromium's pid.
const kUnownedSuffix = ".unowned";

function ownWindows() {
  const marker = childProcess.spawn(
    "/usr/bin/python3",
    [path.join(__dirname, "own_windows.py"), String(process.pid), windowClass + kUnownedSuffix, windowClass],
    { stdio: ["ignore", "ignore", "inherit"] });
  marker.on("error", (e) => process.stderr.write(`standin: own_windows: ${e.message}\n`));
  process.on("exit", () => marker.kill());
}

async function main() {
  const chromium = startChromium();
  if (windowClass !== undefined && process.env.DISPLAY) ownWindows();
  const browser = new Browser(chromium.child);
  const electron = require("electron");
  electron.__attach(browser);
  const devtools = await chromium.port;
  await browser.call("Target.setDiscoverTargets", { discover: true });
  const server = await controlServer(browser, electron);
  const control = server.address().port;
  if (preloadFile !== undefined) {
    preloadPages.port = control;
    await preloadPages(browser);
  }
  let first;
  if (start !== "none") {
    const url = new URL(start, `http://127.0.0.1:${control}`).href;
    const { targetId } = await browser.call("Target.createTarget", { url, newWindow: true });
    first = targetId;
    // A new window sits on about:blank until its page commits; DevTools clients that attach
    // before that see the document replaced under them. The port opens once the page is there.
    const loaded = async () => {
      const reply = await browser.onPage(targetId, "Runtime.evaluate", {
        expression: "location.href + ' ' + document.readyState", returnByValue: true,
      }).catch(() => undefined);
      return reply?.result?.value === `${url} complete`;
    };
    for (let i = 0; i < 300 && !(await loaded()); ++i)
      await new Promise((resolve) => setTimeout(resolve, 100));
  }
  // The blank tab Chromium starts with is no window of the application. It is looked for once the
  // first window has loaded, not before, as Chromium may list it only after its DevTools port is
  // up; closing it can take a loaded machine longer than a few seconds.
  const initial = [...browser.pages.keys()].filter((id) => id !== first);
  for (const targetId of initial) await browser.call("Target.closeTarget", { targetId });
  for (let i = 0; i < 1200 && initial.some((id) => browser.pages.has(id)); ++i)
    await new Promise((resolve) => setTimeout(resolve, 50));
  if (debugPort !== undefined) await relay(devtools);
  if (stateFile !== undefined) {
    const state = { pid: process.pid, control, chromium: chromium.child.pid, devtools };
    fs.writeFileSync(stateFile + ".tmp", JSON.stringify(state));
    fs.renameSync(stateFile + ".tmp", stateFile);
  }
}

main().catch((e) => {
  process.stderr.write(`standin: ${e.stack ?? e}\n`);
  process.exit(1);
});
