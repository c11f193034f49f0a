"""Independent numpy version of the Cohere transcriber's speech segmentation.

Usage: segment_reference.py probabilities.npy total_samples threshold min_speech_ms
           min_silence_ms speech_pad_ms merge_gap_seconds max_chunk_seconds
Prints one line "start end" per range, in samples.

Probabilities (one per 512-sample window) are pooled per 4,096-sample block as the chance that
any window is speech; a run starts at a speech block, ends after enough silent blocks, is padded
by whole blocks, kept when long enough, then merged with the previous range when close enough
and the result not too long, else cut into pieces of the maximum length.
"""
import math
import sys

import numpy as np


def main():
    probabilities = np.load(sys.argv[1]).astype(np.float32)
    total = int(sys.argv[2])
    threshold = np.float32(sys.argv[3])
    min_speech_ms, min_silence_ms, pad_ms = (int(v) for v in sys.argv[4:7])
    gap_seconds, max_seconds = np.float32(sys.argv[7]), np.float32(sys.argv[8])

    blocks = len(probabilities) // 8
    pooled = []
    for b in range(blocks):
        silent = np.float32(1.0)
        for p in probabilities[8 * b:8 * b + 8]:
            silent = np.float32(silent * (np.float32(1.0) - p))
        pooled.append(np.float32(1.0) - silent)

    def in_blocks(ms):
        return np.float32(np.float32(ms) / np.float32(1000.0)) / np.float32(0.256)

    min_speech = max(1, math.ceil(float(in_blocks(min_speech_ms))))
    min_silence = max(1, math.ceil(float(in_blocks(min_silence_ms))))
    pad = max(0, math.trunc(float(in_blocks(pad_ms))))

    speech = [bool(p >= threshold) for p in pooled]  # NaN compares false
    runs = []
    b = 0
    while b < blocks:
        if not speech[b]:
            b += 1
            continue
        first = b
        last = b
        b += 1
        while b < blocks and (speech[b] or b - last < min_silence):
            if speech[b]:
                last = b
            b += 1
        start_block = max(first - pad, 0)
        end_block = min(last + pad + 1, blocks)
        start, end = start_block * 4096, min(end_block * 4096, total)
        if end_block - start_block >= min_speech and start < end:
            runs.append((start, end))

    gap = math.trunc(float(np.float32(gap_seconds * np.float32(16000.0))))
    max_len = max(1, min(math.trunc(float(np.float32(max_seconds * np.float32(16000.0)))), 2 ** 31 - 1))
    ranges = []
    for start, end in runs:
        if ranges and start - ranges[-1][1] <= gap and end - ranges[-1][0] <= max_len:
            ranges[-1][1] = end
            continue
        s = start
        while s < end:
            ranges.append([s, min(s + max_len, end)])
            s += max_len
    for start, end in ranges:
        print(start, end)


if __name__ == "__main__":
    main()
