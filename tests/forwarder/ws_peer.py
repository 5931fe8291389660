#!/usr/bin/python3
"""An independent websocket peer for the forwarder's tests (Debian's python3-websockets).

  client URL MODE TARGET [--origin O] [--insecure]
      Opens a websocket at URL and asks, inside it, for TARGET (host:port) by MODE: "socks5"
      (SOCKS5 without authentication, CONNECT by IPv4 address) or "connect" (HTTP CONNECT). Then
      sends a GET / to the target and prints what comes back until the target closes. With
      "offer" as MODE it sends the SOCKS5 method offer 05 03 00 02 80 and prints the server's
      two-byte answer in hex; with "status" it prints the HTTP status of the upgrade answer.
      With "download" it asks by SOCKS5 and sends nothing to the target: it reads what the target
      sends until the websocket closes, pinging every 5 ms meanwhile, and prints the byte count,
      the SHA-256 of the bytes and how the websocket closed ("1000" for a close handshake).
  server PORT UPSTREAM [--cert C --key K]
      Serves websockets at /ws on 127.0.0.1:PORT (TLS with C and K) and pipes each one to a TCP
      connection to UPSTREAM (host:port); other paths get 404. Records the method offer of the
      first message of each websocket in the file named by $WS_PEER_LOG, if set.
"""
import asyncio
import hashlib
import os
import ssl
import struct
import sys

import websockets
import websockets.exceptions
import websockets.server


async def recv_exactly(ws, buffered, n):
    while len(buffered) < n:
        message = await ws.recv()
        buffered += message if isinstance(message, bytes) else message.encode()
    return buffered[:n], buffered[n:]


async def socks5_connect(ws, host, port):
    await ws.send(b"\x05\x01\x00")
    reply, rest = await recv_exactly(ws, b"", 2)
    if reply != b"\x05\x00":
        raise SystemExit("method refused: " + reply.hex())
    await ws.send(b"\x05\x01\x00\x01" + bytes(map(int, host.split("."))) + struct.pack(">H", port))
    reply, rest = await recv_exactly(ws, rest, 10)
    if reply[1] != 0:
        raise SystemExit("connect refused: " + reply.hex())
    return rest


async def http_connect(ws, target):
    await ws.send(("CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (target, target)).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        message = await ws.recv()
        head += message if isinstance(message, bytes) else message.encode()
    status, rest = head.split(b"\r\n\r\n", 1)
    if b" 200 " not in status.split(b"\r\n")[0] + b" ":
        raise SystemExit("connect refused: " + status.decode(errors="replace"))
    return rest


async def download(ws, target):
    host, port = target.rsplit(":", 1)
    first = await socks5_connect(ws, host, int(port))
    digest = hashlib.sha256(first)
    count = len(first)

    def pong_or_close(waiter):
        # A ping still unanswered when the websocket closes ends with the close: expected.
        if not waiter.cancelled():
            waiter.exception()

    async def keep_pinging():
        try:
            while True:
                await asyncio.sleep(0.005)
                (await ws.ping()).add_done_callback(pong_or_close)
        except websockets.exceptions.ConnectionClosed:
            pass

    pinger = asyncio.ensure_future(keep_pinging())
    try:
        async for message in ws:
            data = message if isinstance(message, bytes) else message.encode()
            digest.update(data)
            count += len(data)
        end = str(ws.close_code)
    except websockets.exceptions.ConnectionClosed as e:
        end = "%s %r" % (e.code, e.__cause__ or e)
    pinger.cancel()
    print(count, digest.hexdigest(), end)


async def run_client(url, mode, target, origin, insecure):
    context = None
    if url.startswith("wss:"):
        context = ssl.create_default_context()
        if insecure:
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
    if mode == "status":
        try:
            async with websockets.connect(url, ssl=context, origin=origin):
                print(101)
        except websockets.exceptions.InvalidStatusCode as e:
            print(e.status_code)
        return
    async with websockets.connect(url, ssl=context, origin=origin, max_size=None) as ws:
        if mode == "download":
            await download(ws, target)
            return
        if mode == "offer":
            await ws.send(b"\x05\x03\x00\x02\x80")
            reply, _ = await recv_exactly(ws, b"", 2)
            print(reply.hex())
            return
        host, port = target.rsplit(":", 1)
        rest = await (socks5_connect(ws, host, int(port)) if mode == "socks5"
                      else http_connect(ws, target))
        await ws.send(("GET / HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % target).encode())
        answer = rest
        try:
            async for message in ws:
                answer += message if isinstance(message, bytes) else message.encode()
        except websockets.exceptions.ConnectionClosed:
            pass
        sys.stdout.write(answer.decode(errors="replace"))


async def pipe_to_upstream(ws, upstream):
    host, port = upstream.rsplit(":", 1)
    reader, writer = await asyncio.open_connection(host, int(port))
    log = os.environ.get("WS_PEER_LOG")

    async def up():
        first = True
        async for message in ws:
            if first and log:
                with open(log, "a") as f:
                    f.write(message.hex() + "\n")
            first = False
            writer.write(message)
            await writer.drain()
        writer.close()

    async def down():
        while True:
            data = await reader.read(65536)
            if not data:
                break
            await ws.send(data)
        await ws.close()

    tasks = [asyncio.ensure_future(up()), asyncio.ensure_future(down())]
    await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
    for task in tasks:
        task.cancel()
    writer.close()


async def run_server(port, upstream, cert, key):
    context = None
    if cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)

    async def handler(ws, path):
        await pipe_to_upstream(ws, upstream)

    async def only_ws(path, headers):
        if path != "/ws":
            return 404, [], b"not found\n"
        return None

    async with websockets.serve(handler, "127.0.0.1", port, ssl=context, process_request=only_ws,
                                max_size=None):
        await asyncio.Future()


def option(args, name):
    if name in args:
        i = args.index(name)
        value = args[i + 1]
        del args[i:i + 2]
        return value
    return None


def main():
    args = sys.argv[1:]
    if args[0] == "client":
        insecure = "--insecure" in args
        if insecure:
            args.remove("--insecure")
        origin = option(args, "--origin")
        asyncio.run(run_client(args[1], args[2], args[3] if len(args) > 3 else "", origin,
                               insecure))
    elif args[0] == "server":
        cert = option(args, "--cert")
        key = option(args, "--key")
        asyncio.run(run_server(int(args[1]), args[2], cert, key))


if __name__ == "__main__":
    main()
