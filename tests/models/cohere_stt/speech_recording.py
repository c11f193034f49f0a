"""Two sentences spoken by espeak-ng, 1 s of silence before and after, 1.5 s between.

Usage: speech_recording.py OUT_DIR
Writes OUT_DIR/speech.f32 (float32 little-endian samples at 16 kHz, mono) and prints the sample
ranges of the two spoken sentences, one "start end" line each.
"""
import os
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "silero_vad"))
from onnx_reference import spoken  # noqa: E402


def main():
    out = sys.argv[1]
    with tempfile.TemporaryDirectory() as scratch:
        first = spoken("The quick brown fox jumps over the lazy dog.", scratch, "first", 0, 0)
        second = spoken("Voice activity detection finds the speech in a recording.", scratch,
                        "second", 0, 0)
    silence = lambda seconds: np.zeros(int(seconds * 16000), np.float32)  # noqa: E731
    samples = np.concatenate([silence(1.0), first, silence(1.5), second, silence(1.0)])
    samples.astype("<f4").tofile(os.path.join(out, "speech.f32"))
    start = 16000
    print(start, start + len(first))
    start += len(first) + 24000
    print(start, start + len(second))


if __name__ == "__main__":
    main()
