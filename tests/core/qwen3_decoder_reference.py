"""Independent numpy reference of the Qwen3 text decoder, written from the public architecture.

usage: qwen3_decoder_reference.py MODEL_DIR IDS [EMBEDDINGS]
  MODEL_DIR   a directory with config.json and one float32 model.safetensors: a Qwen3-ASR
              directory ("thinker_config"."text_config", tensors "model.*") or a MOSS one
              ("text_config", tensors "model.language_model.*")
  IDS         comma-separated token ids
  EMBEDDINGS  optional raw float32 file [len(IDS), hidden]: the decoder input, in place of the
              embedding rows of the ids
Writes the logits of every position to standard output: float32 [len(IDS), vocabulary].

Pre-norm layers: RMS norm, grouped-query attention with per-head RMS norms of queries and keys
and rotary positions (rotate-half form), SwiGLU feed-forward, final RMS norm and an output
layer tied to the embedding. Everything in float64.
"""
import json
import os
import sys

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # the suite runs test programs in parallel

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from safetensors_file import read_safetensors  # noqa: E402


def rms_norm(x, weight, eps):
    return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps) * weight


def rotary(x, theta):
    # x [heads, length, dim]; position p turns the pair (i, i + dim/2) by p * theta^(-2i/dim).
    dim = x.shape[-1]
    half = dim // 2
    inv = theta ** (-np.arange(half, dtype=np.float64) * 2.0 / dim)
    angles = np.arange(x.shape[1], dtype=np.float64)[:, None] * inv[None, :]
    cos, sin = np.cos(angles), np.sin(angles)
    a, b = x[..., :half], x[..., half:]
    return np.concatenate([a * cos - b * sin, a * sin + b * cos], axis=-1)


def silu(x):
    return x / (1.0 + np.exp(-x))


def main():
    model_dir, ids_text = sys.argv[1:3]
    with open(f"{model_dir}/config.json") as f:
        root = json.load(f)
    if "thinker_config" in root:
        config, prefix = root["thinker_config"]["text_config"], "model."
    else:
        config, prefix = root["text_config"], "model.language_model."
    w = {k: v.astype(np.float64) for k, v in read_safetensors(f"{model_dir}/model.safetensors").items()}
    w = {"model." + k[len(prefix):]: v for k, v in w.items() if k.startswith(prefix)}
    ids = [int(i) for i in ids_text.split(",")]
    heads, kv_heads = config["num_attention_heads"], config["num_key_value_heads"]
    dim, eps, theta = config["head_dim"], config["rms_norm_eps"], config["rope_theta"]
    length = len(ids)

    x = w["model.embed_tokens.weight"][ids]  # [L, hidden]
    if len(sys.argv) > 3:
        x = np.fromfile(sys.argv[3], dtype="<f4").astype(np.float64).reshape(x.shape)
    causal = np.triu(np.full((length, length), -np.inf), k=1)
    for i in range(config["num_hidden_layers"]):
        p = f"model.layers.{i}."
        h = rms_norm(x, w[p + "input_layernorm.weight"], eps)
        q = (h @ w[p + "self_attn.q_proj.weight"].T).reshape(length, heads, dim)
        k = (h @ w[p + "self_attn.k_proj.weight"].T).reshape(length, kv_heads, dim)
        v = (h @ w[p + "self_attn.v_proj.weight"].T).reshape(length, kv_heads, dim)
        q = rms_norm(q, w[p + "self_attn.q_norm.weight"], eps).transpose(1, 0, 2)
        k = rms_norm(k, w[p + "self_attn.k_norm.weight"], eps).transpose(1, 0, 2)
        v = v.transpose(1, 0, 2)
        q, k = rotary(q, theta), rotary(k, theta)
        group = heads // kv_heads
        out = np.empty((heads, length, dim))
        for head in range(heads):
            kv = head // group  # consecutive query heads share one key/value head
            scores = q[head] @ k[kv].T / np.sqrt(dim) + causal
            scores = np.exp(scores - scores.max(axis=-1, keepdims=True))
            out[head] = (scores / scores.sum(axis=-1, keepdims=True)) @ v[kv]
        a = out.transpose(1, 0, 2).reshape(length, heads * dim)
        x = x + a @ w[p + "self_attn.o_proj.weight"].T
        h2 = rms_norm(x, w[p + "post_attention_layernorm.weight"], eps)
        m = silu(h2 @ w[p + "mlp.gate_proj.weight"].T) * (h2 @ w[p + "mlp.up_proj.weight"].T)
        x = x + m @ w[p + "mlp.down_proj.weight"].T
    logits = rms_norm(x, w["model.norm.weight"], eps) @ w["model.embed_tokens.weight"].T
    sys.stdout.buffer.write(logits.astype("<f4").tobytes())


if __name__ == "__main__":
    main()
