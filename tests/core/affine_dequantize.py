"""Dequantizes one affine-quantized layer of a safetensors file with numpy alone.

Usage: affine_dequantize.py FILE STEM GROUP_SIZE BITS OUT

Reads STEM.weight (uint32 words of packed codes), STEM.scales and, when present, STEM.biases,
and writes the dequantized matrix [rows, columns] to OUT as little-endian float32. The codes of a
row form one little-endian bit stream: code k holds bits k*BITS .. k*BITS+BITS-1, and
value = scale * code + bias for each group of GROUP_SIZE consecutive codes.
"""
import json
import struct
import sys

import numpy as np


def read_safetensors(path):
    with open(path, "rb") as f:
        data = f.read()
    (header_len,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8:8 + header_len])
    body = data[8 + header_len:]
    tensors = {}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        start, end = info["data_offsets"]
        raw = body[start:end]
        dtype = info["dtype"]
        if dtype == "U32":
            values = np.frombuffer(raw, dtype="<u4")
        elif dtype == "F32":
            values = np.frombuffer(raw, dtype="<f4")
        elif dtype == "F16":
            values = np.frombuffer(raw, dtype="<f2").astype(np.float32)
        elif dtype == "BF16":
            # bfloat16 is the upper half of a float32.
            values = (np.frombuffer(raw, dtype="<u2").astype(np.uint32) << 16).view(np.float32)
        else:
            raise ValueError("unexpected dtype " + dtype)
        tensors[name] = values.reshape(info["shape"])
    return tensors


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
