"""One realtime session with moss_stt_diarize_httpd through the `websockets` client library.

Usage: moss_realtime_client.py PORT

Clears the prompt, sends 1.5 s of audio (a preview), 2.5 s more (the first 4 s final window),
1 s more and "transcription.done" (the last window, then the completion), waiting for the events
each step brings. Prints every server event as one JSON line, then {"closed": true} once the
server has closed the socket. When the server refuses the upgrade, prints only
{"refused": <status>, "body": <body>} instead.
"""
import asyncio
import json
import os
import sys

from websockets.asyncio.client import connect
from websockets.exceptions import ConnectionClosed, InvalidStatus

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from realtime_client import square_wave  # noqa: E402

TIMEOUT_S = 60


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
        await send({"type": "input_audio_buffer.append", "audio": square_wave(1.5)})
        await receive()  # the preview
        await send({"type": "input_audio_buffer.append", "audio": square_wave(2.5)})
        await receive()  # the final of window 0
        await send({"type": "input_audio_buffer.append", "audio": square_wave(1.0)})
        await send({"type": "transcription.done"})
        while (await receive())["type"] != "transcription.completed":
            pass
        try:
            await asyncio.wait_for(socket.recv(), TIMEOUT_S)
        except ConnectionClosed:
            lines.append(json.dumps({"closed": True}))
    return lines


def main():
    try:
        lines = asyncio.run(session(int(sys.argv[1])))
    except InvalidStatus as refusal:
        response = refusal.response
        lines = [json.dumps({"refused": response.status_code, "body": response.body.decode()})]
    for line in lines:
        print(line)


if __name__ == "__main__":
    main()
