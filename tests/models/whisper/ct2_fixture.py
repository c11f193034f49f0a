"""Writes a tiny CTranslate2 Whisper model directory, intact or damaged in one way, for the
converter's tests.

    ct2_fixture.py TOKENIZER_DIR OUT_DIR DAMAGE

model.bin follows CTranslate2's format version 6 with the model type "WhisperSpec": width 16, 2 heads,
one block on each side, 8 mel bands, 1500 audio and 24 text positions, float16 weights, int16
head counts, int8 flags, zero key biases in the fused projections, the output projection an
alias of the embedding. config.json and
tokenizer.json are copied from TOKENIZER_DIR (the real model's); the embedding has as many rows
as that tokenizer has tokens (51865). DAMAGE is one of: none, version, model_type, dtype, trailing,
missing.
"""
import os
import shutil
import struct
import sys

import numpy as np

WIDTH, MELS, VOCAB = 16, 8, 51865


def variables(rng):
    def weight(*shape):
        return (rng.standard_normal(shape) * 0.1).astype("<f2")

    out = {}

    def linear(name, rows, cols):
        out[name + "/weight"] = weight(rows, cols)
        out[name + "/bias"] = weight(rows)

    def norm(name):
        out[name + "/gamma"] = weight(WIDTH)
        out[name + "/beta"] = weight(WIDTH)

    out["encoder/conv1/weight"] = weight(WIDTH, MELS, 3)
    out["encoder/conv1/bias"] = weight(WIDTH)
    out["encoder/conv2/weight"] = weight(WIDTH, WIDTH, 3)
    out["encoder/conv2/bias"] = weight(WIDTH)
    out["encoder/position_encodings/encodings"] = weight(1500, WIDTH)
    out["encoder/num_heads"] = np.array(2, "<i2")
    norm("encoder/layer_0/self_attention/layer_norm")
    linear("encoder/layer_0/self_attention/linear_0", 3 * WIDTH, WIDTH)
    linear("encoder/layer_0/self_attention/linear_1", WIDTH, WIDTH)
    norm("encoder/layer_0/ffn/layer_norm")
    linear("encoder/layer_0/ffn/linear_0", 4 * WIDTH, WIDTH)
    linear("encoder/layer_0/ffn/linear_1", WIDTH, 4 * WIDTH)
    norm("encoder/layer_norm")
    out["decoder/embeddings/weight"] = weight(VOCAB, WIDTH)
    out["decoder/position_encodings/encodings"] = weight(24, WIDTH)
    out["decoder/num_heads"] = np.array(2, "<i2")
    out["decoder/pre_norm"] = np.array(1, "i1")
    norm("decoder/layer_0/self_attention/layer_norm")
    linear("decoder/layer_0/self_attention/linear_0", 3 * WIDTH, WIDTH)
    linear("decoder/layer_0/self_attention/linear_1", WIDTH, WIDTH)
    norm("decoder/layer_0/attention/layer_norm")
    linear("decoder/layer_0/attention/linear_0", WIDTH, WIDTH)
    linear("decoder/layer_0/attention/linear_1", 2 * WIDTH, WIDTH)
    linear("decoder/layer_0/attention/linear_2", WIDTH, WIDTH)
    norm("decoder/layer_0/ffn/layer_norm")
    linear("decoder/layer_0/ffn/linear_0", 4 * WIDTH, WIDTH)
    linear("decoder/layer_0/ffn/linear_1", WIDTH, 4 * WIDTH)
    norm("decoder/layer_norm")
    # Whisper's keys have no bias; CTranslate2 stores zeros for them in the fused projections.
    for name in ("encoder/layer_0/self_attention/linear_0/bias",
                 "decoder/layer_0/self_attention/linear_0/bias"):
        out[name][WIDTH:2 * WIDTH] = 0
    out["decoder/layer_0/attention/linear_1/bias"][:WIDTH] = 0
    return out


def string(text):
    raw = text.encode() + b"\0"
    return struct.pack("<H", len(raw)) + raw


def model_bin(values, damage):
    codes = {np.dtype("<f4"): 0, np.dtype("i1"): 1, np.dtype("<i2"): 2, np.dtype("<f2"): 4}
    out = struct.pack("<I", 5 if damage == "version" else 6)
    out += string("TransformerSpec" if damage == "model_type" else "WhisperSpec")
    out += struct.pack("<I", 3)
    out += struct.pack("<I", len(values))
    for name in sorted(values):
        value = values[name]
        code = codes[value.dtype]
        if damage == "dtype" and name == "encoder/conv1/bias":
            code = 9
        out += string(name) + struct.pack("<B", value.ndim)
        out += b"".join(struct.pack("<I", d) for d in value.shape)
        out += struct.pack("<BI", code, value.nbytes) + value.tobytes()
    out += struct.pack("<I", 1) + string("decoder/projection/weight")
    out += string("decoder/embeddings/weight")
    if damage == "trailing":
        out += b"\0"
    return out


def main():
    tokenizer_dir, out_dir, damage = sys.argv[1:4]
    values = variables(np.random.default_rng(4))
    if damage == "missing":
        del values["decoder/layer_0/attention/linear_1/weight"]
    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(out_dir, "model.bin"), "wb") as f:
        f.write(model_bin(values, damage))
    for name in ("config.json", "tokenizer.json"):
        shutil.copy(os.path.join(tokenizer_dir, name), out_dir)


if __name__ == "__main__":
    main()
