"""The tensors of a safetensors file as numpy arrays, for the tests' independent references.

read_safetensors(path, float_type) gives name -> array in the stored shape: floating tensors
(F64, F32, F16, BF16) converted exactly to float_type (float64 unless asked), packed quantized
codes (U32) and other integers in their own type.
"""
import json
import struct

import numpy as np

_INTEGERS = {"U32": "<u4", "I32": "<i4", "I64": "<i8", "U8": "u1"}
_FLOATS = {"F64": "<f8", "F32": "<f4", "F16": "<f2"}


def read_safetensors(path, float_type=np.float64):
    with open(path, "rb") as f:
        data = f.read()
    (size,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8:8 + size])
    body = data[8 + size:]
    tensors = {}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        start, end = info["data_offsets"]
        raw, dtype = body[start:end], info["dtype"]
        if dtype in _INTEGERS:
            values = np.frombuffer(raw, dtype=_INTEGERS[dtype])
        elif dtype in _FLOATS:
            values = np.frombuffer(raw, dtype=_FLOATS[dtype]).astype(float_type)
        elif dtype == "BF16":
            # bfloat16 is the upper half of a float32.
            values = (np.frombuffer(raw, dtype="<u2").astype(np.uint32) << 16).view(np.float32)
            values = values.astype(float_type)
        else:
            raise ValueError("unexpected tensor type " + dtype)
        tensors[name] = values.reshape(info["shape"])
    return tensors
