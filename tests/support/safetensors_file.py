"""Reads a safetensors file with numpy alone, for the tests' independent references.

read_safetensors(path) -> {name: array}: each tensor in its stored shape; F32, F64, U32, I32 and
I64 keep their type, F16 and BF16 become float32 (exactly). Import it with the support folder on
the path:

    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "<up to tests>", "support"))
    from safetensors_file import read_safetensors
"""
import json
import struct

import numpy as np

_PLAIN = {"F32": "<f4", "F64": "<f8", "U32": "<u4", "I32": "<i4", "I64": "<i8"}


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
        if dtype in _PLAIN:
            values = np.frombuffer(raw, dtype=_PLAIN[dtype])
        elif dtype == "F16":
            values = np.frombuffer(raw, dtype="<f2").astype(np.float32)
        elif dtype == "BF16":
            # bfloat16 is the upper half of a float32.
            values = (np.frombuffer(raw, dtype="<u2").astype(np.uint32) << 16).view(np.float32)
        else:
            raise ValueError("unexpected dtype " + dtype)
        tensors[name] = values.reshape(info["shape"])
    return tensors
