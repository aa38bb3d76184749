"""The desktop panel page (desktop/ui) in headless Chromium, under the program's policy.

Usage: panel_peer.py <ui folder> <content security policy>
Serves the four assets on loopback with the policy as a response header, puts a scripted stand-in
for the shell's API object into every page before its scripts run, plays one scenario per case
and prints one JSON line: {case: {"ok": bool, "detail": ...}}.
"""
import asyncio
import functools
import http.server
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import chromium_devtools  # noqa: E402

TYPES = {"/index.html": "text/html", "/panel.css": "text/css", "/panel.js": "text/javascript",
         "/mark.png": "image/png"}


class Handler(http.server.BaseHTTPRequestHandler):
    def __init__(self, *args, ui, csp, **kwargs):
        self.ui = ui
        self.csp = csp
        super().__init__(*args, **kwargs)

    def do_GET(self):
        path = self.path.split("?")[0]
        if path == "/":
            path = "/index.html"
        if path not in TYPES:
            self.send_error(404)
            return
        body = open(os.path.join(self.ui, path[1:]), "rb").read()
        self.send_response(200)
        self.send_header("Content-Type", TYPES[path])
        self.send_header("Content-Security-Policy", self.csp)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


# The stand-in API: records every call (with whether the page was hidden), answers "snapshot"
# with window.__view, other commands with null, or with a rejection; a "held" command is answered
# only when the harness calls window.__release(command).
STUB = """
(() => {
  const sc = %s;
  window.__calls = [];
  window.__copied = [];
  window.__hidden = false;
  window.__view = sc.view;
  window.__held = {};
  window.__release = (command) => {
    const resolve = window.__held[command];
    delete window.__held[command];
    if (resolve) resolve();
    return !!resolve;
  };
  Object.defineProperty(document, "hidden", { get: () => window.__hidden });
  if (navigator.clipboard) {
    navigator.clipboard.writeText = (t) => { window.__copied.push(t); return Promise.resolve(); };
  }
  if (sc.noapi) return;
  window.__CORVANE__ = {
    invoke(command, args) {
      window.__calls.push({ command, args: args === undefined ? null : args, hidden: document.hidden });
      if (sc.fail && sc.fail[command]) return Promise.reject(sc.fail[command]);
      const value = command === "snapshot" ? JSON.parse(JSON.stringify(window.__view)) : null;
      if (sc.held && sc.held.includes(command)) {
        return new Promise((resolve) => { window.__held[command] = () => resolve(value); });
      }
      return new Promise((resolve) => setTimeout(() => resolve(value), 0));
    },
  };
})();
"""

# Reads what the checks look at.
READ = """
(() => {
  const ids = ["product-name", "service-label", "computer-name", "computer-detail",
    "computer-badge", "paired-label", "connection-label", "pairing-code", "pairing-expiry",
    "connection-error", "primary-label", "stop-label", "server-help", "version",
    "action-message", "background-note", "quit-button"];
  const out = { title: document.title, calls: window.__calls, copied: window.__copied };
  for (const id of ids) {
    const el = document.getElementById(id);
    out[id] = { text: el.textContent, hidden: el.hidden || el.closest("[hidden]") !== null,
                cls: el.className };
  }
  for (const id of ["primary-button", "stop-button", "copy-code", "disconnect-button",
                    "save-server", "server", "autostart", "unpair-button"]) {
    const el = document.getElementById(id);
    out[id] = { disabled: el.disabled, hidden: el.hidden || el.closest("[hidden]") !== null };
  }
  out.dot = document.getElementById("status-dot").className;
  out.nameChildren = document.getElementById("computer-name").children.length;
  out.settings = !document.getElementById("settings-view").hidden;
  out.dialog = document.getElementById("unpair-dialog").open;
  out.buttonColour = getComputedStyle(document.getElementById("primary-button")).backgroundColor;
  return out;
})()
"""


def view(service="stopped", **status):
    s = {"paired": False, "pairing": None, "connectionId": None, "service": service, "error": None}
    s.update(status)
    return {"productName": "Corvane", "server": "https://a.example", "name": "这台电脑",
            "version": "0.1.13", "autostart": False, "status": s, "visible": True,
            "alwaysOnTop": True}


