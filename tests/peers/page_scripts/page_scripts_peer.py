"""Runs the bundled page scripts in headless Chromium on a fixture page.

Usage: page_scripts_peer.py <folder with recorder.js and styles.js>
Serves tests/peers/page_scripts/fixtures on loopback, compiles the page's linked sheets with the
styles compiler (resources read back from Chromium, as the bridge does), injects the recorder
with that style map, drives a few changes, and prints one JSON line:
{"stream", "compiled", "resources", "records": [every __cvEmit payload], "lines": a text of many
lines inserted into a text area, "pasted": [the payloads meanwhile], "again": [...],
"probes": what probes.js found, "probed": the payloads emitted meanwhile}.
"""
import asyncio
import base64
import functools
import http.server
import json
import os
import struct
import sys
import threading
import uuid
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import chromium_devtools  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "fixtures")


def png_dot():
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    header = struct.pack(">IIBBBBB", 2, 2, 8, 6, 0, 0, 0)
    pixels = zlib.compress(b"\x00" + b"\xff\x00\x00\xff" * 2 + b"\x00" + b"\x00\x00\xff\xff" * 2)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", pixels) + chunk(b"IEND", b"")


class Handler(http.server.SimpleHTTPRequestHandler):
    ROUTES = {"/page.html": "page.html", "/css/main.css": "main.css", "/css/base.css": "base.css",
              "/css/unlisted.css": "unlisted.css"}

    def do_GET(self):
        path = self.path.split("?")[0]
        if path == "/img/dot.png":
            body, kind = png_dot(), "image/png"
        elif path in self.ROUTES:
            body = open(os.path.join(FIXTURES, self.ROUTES[path]), "rb").read()
            kind = "text/css" if path.endswith(".css") else "text/html"
        else:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Page(chromium_devtools.DevTools):
    """DevTools that keeps the events arriving while it waits for replies."""

    def __init__(self, ws):
        super().__init__(ws)
        self.events = []

    async def pump(self, seconds):
        """Reads events for a while."""
        loop = asyncio.get_running_loop()
        end = loop.time() + seconds
        while (left := end - loop.time()) > 0:
            try:
                msg = json.loads(await asyncio.wait_for(self.ws.recv(), left))
            except asyncio.TimeoutError:
                break
            if "method" in msg:
                self.events.append(msg)

    def emitted(self):
        out = [e["params"]["payload"] for e in self.events
               if e["method"] == "Runtime.bindingCalled" and e["params"].get("name") == "__cvEmit"]
        self.events.clear()
        return out


def inject(stream, styles, recorder):
    return (f"window.__cvStream={json.dumps(stream)};window.__cvStyles={json.dumps(styles)};"
            f"window.__cvVideo={{stun:null}};{recorder}\n;true")


async def main(folder):
    recorder = open(os.path.join(folder, "recorder.js"), encoding="utf-8").read()
    styles = open(os.path.join(folder, "styles.js"), encoding="utf-8").read()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    origin = f"http://127.0.0.1:{server.server_address[1]}"
    async with chromium_devtools.open_page("cv-page-scripts-") as tools:
        page = Page(tools.ws)
        await page.call("Page.enable")
        await page.call("Runtime.enable")
        await page.call("Page.navigate", url=f"{origin}/page.html")
        for _ in range(100):
            if await page.evaluate("document.readyState") == "complete":
                break
            await asyncio.sleep(0.05)
        frame = (await page.call("Page.getFrameTree"))["frameTree"]["frame"]["id"]
        sheets = {}
        for name in ("main.css", "base.css"):
            text = open(os.path.join(FIXTURES, name), encoding="utf-8").read()
            sheets[f"{origin}/css/{name}"] = {"text": text, "frameId": frame}
        run = lambda call, *args: page.evaluate(
            "(()=>{" + styles + f";return CVStyles.{call}(" + ",".join(json.dumps(a) for a in args) + ");})()")
        resources = await run("resources", sheets)
        replacements = {}
        for r in resources:
            got = await page.call("Page.getResourceContent", frameId=r["frameId"], url=r["url"])
            payload = got["content"] if got["base64Encoded"] else base64.b64encode(got["content"].encode()).decode()
            replacements[r["url"]] = "data:image/png;base64," + payload
        compiled = await run("compile", sheets, replacements)
        leftover = await page.evaluate("typeof CVStyles")

        await page.call("Runtime.addBinding", name="__cvEmit")
        stream = str(uuid.uuid4())
        assert await page.evaluate(inject(stream, compiled, recorder)) is True
        await page.pump(0.3)
        await page.evaluate("""(() => {
            const name = document.getElementById('name');
            name.focus();
            name.value = 'hello';
            name.dispatchEvent(new Event('input', { bubbles: true }));
            const li = document.createElement('li');
            li.textContent = 'two';
            document.getElementById('list').append(li);
            document.getElementById('card').setAttribute('title', 'changed');
            const pw = document.getElementById('pw');
            pw.focus();
            pw.value = 'secret22';
            pw.dispatchEvent(new Event('input', { bubbles: true }));
            pw.type = 'text';
            return true;
        })()""")
        await page.pump(0.6)
        focus = await page.evaluate("window.__cvBridge.focus()")
        records = page.emitted()

        # A text of many lines inserted at once (the page fires an input per line), then a change.
        await page.evaluate("document.getElementById('notes').focus(); true")
        await page.pump(0.3)
        page.emitted()
        lines = "\n".join(f"line {n}" for n in range(300))
        await page.call("Input.insertText", text=lines)
        await page.evaluate("document.getElementById('list').append(document.createElement('li')); true")
        await page.pump(0.5)
        pasted = page.emitted()

        # A second injection replaces the first: only the new stream reports afterwards.
        second = str(uuid.uuid4())
        assert await page.evaluate(inject(second, compiled, recorder)) is True
        await page.evaluate("document.getElementById('list').append(document.createElement('li')); true")
        await page.pump(0.5)
        again = page.emitted()

        await page.call("Browser.grantPermissions", origin=origin,
                        permissions=["clipboardReadWrite", "clipboardSanitizedWrite"])
        await page.call("Emulation.setFocusEmulationEnabled", enabled=True)
        probe = await page.call("Runtime.evaluate", expression=open(os.path.join(HERE, "probes.js")).read(),
                                awaitPromise=True, returnByValue=True, userGesture=True)
        if "exceptionDetails" in probe:
            raise RuntimeError(json.dumps(probe["exceptionDetails"]))
        await page.pump(0.3)
        probed = page.emitted()
        stopped = await page.evaluate(
            f"(()=>{{if(window.__cvStream==={json.dumps(second)}){{window.__cvBridge?.stop();"
            "delete window.__cvStream;return true}return false})()")
    server.shutdown()
    chromium_devtools.emit({"stream": stream, "second": second, "compiled": compiled,
                            "resources": resources, "leftover": leftover, "focus": focus,
                            "records": records, "lines": lines, "pasted": pasted, "again": again, "stopped": stopped,
                            "probes": probe["result"]["value"], "probed": probed})


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1]))
