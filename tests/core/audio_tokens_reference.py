"""App token counts computed in numpy, apart from the code under test.

Usage: audio_tokens_reference.py OUT. Writes little-endian int32 pairs (frames, count) for every
frame count from 0 to 1,000,000 and a few large ones. The count is trunc(fl(q * 13 + tail)) with
q = fl(frames / 100) in single precision and tail = ceil((frames mod 100) / 8); q * 13 + tail is
exact in double precision (q has 24 significant bits), so one conversion to float32 rounds it
once, as a fused multiply-add does.
"""

import sys

import numpy as np


def main():
    large = [819_222, 819_223, 2**24 - 1, 2**24, 2**24 + 1, 2**24 + 3, 123_456_789, 2**31 - 1]
    frames = np.concatenate([np.arange(0, 1_000_001), np.array(large)]).astype(np.int64)
    tail = (frames % 100 + 7) // 8
    q = frames.astype(np.float32) / np.float32(100)
    counts = (q.astype(np.float64) * 13 + tail).astype(np.float32).astype(np.int64)
    pairs = np.stack([frames, counts], axis=1).astype("<i4")
    with open(sys.argv[1], "wb") as out:
        out.write(pairs.tobytes())


if __name__ == "__main__":
    main()
