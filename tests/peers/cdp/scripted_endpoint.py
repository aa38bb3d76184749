"""A DevTools endpoint that follows a script, for what a real browser will not do on demand.

Usage: scripted_endpoint.py
Listens on 127.0.0.1 (a free port) and prints {"port": N}. Then, for each JSON line on stdin
(a list of steps), it serves one WebSocket connection with those steps and prints
{"log": [...]} when the connection is over. Steps:
  {"recv": true}           wait for a request; log it (parsed and as sent); its id becomes "$id"
                           (and "$idN", N counting requests from 0)
  {"send": value}          send compact JSON; the strings "$id"/"$idN" become request ids
  {"raw": text}            send a text frame as given
  {"binary": text}         send a binary frame
  {"ping": text}           send a ping and log {"pong": true} once answered
  {"events": n, "size": b} send n events "Test.event" whose compact JSON is b bytes each
  {"big": b}               send one event of b bytes
  {"sleep": seconds}
  {"close": true}          close the connection (code 1000)
  {"wait": true}           wait until the client ends the connection; log its close code
"""
import asyncio
import json
import sys

import websockets


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def event_of_size(size):
    head = compact({"method": "Test.event", "params": {"pad": ""}})
    pad = size - len(head.encode())
    if pad < 0:
        raise ValueError("event too small")
    return compact({"method": "Test.event", "params": {"pad": "x" * pad}})


def fill(value, ids):
    if isinstance(value, str):
        if value == "$id":
            return ids[-1]
        if value.startswith("$id") and value[3:].isdigit():
            return ids[int(value[3:])]
        return value
    if isinstance(value, list):
        return [fill(v, ids) for v in value]
    if isinstance(value, dict):
        return {k: fill(v, ids) for k, v in value.items()}
    return value


async def serve_one(ws, steps):
    log, ids = [], []
    try:
        for step in steps:
            if "recv" in step:
                text = await ws.recv()
                message = json.loads(text)
                ids.append(message.get("id"))
                log.append({"request": message, "text": text})
            elif "send" in step:
                await ws.send(compact(fill(step["send"], ids)))
            elif "raw" in step:
                await ws.send(step["raw"])
            elif "binary" in step:
                await ws.send(step["binary"].encode())
            elif "ping" in step:
                waiter = await ws.ping(step["ping"].encode())
                await asyncio.wait_for(waiter, 10)
                log.append({"pong": True})
            elif "events" in step:
                text = event_of_size(step["size"])
                for _ in range(step["events"]):
                    await ws.send(text)
            elif "big" in step:
                await ws.send(event_of_size(step["big"]))
            elif "sleep" in step:
                await asyncio.sleep(step["sleep"])
            elif "close" in step:
                await ws.close()
            elif "wait" in step:
                await ws.wait_closed()
                log.append({"closed": ws.close_code})
    except websockets.ConnectionClosed:
        log.append({"closed": ws.close_code})
    except Exception as e:  # a step the client cut short
        log.append({"error": repr(e)})
    return log


async def main():
    scripts = asyncio.Queue()
    done = asyncio.Queue()

    async def handler(ws, _path=None):
        steps = await scripts.get()
        log = await serve_one(ws, steps)
        await done.put(log)

    async with websockets.serve(handler, "127.0.0.1", 0, max_size=None, ping_interval=None,
                                compression=None, max_queue=None) as server:
        port = server.sockets[0].getsockname()[1]
        emit({"port": port})
        loop = asyncio.get_running_loop()
        while True:
            line = await loop.run_in_executor(None, sys.stdin.readline)
            if not line.strip():
                return
            await scripts.put(json.loads(line))
            emit({"log": await done.get()})


asyncio.run(main())
