#!/usr/bin/env python3
"""The client side of the voice-activity demo (run by scripts/demo.sh).

    vad_demo.py --model MODEL_DIR -- SERVER_COMMAND...

Makes a speech recording with espeak-ng (16 kHz mono, with pauses), starts the server in
supervised mode on a port the system picks, posts the recording to "/v1/vad/speech_timestamps",
streams it over "/v1/vad/stream" one 512-sample chunk per message, prints the speech ranges in
seconds and a text plot of the streamed probabilities, and shuts the server down with
{"command":"shutdown"}. Only the standard library is used.
"""

import argparse
import base64
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import urllib.request
import wave

SAMPLE_RATE = 16000
CHUNK = 512
SENTENCES = [
    "Hello, and welcome to the voice activity demo.",
    "Each chunk of thirty two milliseconds gets a speech probability.",
    "The pauses between these sentences should come out as silence.",
]


def make_recording(directory):
    """Sentences with pauses around them, as 16 kHz mono 16-bit PCM; returns the WAV path."""
    parts = []
    for i, text in enumerate(SENTENCES):
        spoken = os.path.join(directory, f"spoken{i}.wav")
        part = os.path.join(directory, f"part{i}.wav")
        subprocess.run(["espeak-ng", "-v", "en", "-s", "150", "-w", spoken, text], check=True)
        subprocess.run(["sox", "-V1", spoken, "-r", str(SAMPLE_RATE), "-c", "1", "-b", "16", part,
                        "vol", "0.8", "pad", "0.7" if i == 0 else "0", "1.2"], check=True)
        parts.append(part)
    recording = os.path.join(directory, "speech.wav")
    subprocess.run(["sox", "-V1", *parts, recording], check=True)
    return recording


def read_samples(path):
    with wave.open(path, "rb") as wav:
        assert wav.getframerate() == SAMPLE_RATE and wav.getnchannels() == 1
        frames = wav.readframes(wav.getnframes())
    count = len(frames) // 2
    return [value / 32768.0 for value in struct.unpack(f"<{count}h", frames)]


