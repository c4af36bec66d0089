#!/usr/bin/python3
"""Reads a controller websocket stream and prints one JSON line per message with its arrival time.

usage: ws_client.py URL COUNT [HEADER=VALUE ...]
Prints {"t": seconds since connect, "msg": text} per message, then {"end": reason}. A refused
handshake prints {"status": code}.
"""
import asyncio
import json
import sys
import time

import websockets


async def main():
    url, count = sys.argv[1], int(sys.argv[2])
    headers = dict(a.split("=", 1) for a in sys.argv[3:])
    start = time.monotonic()
    try:
        async with websockets.connect(url, extra_headers=headers, open_timeout=5) as ws:
            for _ in range(count):
                msg = await asyncio.wait_for(ws.recv(), timeout=5)
                print(json.dumps({"t": round(time.monotonic() - start, 3), "msg": msg}), flush=True)
            print(json.dumps({"end": "count"}), flush=True)
    except websockets.exceptions.InvalidStatusCode as e:
        print(json.dumps({"status": e.status_code}), flush=True)
    except asyncio.TimeoutError:
        print(json.dumps({"end": "timeout", "t": round(time.monotonic() - start, 3)}), flush=True)


asyncio.run(main())
