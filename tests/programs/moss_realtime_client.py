"""One realtime session with moss_stt_diarize_httpd through the `websockets` client library.

Usage: moss_realtime_client.py PORT

Clears the prompt, sends 1.5 s of audio (a preview), 2.5 s more (the first 4 s final window),
1 s more and "transcription.done" (the last window, then the completion), waiting for the events
each step brings. Prints every server event as one JSON line, then {"closed": true} once the
server has closed the socket.
"""
import asyncio
import base64
import json
import struct
import sys

from websockets.asyncio.client import connect
from websockets.exceptions import ConnectionClosed

TIMEOUT_S = 60


def tone(seconds):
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

        await send({"type": "session.update", "session": {"prompt": None}})
        await receive()
        await send({"type": "input_audio_buffer.append", "audio": tone(1.5)})
        await receive()  # the preview
        await send({"type": "input_audio_buffer.append", "audio": tone(2.5)})
        await receive()  # the final of window 0
        await send({"type": "input_audio_buffer.append", "audio": tone(1.0)})
        await send({"type": "transcription.done"})
        while (await receive())["type"] != "transcription.completed":
            pass
        try:
            await asyncio.wait_for(socket.recv(), TIMEOUT_S)
        except ConnectionClosed:
            lines.append(json.dumps({"closed": True}))
    return lines


def main():
    for line in asyncio.run(session(int(sys.argv[1]))):
        print(line)


if __name__ == "__main__":
    main()