def start_server(command, model):
    process = subprocess.Popen([*command, "--model-path", model, "--port", "0", "--supervised"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    for line in process.stdout:
        event = json.loads(line)
        if event.get("event") == "ready":
            return process, event["port"]
        if event.get("event") == "failed":
            raise SystemExit(f"the server did not start: {event.get('reason')}")
    raise SystemExit("the server ended before it was ready")


def stop_server(process):
    process.stdin.write(json.dumps({"command": "shutdown"}) + "\n")
    process.stdin.flush()
    for line in process.stdout:
        if json.loads(line).get("event") == "stopped":
            break
    return process.wait(timeout=10)


def post_recording(port, path):
    boundary = "vad-demo-boundary"
    with open(path, "rb") as f:
        audio = f.read()
    body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; "
            f"filename=\"speech.wav\"\r\nContent-Type: audio/wav\r\n\r\n").encode()
    body += audio + f"\r\n--{boundary}--\r\n".encode()
    request = urllib.request.Request(
        f"http://127.0.0.1:{port}/v1/vad/speech_timestamps", data=body, method="POST",
        headers={"Content-Type": f"multipart/form-data; boundary={boundary}"})
    with urllib.request.urlopen(request, timeout=60) as response:
        return json.loads(response.read())


class Websocket:
    """Just enough of a websocket client: masked binary frames out, text frames in."""

    def __init__(self, port, path):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                           "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                           f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            self.buffer += self._receive()
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 101"):
            raise SystemExit(f"websocket refused: {head.decode(errors='replace')}")

    def _receive(self):
        data = self.sock.recv(65536)
        if not data:
            raise SystemExit("the server closed the stream")
        return data

    def send(self, opcode, payload):
        header = bytes([0x80 | opcode])
        length = len(payload)
        if length < 126:
            header += bytes([0x80 | length])
        elif length < 65536:
            header += bytes([0x80 | 126]) + struct.pack(">H", length)
        else:
            header += bytes([0x80 | 127]) + struct.pack(">Q", length)
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(header + mask + masked)

    def _exactly(self, count):
        while len(self.buffer) < count:
            self.buffer += self._receive()
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        return data

    def receive_text(self):
        while True:
            first, second = self._exactly(2)
            length = second & 0x7F
            if length == 126:
                (length,) = struct.unpack(">H", self._exactly(2))
            elif length == 127:
                (length,) = struct.unpack(">Q", self._exactly(8))
            payload = self._exactly(length)
            if first & 0x0F == 1:
                return payload.decode()

    def close(self):
        self.send(8, b"")
        self.sock.close()


def stream_recording(port, samples):
    """One message per 512-sample chunk (the last one completed with zeros): one probability
    per chunk."""
    padded = samples + [0.0] * (-len(samples) % CHUNK)
    ws = Websocket(port, "/v1/vad/stream")
    probabilities = []
    for start in range(0, len(padded), CHUNK):
        ws.send(2, struct.pack(f"<{CHUNK}f", *padded[start:start + CHUNK]))
        probabilities.append(json.loads(ws.receive_text())["probability"])
    ws.close()
    return probabilities


def plot(probabilities, threshold, width=72, height=10):
    """Columns of the mean probability over equal spans of chunks, rows of 0.1 from 1.0 down to
    0.1; '-' marks the threshold's row where a column stays below it."""
    per_column = max(1, -(-len(probabilities) // width))
    columns = [probabilities[i:i + per_column] for i in range(0, len(probabilities), per_column)]
    means = [sum(column) / len(column) for column in columns]
    lines = []
    for row in range(height, 0, -1):
        level = row / height
        empty = "-" if abs(level - threshold) < 0.5 / height else " "
        cells = "".join("#" if mean >= level - 0.5 / height else empty for mean in means)
        label = f"{level:3.1f}" if row in (height, round(threshold * height), 1) else "   "
        lines.append(f"  {label} |{cells}")
    seconds = len(probabilities) * CHUNK / SAMPLE_RATE
    lines.append("      +" + "-" * len(means))
    lines.append("       0 s" + " " * max(1, len(means) - 9) + f"{seconds:.1f} s")
    lines.append(f"       one column per {per_column * CHUNK / SAMPLE_RATE:.2f} s: the mean speech "
                 f"probability; '-' marks the threshold {threshold}")
    return "\n".join(lines)


def transcribe(program, model, recording):
    """The recording's text by whisper_stt (English, greedy); False when it fails."""
    print(f"\n{os.path.basename(program)} --language en (Whisper base)")
    run = subprocess.run([program, "--model-path", model, "--language", "en", recording],
                         capture_output=True, text=True)
    if run.returncode != 0:
        print(f"  failed (exit status {run.returncode}): {run.stderr.strip()}")
        return False
    result = json.loads(run.stdout)
    print(f"  {run.stderr.strip()}, transcribed in {result['seconds']:.2f} s")
    print(f"  text: {result['text']}")
    return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--model", required=True)
    parser.add_argument("--whisper-stt", help="whisper_stt program; transcribes the recording")
    parser.add_argument("--whisper-model", help="Whisper model directory for --whisper-stt")
    parser.add_argument("server", nargs="+")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as directory:
        recording = make_recording(directory)
        samples = read_samples(recording)
        print(f"recording: {len(SENTENCES)} sentences spoken by espeak-ng, "
              f"{len(samples) / SAMPLE_RATE:.1f} s at 16 kHz")
        process, port = start_server(args.server, args.model)
        try:
            print(f"server: {os.path.basename(args.server[0])} {' '.join(args.server[1:])} "
                  f"on 127.0.0.1:{port}\n")
            answer = post_recording(port, recording)
            print("POST /v1/vad/speech_timestamps")
            for i, span in enumerate(answer["timestamps"], 1):
                start, end = span["start"] / SAMPLE_RATE, span["end"] / SAMPLE_RATE
                print(f"  speech {i}: {start:6.2f} s - {end:6.2f} s  ({end - start:.2f} s)")
            if not answer["timestamps"]:
                print("  no speech found")
            probabilities = stream_recording(port, samples)
            print(f"\nwebsocket /v1/vad/stream: {len(probabilities)} chunks of 32 ms")
            print(plot(probabilities, threshold=0.5))
        finally:
            status = stop_server(process)
        print(f"\nserver shut down (exit status {status})")
        transcribed = True
        if args.whisper_stt:
            transcribed = transcribe(args.whisper_stt, args.whisper_model, recording)
    return 0 if status == 0 and transcribed else 1


if __name__ == "__main__":
    sys.exit(main())
