"""Independent reference of the MOSS chunk cut: the middle of the quietest 0.1 s window.

usage: chunks_reference.py REGION
  REGION  raw float32 samples of the searched region (at least 1600)
Prints the cut's offset in the region.

Windows of 1600 samples start at every offset; the score is a running float32 sum of squares
(first window summed in sample order, then the entering square added and the leaving square
subtracted) times float32(0.000625). The first window with the lowest score wins.
"""
import sys

import numpy as np


def main():
    region = np.fromfile(sys.argv[1], dtype="<f4")
    squares = region * region  # float32, one rounding each
    total = np.float32(0)
    for value in squares[:1600]:
        total = np.float32(total + value)
    scale = np.float32(0.000625)
    best, best_offset = np.float32(total * scale), 0
    for offset in range(1, len(region) - 1600 + 1):
        total = np.float32(total + squares[offset + 1599])
        total = np.float32(total - squares[offset - 1])
        score = np.float32(total * scale)
        if score < best:
            best, best_offset = score, offset
    print(best_offset + 800)


if __name__ == "__main__":
    main()
