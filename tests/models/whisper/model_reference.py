"""Independent numpy forward pass of a Whisper model directory, in float64.

    model_reference.py logmel N_MELS SAMPLES.f32 OUT.f32
    model_reference.py encode MODEL_DIR SAMPLES.f32 OUT.f32
    model_reference.py decode MODEL_DIR ENCODED.f32 FRAMES TOKENS OUT.f32

logmel: Whisper's log-mel of the float32 samples at 16 kHz, [frames, N_MELS] (frames = n / 160).
encode: the encoder output [n / 320, width] of the samples, with the model's weights.
decode: the logits [tokens, n_vocab] of every token (comma-separated ids, offset 0, causal) over
        the encoder output ENCODED.f32 of FRAMES rows.
Weights come from the directory's *.safetensors files (float32 or float16); a missing
"encoder.positional_embedding" is the sinusoidal table. All written little-endian float32.
"""

import glob
import json
import math
import os
import struct
import sys

import numpy as np


def read_tensors(directory):
    out = {}
    for path in sorted(glob.glob(os.path.join(directory, "*.safetensors"))):
        data = open(path, "rb").read()
        (size,) = struct.unpack("<Q", data[:8])
        header = json.loads(data[8:8 + size])
        body = data[8 + size:]
        for name, entry in header.items():
            if name == "__metadata__":
                continue
            begin, end = entry["data_offsets"]
            dtype = {"F32": "<f4", "F16": "<f2"}[entry["dtype"]]
            out[name] = np.frombuffer(body[begin:end], dtype).reshape(entry["shape"]).astype(
                np.float64)
    return out


def mel_filters(n_mels):
    """Slaney mel filters [201, n_mels] for a 400-point FFT at 16 kHz (librosa's formula)."""
    def hz_to_mel(f):
        f = np.asarray(f, dtype=np.float64)
        mel = f / (200.0 / 3)
        log_part = 15.0 + np.log(np.maximum(f, 1e-10) / 1000.0) / (np.log(6.4) / 27.0)
        return np.where(f >= 1000.0, log_part, mel)

    def mel_to_hz(m):
        m = np.asarray(m, dtype=np.float64)
        return np.where(m >= 15.0, 1000.0 * np.exp((np.log(6.4) / 27.0) * (m - 15.0)),
                        m * (200.0 / 3))

    freqs = np.arange(201) * 16000.0 / 400
    edges = mel_to_hz(np.linspace(0.0, hz_to_mel(8000.0), n_mels + 2))
    weights = np.zeros((201, n_mels))
    for m in range(n_mels):
        lower, centre, upper = edges[m], edges[m + 1], edges[m + 2]
        rising = (freqs - lower) / (centre - lower)
        falling = (upper - freqs) / (upper - centre)
        weights[:, m] = np.maximum(0, np.minimum(rising, falling)) * 2.0 / (upper - lower)
    return weights


def log_mel(samples, n_mels):
    n = len(samples)
    padded = np.pad(samples, 200, mode="reflect")
    frames = n // 160 + 1
    window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(400) / 400)
    stft = np.stack([np.fft.rfft(padded[i * 160:i * 160 + 400] * window) for i in range(frames)])
    power = np.abs(stft[:-1]) ** 2
    mel = power @ mel_filters(n_mels)
    logmel = np.log10(np.maximum(mel, 1e-10))
    logmel = np.maximum(logmel, logmel.max() - 8.0)
    return (logmel + 4.0) / 4.0


def layer_norm(x, w, name):
    mean = x.mean(-1, keepdims=True)
    var = ((x - mean) ** 2).mean(-1, keepdims=True)
    return (x - mean) / np.sqrt(var + 1e-5) * w[name + ".weight"] + w[name + ".bias"]


def linear(x, w, name):
    y = x @ w[name + ".weight"].T
    return y + w[name + ".bias"] if name + ".bias" in w else y


def gelu(x):
    return 0.5 * x * (1 + np.vectorize(math.erf)(x / math.sqrt(2)))


