"""Headless Chromium for tests that drive it with the bridge's own DevTools client.

Usage: chromium_endpoint.py
Serves tests/peers/cdp/fixtures on loopback, starts Chromium with a fresh profile and prints one
JSON line {"port": DevTools port, "browser": the browser endpoint's URL, "http": the fixtures'
base URL}. Stops Chromium when standard input ends.
"""
import functools
import http.server
import json
import os
import sys
import threading
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import chromium_devtools  # noqa: E402

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def main():
    handler = functools.partial(Quiet, directory=FIXTURES)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    with chromium_devtools.browser("cdp-peer-") as port:
        version = json.loads(
            urllib.request.urlopen(f"http://127.0.0.1:{port}/json/version", timeout=30).read())
        chromium_devtools.emit({"port": port, "browser": version["webSocketDebuggerUrl"],
                                "http": f"http://127.0.0.1:{server.server_address[1]}/"})
        sys.stdin.read()
    server.shutdown()


main()
