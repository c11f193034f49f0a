"""Independent numpy reference of the MOSS audio path, written from the model's description.

usage: encoder_reference.py MODEL_DIR FEATURES TOKENS [IDS OUT]
  MODEL_DIR  config.json and one float32 model.safetensors with the conv kernels stored
             [out, in, kernel]
  FEATURES   raw float32 log-mel windows [W, 3000, mel bins]
  TOKENS     comma-separated audio-token count of each window
  IDS OUT    optional: comma-separated prompt ids; the decoder input, with the audio rows in
             the places of the placeholder ids, is written to the file OUT as float32 [S, hidden]
Writes the audio embeddings to standard output: float32 [sum(TOKENS), hidden].

Encoder: two convolutions of kernel 3 (strides 1 and 2, one zero frame padded at each end),
each followed by exact GELU; learned positions; pre-norm layers (layer norm, full attention,
residual; layer norm, fc1, GELU, fc2, residual); final layer norm. Each window keeps
tokens x merge frames; consecutive groups of `merge` frames are concatenated; adaptor: linear,
SiLU, linear, layer norm with the decoder's epsilon. Everything in float64.
"""
import json
import math
import os
import sys

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # the suite runs test programs in parallel

import numpy as np


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../support"))
from safetensors_file import read_safetensors  # noqa: E402


_erf = np.vectorize(math.erf)


def gelu(x):
    return 0.5 * x * (1.0 + _erf(x / math.sqrt(2.0)))


def silu(x):
    return x / (1.0 + np.exp(-x))


def layer_norm(x, weight, bias, eps):
    mean = x.mean(axis=-1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
    return (x - mean) / np.sqrt(var + eps) * weight + bias


def conv1d(x, weight, bias, stride):
    # x [frames, in], weight [out, in, kernel]; one zero frame on each side.
    kernel = weight.shape[2]
    padded = np.concatenate([np.zeros((1, x.shape[1])), x, np.zeros((1, x.shape[1]))])
    count = (padded.shape[0] - kernel) // stride + 1
    out = np.empty((count, weight.shape[0]))
    for t in range(count):
        window = padded[t * stride : t * stride + kernel]  # [kernel, in]
        out[t] = np.einsum("ki,oik->o", window, weight)
    return out + bias


def linear(w, x, stem):
    y = x @ w[stem + ".weight"].T
    if stem + ".bias" in w:
        y = y + w[stem + ".bias"]
    return y


def encoder_layer(w, x, prefix, heads):
    frames, width = x.shape
    dim = width // heads
    h = layer_norm(x, w[prefix + ".self_attn_layer_norm.weight"],
                   w[prefix + ".self_attn_layer_norm.bias"], 1e-5)
    q = linear(w, h, prefix + ".self_attn.q_proj").reshape(frames, heads, dim)
    k = linear(w, h, prefix + ".self_attn.k_proj").reshape(frames, heads, dim)
    v = linear(w, h, prefix + ".self_attn.v_proj").reshape(frames, heads, dim)
    out = np.empty((frames, heads, dim))
    for head in range(heads):
        scores = q[:, head] @ k[:, head].T * dim ** -0.5
        scores = np.exp(scores - scores.max(axis=-1, keepdims=True))
        out[:, head] = (scores / scores.sum(axis=-1, keepdims=True)) @ v[:, head]
    x1 = x + linear(w, out.reshape(frames, width), prefix + ".self_attn.out_proj")
    h2 = layer_norm(x1, w[prefix + ".final_layer_norm.weight"],
                    w[prefix + ".final_layer_norm.bias"], 1e-5)
    return x1 + linear(w, gelu(linear(w, h2, prefix + ".fc1")), prefix + ".fc2")


def main():
    model_dir, features_path, tokens_text = sys.argv[1:4]
    with open(f"{model_dir}/config.json") as f:
        config = json.load(f)
    stored = read_safetensors(f"{model_dir}/model.safetensors")
    w = {k: v.astype(np.float64) for k, v in stored.items()}
    audio = config["audio_config"]
    mels, heads = audio["num_mel_bins"], audio["encoder_attention_heads"]
    merge, eps = config["audio_merge_size"], config["text_config"]["rms_norm_eps"]
    tokens = [int(t) for t in tokens_text.split(",")]
    features = np.fromfile(features_path, dtype="<f4").astype(np.float64)
    features = features.reshape(len(tokens), 3000, mels)

    e = "model.whisper_encoder"
    kept = []
    for window, count in zip(features, tokens):
        x = gelu(conv1d(window, w[e + ".conv1.weight"], w[e + ".conv1.bias"], 1))
        x = gelu(conv1d(x, w[e + ".conv2.weight"], w[e + ".conv2.bias"], 2))
        x = x + w[e + ".embed_positions.weight"][: x.shape[0], : x.shape[1]]
        for i in range(audio["encoder_layers"]):
            x = encoder_layer(w, x, f"{e}.layers.{i}", heads)
        x = layer_norm(x, w[e + ".layer_norm.weight"], w[e + ".layer_norm.bias"], 1e-5)
        kept.append(x[: count * merge])
    frames = np.concatenate(kept)
    merged = frames.reshape(frames.shape[0] // merge, merge * frames.shape[1])
    a = "model.vq_adaptor.layers."
    y = linear(w, silu(linear(w, merged, a + "0")), a + "2")
    y = layer_norm(y, w[a + "3.weight"], w[a + "3.bias"], eps)
    sys.stdout.buffer.write(y.astype("<f4").tobytes())

    if len(sys.argv) > 5:
        ids = [int(i) for i in sys.argv[4].split(",")]
        placeholder = config["audio_token_id"]
        table = w["model.language_model.embed_tokens.weight"]
        rows = iter(y)
        spliced = np.stack([next(rows) if i == placeholder else table[i] for i in ids])
        spliced.astype("<f4").tofile(sys.argv[5])


if __name__ == "__main__":
    main()
