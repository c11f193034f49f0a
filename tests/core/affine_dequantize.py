"""Dequantizes one affine-quantized layer of a safetensors file with numpy alone.

Usage: affine_dequantize.py FILE STEM GROUP_SIZE BITS OUT

Reads STEM.weight (uint32 words of packed codes), STEM.scales and, when present, STEM.biases,
and writes the dequantized matrix [rows, columns] to OUT as little-endian float32. The codes of a
row form one little-endian bit stream: code k holds bits k*BITS .. k*BITS+BITS-1, and
value = scale * code + bias for each group of GROUP_SIZE consecutive codes.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from safetensors_file import read_safetensors  # noqa: E402


def main():
    path, stem, group_size, bits, out = sys.argv[1:]
    group_size, bits = int(group_size), int(bits)
    tensors = read_safetensors(path)
    words = tensors[stem + ".weight"]
    scales = tensors[stem + ".scales"].astype(np.float64)
    biases = tensors.get(stem + ".biases")
    biases = np.zeros_like(scales) if biases is None else biases.astype(np.float64)

    rows = words.shape[0]
    columns = words.shape[1] * 32 // bits
    stream = np.unpackbits(words.astype("<u4").view(np.uint8).reshape(rows, -1), axis=1,
                           bitorder="little")
    bit_planes = stream[:, :columns * bits].reshape(rows, columns, bits).astype(np.int64)
    codes = (bit_planes << np.arange(bits)).sum(axis=2)

    scale = np.repeat(scales, group_size, axis=1)
    bias = np.repeat(biases, group_size, axis=1)
    values = (scale * codes + bias).astype("<f4")
    with open(out, "wb") as f:
        f.write(values.tobytes())


if __name__ == "__main__":
    main()
