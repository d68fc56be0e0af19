"""A fast SMTP sink for the benchmark: accepts every command, discards the message data.
usage: smtp_sink.py PORT [CERT KEY]   (with CERT and KEY: TLS from the first byte)
With SINK_LOG=FILE it appends one line per accepted message: the time (seconds since the epoch)
and the number of connections open at that moment."""
import asyncio
import os
import ssl
import sys
import time

LOG = open(os.environ["SINK_LOG"], "a", buffering=1) if os.environ.get("SINK_LOG") else None
OPEN = 0


async def session(reader, writer):
    global OPEN
    OPEN += 1
    try:
        await converse(reader, writer)
    finally:
        OPEN -= 1


async def converse(reader, writer):
    writer.write(b"220 sink ESMTP\r\n")
    while True:
        line = await reader.readline()
        if not line:
            break
        verb = line[:4].upper()
        if verb == b"EHLO":
            writer.write(b"250-sink\r\n250 8BITMIME\r\n")
        elif verb == b"DATA":
            writer.write(b"354 go\r\n")
            await writer.drain()
            tail = b""
            while True:
                chunk = await reader.read(1 << 20)
                if not chunk:
                    return
                # The client waits for our reply after the end mark, so it ends the data read.
                # Only the last bytes are joined: copying whole chunks made the sink the limit.
                last = tail + chunk[-5:]
                if last.endswith(b"\r\n.\r\n"):
                    break
                tail = last[-4:]
            writer.write(b"250 queued\r\n")
            if LOG:
                LOG.write(f"{time.time():.6f} {OPEN}\n")
        elif verb == b"QUIT":
            writer.write(b"221 bye\r\n")
            await writer.drain()
            break
        else:
            writer.write(b"250 ok\r\n")
        await writer.drain()
    writer.close()


async def main():
    port = int(sys.argv[1])
    ctx = None
    if len(sys.argv) > 3:
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(sys.argv[2], sys.argv[3])
    server = await asyncio.start_server(session, "127.0.0.1", port, ssl=ctx, limit=1 << 20)
    async with server:
        await server.serve_forever()

asyncio.run(main())