def conv1d(x, weight, bias, stride):
    """x [time, in], weight [out, 3, in], padding 1."""
    x = np.pad(x, ((1, 1), (0, 0)))
    frames = (x.shape[0] - 3) // stride + 1
    return np.stack([np.einsum("ki,oki->o", x[t * stride:t * stride + 3], weight)
                     for t in range(frames)]) + bias


def attention(x, source, w, name, heads, causal):
    q, k, v = (linear(x, w, name + ".query"), linear(source, w, name + ".key"),
               linear(source, w, name + ".value"))
    t, d = q.shape
    hd = d // heads
    out = np.zeros_like(q)
    for h in range(heads):
        part = slice(h * hd, (h + 1) * hd)
        scores = q[:, part] @ k[:, part].T / math.sqrt(hd)
        if causal:
            scores = scores + np.triu(np.full(scores.shape, -np.inf), 1)
        scores = np.exp(scores - scores.max(-1, keepdims=True))
        out[:, part] = (scores / scores.sum(-1, keepdims=True)) @ v[:, part]
    return linear(out, w, name + ".out")


def sinusoids(length, width):
    half = width // 2
    rates = np.exp(-math.log(10000) / max(half - 1, 1) * np.arange(half))
    angles = np.arange(length)[:, None] * rates[None, :]
    table = np.zeros((length, width))
    table[:, :half] = np.sin(angles)
    table[:, half:2 * half] = np.cos(angles)
    return table


def encode(directory, samples):
    config = json.load(open(os.path.join(directory, "config.json")))
    w = read_tensors(directory)
    x = log_mel(samples, config["n_mels"])
    x = gelu(conv1d(x, w["encoder.conv1.weight"], w["encoder.conv1.bias"], 1))
    x = gelu(conv1d(x, w["encoder.conv2.weight"], w["encoder.conv2.bias"], 2))
    positions = w.get("encoder.positional_embedding")
    if positions is None:
        positions = sinusoids(config["n_audio_ctx"], config["n_audio_state"])
    x = x + positions[:x.shape[0], :x.shape[1]]
    for i in range(config["n_audio_layer"]):
        p = f"encoder.blocks.{i}"
        h = layer_norm(x, w, p + ".attn_ln")
        x = x + attention(h, h, w, p + ".attn", config["n_audio_head"], False)
        x = x + linear(gelu(linear(layer_norm(x, w, p + ".mlp_ln"), w, p + ".mlp1")), w,
                       p + ".mlp2")
    return layer_norm(x, w, "encoder.ln_post")


def decode(directory, encoded, tokens):
    config = json.load(open(os.path.join(directory, "config.json")))
    w = read_tensors(directory)
    embedding = w["decoder.token_embedding.weight"]
    x = embedding[tokens] + w["decoder.positional_embedding"][:len(tokens)]
    for i in range(config["n_text_layer"]):
        p = f"decoder.blocks.{i}"
        h = layer_norm(x, w, p + ".attn_ln")
        x = x + attention(h, h, w, p + ".attn", config["n_text_head"], True)
        c = layer_norm(x, w, p + ".cross_attn_ln")
        x = x + attention(c, encoded, w, p + ".cross_attn", config["n_text_head"], False)
        x = x + linear(gelu(linear(layer_norm(x, w, p + ".mlp_ln"), w, p + ".mlp1")), w,
                       p + ".mlp2")
    return layer_norm(x, w, "decoder.ln") @ embedding.T


def main():
    mode = sys.argv[1]
    if mode == "logmel":
        samples = np.fromfile(sys.argv[3], "<f4").astype(np.float64)
        out = log_mel(samples, int(sys.argv[2]))
    elif mode == "encode":
        samples = np.fromfile(sys.argv[3], "<f4").astype(np.float64)
        out = encode(sys.argv[2], samples)
    else:
        encoded = np.fromfile(sys.argv[3], "<f4").astype(np.float64).reshape(int(sys.argv[4]), -1)
        tokens = [int(t) for t in sys.argv[5].split(",")]
        out = decode(sys.argv[2], encoded, tokens)
    out.astype("<f4").tofile(sys.argv[-1])


if __name__ == "__main__":
    main()