class Panel(chromium_devtools.DevTools):
    def __init__(self, ws, url):
        super().__init__(ws)
        self.url = url
        self.script = None

    async def evaluate(self, js):
        r = await self.call("Runtime.evaluate", expression=js, awaitPromise=True,
                            returnByValue=True, userGesture=True)
        if "exceptionDetails" in r:
            raise RuntimeError(json.dumps(r["exceptionDetails"])[:2000])
        return r["result"].get("value")

    async def open(self, scenario):
        """Loads the page with this scenario's stand-in and waits for its first render."""
        if self.script:
            await self.call("Page.removeScriptToEvaluateOnNewDocument", identifier=self.script)
        r = await self.call("Page.addScriptToEvaluateOnNewDocument",
                            source=STUB % json.dumps(scenario))
        self.script = r["identifier"]
        await self.call("Page.navigate", url=self.url)
        await self.until("document.readyState === 'complete' && (window.__calls || []).length > 0"
                         if not scenario.get("noapi") else "document.readyState === 'complete'")
        await asyncio.sleep(0.1)

    async def until(self, js, seconds=60):
        end = time.time() + seconds
        while time.time() < end:
            try:
                if await self.evaluate(js):
                    return True
            except RuntimeError:
                pass
            await asyncio.sleep(0.05)
        raise RuntimeError("timed out waiting for " + js)

    async def read(self):
        return await self.evaluate(READ)

    async def key(self, key):
        for kind in ("keyDown", "keyUp"):
            await self.call("Input.dispatchKeyEvent", type=kind, key=key, code=key,
                            windowsVirtualKeyCode=27 if key == "Escape" else 0)

    async def click(self, element_id):
        await self.evaluate(f"document.getElementById({json.dumps(element_id)}).click()")


def check(results, name, ok, detail=None):
    prev = results.get(name, {"ok": True, "detail": []})
    prev["ok"] = prev["ok"] and bool(ok)
    if not ok:
        prev["detail"].append(detail)
    results[name] = prev


