"""Headless Chromium for tests that drive it with the bridge's own DevTools client.

Usage: chromium_endpoint.py
Serves tests/peers/cdp/fixtures on loopback (and, under /generated/<bytes>/<name>.png, a PNG of
about that many bytes of noise), starts Chromium with a fresh profile and prints one JSON line
{"port": DevTools port, "browser": the browser endpoint's URL, "http": the fixtures' base URL}. Stops Chromium when standard input ends.
"""
import functools
import http.server
import json
import os
import struct
import sys
import threading
import urllib.request
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import chromium_devtools  # noqa: E402

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")


def noise_png(size):
    """A valid PNG of about `size` bytes: rows of random pixels, stored without compression."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    width = 256
    height = max(1, (size - 100) // (width * 4 + 1))
    pixels = b"".join(b"\x00" + os.urandom(width * 4) for _ in range(height))
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr)
            + chunk(b"IDAT", zlib.compress(pixels, 0)) + chunk(b"IEND", b""))


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        parts = self.path.split("/")
        if len(parts) == 4 and parts[1] == "generated" and parts[2].isdigit():
            body = noise_png(int(parts[2]))
            self.send_response(200)
            self.send_header("Content-Type", "image/png")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "max-age=3600")
            self.end_headers()
            self.wfile.write(body)
            return
        super().do_GET()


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
