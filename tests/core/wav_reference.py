"""Writes WAV files with writers independent of the decoder, and the samples each must give.

Usage: wav_reference.py DIR. Writes DIR/pcm16.wav (Python's wave module) and DIR/float32.wav
(header and samples packed with struct), each with DIR/<name>.expected: the samples as
little-endian float32, PCM16 values divided by 32768 in numpy.
"""

import pathlib
import struct
import sys
import wave

import numpy as np


def main():
    folder = pathlib.Path(sys.argv[1])
    rng = np.random.default_rng(11)

    pcm = np.concatenate([
        np.array([-32768, -32767, -1, 0, 1, 32766, 32767], dtype=np.int16),
        rng.integers(-32768, 32768, size=4001).astype(np.int16),
    ])
    with wave.open(str(folder / "pcm16.wav"), "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(16000)
        out.writeframes(pcm.astype("<i2").tobytes())
    (folder / "pcm16.expected").write_bytes(
        (pcm.astype(np.float32) / np.float32(32768)).astype("<f4").tobytes())

    floats = np.concatenate([
        np.array([0.0, -0.0, 1.0, -1.0, 1.5, -3.25, 1e-40, -1e-45, 3.4e38], dtype=np.float32),
        rng.standard_normal(3001).astype(np.float32),
    ])
    data = floats.astype("<f4").tobytes()
    fmt = struct.pack("<HHIIHH", 3, 1, 16000, 16000 * 4, 4, 32)
    chunks = b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data
    (folder / "float32.wav").write_bytes(b"RIFF" + struct.pack("<I", 4 + len(chunks)) + b"WAVE" + chunks)
    (folder / "float32.expected").write_bytes(data)


if __name__ == "__main__":
    main()
