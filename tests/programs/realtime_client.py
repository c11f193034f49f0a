"""One realtime session with qwen3_asr_httpd through the `websockets` client library.

Usage: realtime_client.py PORT

Sends a session update asking for English, 0.2 s of a square wave, a commit, another 0.2 s and
"transcription.done", waiting for the events each step brings. Prints every server event as one
JSON line, then {"closed": CODE} once the server has closed the socket with a close frame of status
CODE; a close without a close frame fails the script.
"""
import asyncio
import base64
import json
import struct
import sys

from websockets.asyncio.client import connect
from websockets.exceptions import ConnectionClosedOK

TIMEOUT_S = 30


def square_wave(seconds):
    """Base64 PCM16 of a 500 Hz square wave at a quarter of full scale, 16 kHz."""
    count = int(seconds * 16000)
    values = [8192 if i % 32 < 16 else -8192 for i in range(count)]
    return base64.b64encode(struct.pack(f"<{count}h", *values)).decode("ascii")


async def session(port):
    lines = []
    async with connect(f"ws://127.0.0.1:{port}/v1/realtime", max_size=None) as socket:

        async def send(event):
            await socket.send(json.dumps(event))

        async def receive():
            event = json.loads(await asyncio.wait_for(socket.recv(), TIMEOUT_S))
            lines.append(json.dumps(event, ensure_ascii=False))
            return event

        append = {"type": "input_audio_buffer.append", "audio": square_wave(0.2)}
        await send({"type": "session.update", "session": {"language": "en"}})
        await receive()  # the session update
        await send(append)
        await receive()  # the first partial of segment 0
        await send({"type": "input_audio_buffer.commit"})
        await receive()  # the final of segment 0
        await send(append)
        await send({"type": "transcription.done"})
        while (await receive())["type"] != "transcription.completed":
            pass
        try:
            await asyncio.wait_for(socket.recv(), TIMEOUT_S)
        except ConnectionClosedOK as closed:
            lines.append(json.dumps({"closed": closed.rcvd.code}))
    return lines


def main():
    for line in asyncio.run(session(int(sys.argv[1]))):
        print(line)


if __name__ == "__main__":
    main()