async def run(ui, csp):
    handler = functools.partial(Handler, ui=ui, csp=csp)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}/index.html"
    results = {}
    # A case that stops the harness is reported with the reason; the cases after it are missing.
    c = "render_stopped"
    try:
        async with chromium_devtools.open_page("panel-peer-") as dt:
            p = Panel(dt.ws, url)
            await p.call("Page.enable")
            await p.call("Runtime.enable")
            now = int(time.time() * 1000)

            # Render cases.
            await p.open({"view": view("stopped")})
            r = await p.read()
            check(results, c, r["service-label"]["text"] == "已停止", r["service-label"])
            check(results, c, r["primary-label"]["text"] == "启动 Corvane", r["primary-label"])
            check(results, c, r["computer-badge"]["text"] == "已断开", r["computer-badge"])
            check(results, c, r["paired-label"]["text"] == "启动后确认", r["paired-label"])
            check(results, c, r["pairing-code"]["hidden"], "pairing shown")
            check(results, c, r["stop-button"]["disabled"], "stop enabled")
            check(results, c, r["version"]["text"] == "v0.1.13", r["version"])
            check(results, c, r["title"] == "Corvane", r["title"])
            check(results, c, r["dot"] == "dot neutral", r["dot"])
            check(results, c, r["computer-detail"]["text"] == "a.example", r["computer-detail"])
            check(results, c, r["background-note"]["text"] == "关闭面板后，Corvane 仍会在后台运行",
                  r["background-note"])
            # Styles apply under the policy: the primary button is filled #272727.
            check(results, c, r["buttonColour"] == "rgb(39, 39, 39)", r["buttonColour"])

            c = "render_starting"
            await p.open({"view": view("starting")})
            r = await p.read()
            check(results, c, r["service-label"]["text"] == "正在连接服务", r["service-label"])
            check(results, c, "waiting" in r["dot"], r["dot"])
            check(results, c, r["computer-badge"]["text"] == "连接中", r["computer-badge"])
            check(results, c, r["paired-label"]["text"] == "等待配对", r["paired-label"])
            check(results, c, r["primary-label"]["text"] == "前往网页配对", r["primary-label"])
            check(results, c, r["server"]["disabled"] and r["save-server"]["disabled"], "server editable")
            check(results, c, r["server-help"]["text"] == "修改地址前，请先停止 Corvane。", r["server-help"])

            c = "render_pairing"
            # 70 s rounds up to 2 (not to 1 as rounding or flooring would) and 20 s to 1 (not 0), with
            # room for a slow render; the last code shown is still valid when the copy is clicked.
            for seconds, minutes in ((20, "1"), (70, "2"), (600, "10")):
                pairing = {"code": "ABCDEFGHIJ", "expiresAt": int(time.time() * 1000) + seconds * 1000}
                await p.open({"view": view("online", pairing=pairing)})
                r = await p.read()
                check(results, c, not r["pairing-code"]["hidden"], f"hidden at {seconds}")
                check(results, c, r["pairing-expiry"]["text"] == f"{minutes} 分钟内有效",
                      [seconds, r["pairing-expiry"]])
                check(results, c, r["pairing-code"]["text"] == "ABCD-EFGH-IJ", r["pairing-code"])
            await p.click("copy-code")
            await p.until("document.getElementById('action-message').textContent !== ''")
            r = await p.read()
            check(results, c, r["copied"] == ["ABCDEFGHIJ"], r["copied"])
            check(results, c, r["action-message"]["text"] == "配对码已复制。", r["action-message"])
            await p.open({"view": view("online", pairing={"code": "ABCDEFGHIJ", "expiresAt": now - 1})})
            r = await p.read()
            check(results, c, r["pairing-code"]["hidden"], "expired pairing shown")
            check(results, c, r["copy-code"]["disabled"], "copy enabled when expired")

            c = "render_connected"
            cid = "6f1b5a8e-2f0c-4a53-9a59-5b2a3b8c9d01"
            await p.open({"view": view("online", paired=True, connectionId=cid)})
            r = await p.read()
            check(results, c, r["service-label"]["text"] == "远程连接中", r["service-label"])
            check(results, c, "online" in r["dot"], r["dot"])
            check(results, c, r["computer-badge"]["text"] == "连接中", r["computer-badge"])
            check(results, c, r["connection-label"]["text"] == "1 个连接", r["connection-label"])
            check(results, c, "active" in r["connection-label"]["cls"], r["connection-label"])
            check(results, c, r["paired-label"]["text"] == "已配对", r["paired-label"])
            check(results, c, r["primary-label"]["text"] == "打开网页工作台", r["primary-label"])
            check(results, c, not r["disconnect-button"]["hidden"], "disconnect hidden")
            check(results, c, not r["unpair-button"]["hidden"], "unpair hidden")
            await p.click("disconnect-button")
            await p.until("window.__calls.some(c => c.command === 'disconnect')")
            r = await p.read()
            sent = [x for x in r["calls"] if x["command"] == "disconnect"]
            check(results, c, sent and sent[0]["args"] == {"connectionId": cid}, sent)

            c = "render_reconnecting_error"
            await p.open({"view": view("reconnecting", paired=True, error="设备指令连接暂时不可用")})
            r = await p.read()
            check(results, c, r["service-label"]["text"] == "正在重新连接", r["service-label"])
            check(results, c, not r["connection-error"]["hidden"], "error hidden")
            check(results, c, r["connection-error"]["text"] == "设备指令连接暂时不可用", r["connection-error"])
            check(results, c, r["computer-badge"]["text"] == "连接中", r["computer-badge"])

            c = "values_are_text"
            hostile = view("online")
            hostile["name"] = "<img src=x onerror=window.__pwned=1>"
            hostile["status"]["error"] = "<b>bold</b>"
            await p.open({"view": hostile})
            r = await p.read()
            check(results, c, r["computer-name"]["text"] == hostile["name"], r["computer-name"])
            check(results, c, r["nameChildren"] == 0, r["nameChildren"])
            check(results, c, r["connection-error"]["text"] == "<b>bold</b>", r["connection-error"])
            check(results, c, await p.evaluate("window.__pwned === undefined"), "markup ran")

            c = "one_action_at_a_time"
            # The stop stays busy until quit has been clicked meanwhile, however slow the machine.
            await p.open({"view": view("online", paired=True), "held": ["stop_bridge"]})
            await p.click("settings-button")
            await p.click("stop-button")
            await asyncio.sleep(0.2)
            r = await p.read()
            check(results, c, r["stop-label"]["text"] == "正在停止…", r["stop-label"])
            check(results, c, r["primary-button"]["disabled"], "primary enabled while busy")
            await p.click("quit-button")
            await asyncio.sleep(0.2)
            check(results, c, await p.evaluate("window.__release('stop_bridge')"), "the stop was not held")
            await p.until("!document.getElementById('stop-button').disabled || "
                          "document.getElementById('stop-label').textContent !== '正在停止…'")
            r = await p.read()
            names = [x["command"] for x in r["calls"]]
            check(results, c, "quit_bridge" not in names, names)
            check(results, c, names.count("stop_bridge") == 1, names)
            check(results, c, r["action-message"]["text"] == "Corvane 已停止。", r["action-message"])

            c = "escape_order"
            await p.open({"view": view("online", paired=True)})
            await p.click("settings-button")
            await p.key("Escape")
            r = await p.read()
            check(results, c, not r["settings"], "settings still open")
            check(results, c, all(x["command"] != "hide_panel" for x in r["calls"]), "hid with settings open")
            await p.click("unpair-button")
            r = await p.read()
            check(results, c, r["dialog"], "dialog not open")
            await p.key("Escape")
            await asyncio.sleep(0.2)
            r = await p.read()
            check(results, c, not r["dialog"], "dialog still open")
            check(results, c, all(x["command"] != "hide_panel" for x in r["calls"]), "hid with dialog open")
            await p.key("Escape")
            await p.until("window.__calls.some(c => c.command === 'hide_panel')")

            c = "address_form"
            await p.open({"view": view("stopped")})
            await p.click("settings-button")
            for bad in ("", "not a url"):
                await p.evaluate(f"document.getElementById('server').value = {json.dumps(bad)};"
                                 "document.getElementById('server-form').requestSubmit()")
            await asyncio.sleep(0.3)
            r = await p.read()
            check(results, c, all(x["command"] != "start_bridge" for x in r["calls"]), r["calls"])
            await p.evaluate("document.getElementById('server').value = ' https://b.example ';"
                             "document.getElementById('server-form').requestSubmit()")
            await p.until("window.__calls.some(c => c.command === 'start_bridge')")
            r = await p.read()
            sent = [x for x in r["calls"] if x["command"] == "start_bridge"]
            check(results, c, sent[0]["args"] == {"server": "https://b.example"}, sent)

            c = "no_polling_while_hidden"
            await p.open({"view": view("online")})
            await asyncio.sleep(1.2)
            count = lambda: p.evaluate("window.__calls.filter(c => c.command === 'snapshot').length")  # noqa: E731
            shown = await count()
            check(results, c, shown >= 2, f"{shown} snapshots in 1.2 s while shown")
            await p.evaluate("window.__hidden = true; document.dispatchEvent(new Event('visibilitychange'))")
            before = await count()
            await asyncio.sleep(2.5)
            check(results, c, await count() == before, "polled while hidden")
            await p.evaluate("window.__hidden = false; document.dispatchEvent(new Event('visibilitychange'))")
            await asyncio.sleep(0.1)
            check(results, c, await count() > before, "no refresh when shown again")

            c = "inline_script_blocked"
            await p.open({"view": view("stopped")})
            blocked = await p.evaluate("""new Promise((resolve) => {
                let violation = false;
                document.addEventListener('securitypolicyviolation', () => { violation = true; });
                const s = document.createElement('script');
                s.textContent = 'window.__inline = 1';
                document.body.appendChild(s);
                const d = document.createElement('div');
                d.setAttribute('style', 'color: red');
                setTimeout(() => resolve({ ran: window.__inline === 1, violation }), 200);
            })""")
            check(results, c, not blocked["ran"] and blocked["violation"], blocked)

            c = "outside_the_program"
            await p.open({"view": view("stopped"), "noapi": True})
            await p.until("document.getElementById('action-message').textContent !== ''")
            r = await p.read()
            check(results, c, r["action-message"]["text"] == "请通过 Corvane 桌面应用打开此面板。",
                  r["action-message"])
            check(results, c, "error" in r["action-message"]["cls"], r["action-message"])
            check(results, c, r["primary-button"]["disabled"], "primary enabled")
    except Exception as e:  # noqa: BLE001
        check(results, c, False, f"the harness stopped: {e!r}"[:4000])
    server.shutdown()
    chromium_devtools.emit(results)


if __name__ == "__main__":
    asyncio.run(run(sys.argv[1], sys.argv[2]))
