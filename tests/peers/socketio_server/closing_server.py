#!/usr/bin/python3
"""A WebSocket server that ends connections the two rough ways: the first with a close frame
(code 4000, reason "bye"), every later one by dropping the TCP connection without a close frame.
Prints "PORT <n>"; ends when stdin closes."""
import asyncio
import sys

import websockets

count = 0


async def handler(ws, path=None):
    global count
    count += 1
    await ws.send('0{"sid":"raw","upgrades":[],"pingInterval":25000,"pingTimeout":20000}')
    await asyncio.sleep(0.2)
    if count == 1:
        await ws.close(4000, "bye")
    else:
        ws.transport.abort()


async def main():
    async with websockets.serve(handler, "127.0.0.1", 0) as server:
        port = next(iter(server.sockets)).getsockname()[1]
        print(f"PORT {port}", flush=True)
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)


asyncio.run(main())
