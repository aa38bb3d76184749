#!/usr/bin/python3
"""HTTP and WebSocket server on loopback for the network kit's tests.

Prints "READY <port>" once listening; stops when its stdin closes. With --tls it makes a
self-signed certificate for localhost and 127.0.0.1, writes it to <dir>/cert.pem and serves TLS.
"""
import argparse
import asyncio
import datetime
import ipaddress
import json
import os
import ssl
import sys

from aiohttp import web, WSMsgType


def make_cert(folder):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")])
    now = datetime.datetime.utcnow()
    cert = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=2))
        .add_extension(
            x509.SubjectAlternativeName(
                [x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]
            ),
            critical=False,
        )
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .sign(key, hashes.SHA256())
    )
    cert_path = os.path.join(folder, "cert.pem")
    key_path = os.path.join(folder, "key.pem")
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(key_path, "wb") as f:
        f.write(
            key.private_bytes(
                serialization.Encoding.PEM,
                serialization.PrivateFormat.PKCS8,
                serialization.NoEncryption(),
            )
        )
    return cert_path, key_path


# Server name sent by each TLS connection ("" when none).
server_names = {}


def sni_of(request):
    obj = request.transport.get_extra_info("ssl_object")
    if obj is None:
        return None
    return server_names.get(id(obj), "")


async def ws_echo(request):
    ws = web.WebSocketResponse(max_msg_size=0, autoping=True)
    await ws.prepare(request)
    async for msg in ws:
        if msg.type == WSMsgType.TEXT:
            text = msg.data
            if text == "ping-me":
                await ws.ping(b"hi")
            elif text == "close-me":
                await ws.close(code=4000, message=b"bye")
            elif text == "headers":
                await ws.send_str(json.dumps({k.lower(): v for k, v in request.headers.items()}))
            elif text == "sni":
                await ws.send_str(json.dumps(sni_of(request)))
            elif text.startswith("big "):
                await ws.send_str("x" * int(text[4:]))
            elif text == "drop":
                request.transport.close()
            else:
                await ws.send_str(text)
        elif msg.type == WSMsgType.BINARY:
            await ws.send_bytes(msg.data)
    return ws


async def ws_silent(request):
    ws = web.WebSocketResponse(max_msg_size=0, autoping=True)
    await ws.prepare(request)
    async for _ in ws:
        pass
    return ws


async def http_echo(request):
    body = await request.read()
    return web.json_response(
        {
            "method": request.method,
            "path": request.path_qs,
            "headers": {k.lower(): v for k, v in request.headers.items()},
            "body": body.decode("utf-8", "replace"),
            "sni": sni_of(request),
        }
    )


async def http_redirect(request):
    raise web.HTTPFound("/http/echo")


async def http_bytes(request):
    n = int(request.match_info["n"])
    if request.query.get("chunked"):
        resp = web.StreamResponse()
        resp.enable_chunked_encoding()
        await resp.prepare(request)
        await resp.write(b"y" * n)
        await resp.write_eof()
        return resp
    return web.Response(body=b"y" * n)


async def http_status(request):
    return web.Response(status=int(request.match_info["n"]), text="status body")


async def http_slow(request):
    await asyncio.sleep(float(request.query.get("s", "5")))
    return web.Response(text="late")


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tls", metavar="DIR")
    args = parser.parse_args()

    app = web.Application(client_max_size=64 * 1024 * 1024)
    app.router.add_get("/ws/echo", ws_echo)
    app.router.add_get("/ws/silent", ws_silent)
    app.router.add_route("*", "/http/echo", http_echo)
    app.router.add_get("/http/redirect", http_redirect)
    app.router.add_get("/http/bytes/{n}", http_bytes)
    app.router.add_get("/http/status/{n}", http_status)
    app.router.add_get("/http/slow", http_slow)

    ctx = None
    if args.tls:
        cert, key = make_cert(args.tls)
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(cert, key)

        def on_sni(obj, name, _ctx):
            server_names[id(obj)] = name or ""

        ctx.sni_callback = on_sni

    runner = web.AppRunner(app)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0, ssl_context=ctx)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    print(f"READY {port}", flush=True)

    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.read)
    await runner.cleanup()


if __name__ == "__main__":
    asyncio.run(main())
