"""The benchmark recording and the silero-vad package's runtime timed on it.

    silero_vad_onnx.py MODEL.onnx OUT.f32 SECONDS THREADS

Writes SECONDS of audio at 16 kHz (sentences spoken by espeak-ng with pauses, over faint noise;
float32 little-endian) to OUT.f32, then runs the package's ONNX model over it with onnxruntime
limited to THREADS threads, chunk by chunk with its state as the package's wrapper does, and
prints the elapsed seconds of that run alone.
"""

import os
import subprocess
import sys
import tempfile
import time

import numpy as np
import onnxruntime

SENTENCES = [
    "The quick brown fox jumps over the lazy dog.",
    "Speech detection marks where somebody is talking in a long recording.",
    "Every chunk of thirty two milliseconds gets one probability.",
    "Silence between the sentences should come out as no speech at all.",
]


def recording(seconds):
    parts = []
    with tempfile.TemporaryDirectory() as scratch:
        for i, text in enumerate(SENTENCES):
            wav, raw = os.path.join(scratch, f"{i}.wav"), os.path.join(scratch, f"{i}.raw")
            subprocess.run(["espeak-ng", "-v", "en", "-w", wav, text], check=True)
            subprocess.run(["sox", "-V1", wav, "-r", "16000", "-c", "1", "-t", "raw", "-e",
                            "floating-point", "-b", "32", "-L", raw, "vol", "0.8",
                            "pad", "0.5", str(0.3 + i * 0.4)], check=True)
            parts.append(np.fromfile(raw, dtype="<f4"))
    speech = np.concatenate(parts)
    total = int(seconds * 16000)
    samples = np.tile(speech, total // len(speech) + 1)[:total]
    rng = np.random.default_rng(1)
    return (samples + rng.normal(0.0, 0.003, total)).astype(np.float32)


def main(argv):
    model, out, seconds, threads = argv[1], argv[2], float(argv[3]), int(argv[4])
    samples = recording(seconds)
    samples.astype("<f4").tofile(out)

    options = onnxruntime.SessionOptions()
    options.log_severity_level = 3
    options.intra_op_num_threads = threads
    options.inter_op_num_threads = threads
    session = onnxruntime.InferenceSession(model, options, providers=["CPUExecutionProvider"])
    padded = np.concatenate([samples, np.zeros(-len(samples) % 512, np.float32)])
    state = np.zeros((2, 1, 128), np.float32)
    context = np.zeros((1, 64), np.float32)
    rate = np.array(16000, np.int64)
    start = time.perf_counter()
    for offset in range(0, len(padded), 512):
        window = np.concatenate([context, padded[None, offset:offset + 512]], axis=1)
        _, state = session.run(None, {"input": window, "state": state, "sr": rate})
        context = window[:, -64:]
    print(time.perf_counter() - start)


if __name__ == "__main__":
    main(sys.argv)
