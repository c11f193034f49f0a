"""Realtime sessions with nemotron_asr_httpd through the `websockets` client library.

Usage: nemotron_realtime_client.py MODE PORT

Modes, each printing one JSON line per server event (and lines of its own, noted below):
- session: asks for German and steps of 160 ms, appends 0.5 s twice (a partial after each),
  commits (the final) and ends with "transcription.done" (the completion); {"closed": true}
  once the server has closed the socket.
- errors: a message that is no JSON, automatic turns, audio that is not base64, an unknown and
  a missing "type", then "transcription.done"; {"closed": true} at the close.
- crowd: opens 16 sessions, then a 17th ({"refused": status}), asks "/health"
  ({"health": status}) and updates every open session (the 16 answers).
- three: runs the session script in three sessions at once; prints {"done": text} for each and
  {"health": status} after them.
- zero: asks for steps of 80 ms and appends 0.1 s; {"closed": true} at the close (a model
  whose frames are longer than 160 ms has no such step).
- hold: appends two minutes at steps of 80 ms and commits, prints {"committed": true} and waits
  for the server to go away.
"""
import asyncio
import http.client
import json
import os
import sys

from websockets.asyncio.client import connect
from websockets.exceptions import ConnectionClosed, InvalidStatus

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from realtime_client import square_wave  # noqa: E402

TIMEOUT_S = 60
SESSIONS = 16


def url(port):
    return f"ws://127.0.0.1:{port}/v1/realtime"


def health(port):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=TIMEOUT_S)
    connection.request("GET", "/health")
    status = connection.getresponse().status
    connection.close()
    return status


class Client:
    """One open session that records what it receives as JSON lines."""

    def __init__(self, socket_):
        self.socket = socket_
        self.lines = []

    async def send(self, event):
        await self.socket.send(event if isinstance(event, str) else json.dumps(event))

    async def receive(self):
        event = json.loads(await asyncio.wait_for(self.socket.recv(), TIMEOUT_S))
        self.lines.append(json.dumps(event, ensure_ascii=False))
        return event

    async def until_closed(self):
        try:
            while True:
                await self.receive()
        except ConnectionClosed:
            self.lines.append(json.dumps({"closed": True}))


async def run_session(client):
    await client.send({"type": "session.update",
                       "session": {"language": "de-DE", "chunk_ms": 160}})
    await client.receive()
    for _ in range(2):
        await client.send({"type": "input_audio_buffer.append", "audio": square_wave(0.5)})
        await client.receive()  # the partial
    await client.send({"type": "input_audio_buffer.commit"})
    await client.receive()  # the final
    await client.send({"type": "transcription.done"})
    completed = await client.receive()
    await client.until_closed()
    return completed


async def session(port):
    async with connect(url(port), max_size=None, proxy=None) as socket_:
        client = Client(socket_)
        await run_session(client)
    return client.lines


async def errors(port):
    async with connect(url(port), max_size=None, proxy=None) as socket_:
        client = Client(socket_)
        for event in ["{not json",
                      {"type": "session.update", "session": {"turn_detection": {"type": "server_vad"}}},
                      {"type": "input_audio_buffer.append", "audio": "***"},
                      {"type": "input_audio_buffer.flush"},
                      {"audio": square_wave(0.1)}]:
            await client.send(event)
            await client.receive()
        await client.send({"type": "transcription.done"})
        await client.until_closed()
    return client.lines


async def zero(port):
    async with connect(url(port), max_size=None, proxy=None) as socket_:
        client = Client(socket_)
        await client.send({"type": "session.update", "session": {"chunk_ms": 80}})
        await client.receive()
        await client.send({"type": "input_audio_buffer.append", "audio": square_wave(0.1)})
        await client.until_closed()
    return client.lines


async def crowd(port):
    lines = []
    sockets = [await connect(url(port), proxy=None) for _ in range(SESSIONS)]
    try:
        try:
            extra = await connect(url(port), proxy=None)
            await extra.close()
            lines.append(json.dumps({"refused": None}))
        except InvalidStatus as refusal:
            lines.append(json.dumps({"refused": refusal.response.status_code}))
        lines.append(json.dumps({"health": await asyncio.to_thread(health, port)}))
        for socket_ in sockets:
            client = Client(socket_)
            await client.send({"type": "session.update", "session": {}})
            lines.append(json.dumps(await client.receive()))
    finally:
        for socket_ in sockets:
            await socket_.close()
    return lines


async def three(port):
    async def one():
        async with connect(url(port), max_size=None, proxy=None) as socket_:
            return await run_session(Client(socket_))

    lines = []
    for completed in await asyncio.gather(one(), one(), one()):
        lines.append(json.dumps({"done": completed["text"]}))
    lines.append(json.dumps({"health": await asyncio.to_thread(health, port)}))
    return lines


async def hold(port):
    async with connect(url(port), max_size=None, proxy=None) as socket_:
        await socket_.send(json.dumps({"type": "session.update", "session": {"chunk_ms": 80}}))
        await socket_.recv()
        await socket_.send(json.dumps({"type": "input_audio_buffer.append",
                                       "audio": square_wave(120.0)}))
        await socket_.send(json.dumps({"type": "input_audio_buffer.commit"}))
        print(json.dumps({"committed": True}), flush=True)
        try:
            while True:
                await asyncio.wait_for(socket_.recv(), TIMEOUT_S)
        except (ConnectionClosed, OSError):
            pass
    return []


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    runs = {"session": session, "errors": errors, "crowd": crowd, "three": three, "hold": hold,
            "zero": zero}
    for line in asyncio.run(runs[mode](port)):
        print(line)


if __name__ == "__main__":
    main()
