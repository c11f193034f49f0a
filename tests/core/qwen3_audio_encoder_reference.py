"""Independent numpy reference of the Qwen3-ASR audio tower, and of a prompt with its output.

usage: qwen3_audio_encoder_reference.py MODEL_DIR MEL LAYOUT [IDS PAD_ID]
  MODEL_DIR  a Qwen3-ASR directory with config.json and float32 *.safetensors
  MEL        raw float32 log-mel [128, frames], row by row
  LAYOUT     "reference" or "tavu_app": how many tokens each chunk keeps
  IDS        comma-separated prompt ids; with them the output is the prompt's decoder input
             [len(IDS), hidden]: the embedding rows of the ids, the audio rows written over
             the block of PAD_ID tokens from its first one (no more rows than pads)
Writes float32 to standard output: the audio rows [tokens, hidden], or the prompt input.

The tower, in float64: the frames cut into chunks of 2 n_window, each zero-padded to the longest
chunk; three 3x3 stride-2 convolutions (padding 1) with exact GELU over mel bins x frames; per
output frame the features channel by channel, each channel's frequencies in order; a linear
layer; sinusoidal positions (sines, then cosines) restarting in every chunk; per chunk the first
(frames - 1) // 8 + 1 rows (reference) or trunc(fl32(fl32(frames / 100) * 13 + ceil(rest / 8)))
rows (tavu_app), never more than the convolutions made; pre-norm transformer layers whose
attention stays inside windows of n_window_infer // (2 n_window) chunks; a final layer norm and
two linear layers with GELU between them.
"""
import math
import os
import sys

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # the suite runs test programs in parallel

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from reference_model import WeightedModel, conv2d  # noqa: E402


def gelu(x):
    return 0.5 * x * (1.0 + np.vectorize(math.erf)(x / math.sqrt(2.0)))


def positions(length, width):
    half = width // 2
    rates = np.exp(-math.log(10000.0) * np.arange(half) / (half - 1))
    angles = np.arange(length)[:, None] * rates[None, :]
    return np.concatenate([np.sin(angles), np.cos(angles)], axis=1)


def kept_count(frames, layout):
    if layout == "reference":
        return (frames - 1) // 8 + 1
    q = np.float32(frames) / np.float32(100)
    rest = -(-(frames % 100) // 8)
    return int(np.float32(float(q) * 13 + rest))


def encoder_layer(m, x, stem, heads):
    length, width = x.shape
    dh = width // heads
    h = m.layer_norm(x, stem + ".self_attn_layer_norm")
    q, k, v = (m.linear(h, stem + ".self_attn." + p).reshape(length, heads, dh).transpose(1, 0, 2)
               for p in ("q_proj", "k_proj", "v_proj"))
    scores = q @ k.transpose(0, 2, 1) / math.sqrt(dh)
    scores = np.exp(scores - scores.max(axis=-1, keepdims=True))
    a = (scores / scores.sum(axis=-1, keepdims=True)) @ v
    x = x + m.linear(a.transpose(1, 0, 2).reshape(length, width), stem + ".self_attn.out_proj")
    h = m.layer_norm(x, stem + ".final_layer_norm")
    return x + m.linear(gelu(m.linear(h, stem + ".fc1")), stem + ".fc2")


def encode(m, mel, layout):
    audio = m.config["thinker_config"]["audio_config"]
    chunk = 2 * audio["n_window"]
    n_mels, frames = mel.shape
    lengths = [min(chunk, frames - start) for start in range(0, frames, chunk)]
    longest = max(lengths)
    rows, nominal = [], []
    for j, length in enumerate(lengths):
        image = np.zeros((n_mels, longest, 1))  # height: mel bins, width: frames, one channel
        image[:, :length, 0] = mel[:, j * chunk:j * chunk + length]
        for n in (1, 2, 3):
            stem = f"audio_tower.conv2d{n}"
            # Stored [out, kh, kw, in]; the convolution takes [out, in, kh, kw].
            weight = m.w[stem + ".weight"].transpose(0, 3, 1, 2)
            image = gelu(conv2d(image, weight, m.w[stem + ".bias"], 2, 1, 1))
        frequencies, steps, channels = image.shape
        features = image.transpose(1, 2, 0).reshape(steps, channels * frequencies)
        x = m.linear(features, "audio_tower.conv_out") + positions(steps, audio["d_model"])
        nominal.append(kept_count(length, layout))
        rows.append(x[:min(steps, nominal[-1])])
    hidden = np.concatenate(rows)
    total = len(hidden)

    per_window = max(1, audio["n_window_infer"] // chunk)
    bounds, start = [], 0
    for first in range(0, len(lengths), per_window):
        end = min(total, start + sum(nominal[first:first + per_window]))
        if end > start:
            bounds.append((start, end))
        start = end
    if start < total:
        bounds.append((start, total))
    out = []
    for begin, end in bounds:
        x = hidden[begin:end]
        for i in range(audio["encoder_layers"]):
            x = encoder_layer(m, x, f"audio_tower.layers.{i}", audio["encoder_attention_heads"])
        out.append(x)
    x = m.layer_norm(np.concatenate(out), "audio_tower.ln_post")
    return m.linear(gelu(m.linear(x, "audio_tower.proj1")), "audio_tower.proj2")


def main():
    model_dir, mel_file, layout = sys.argv[1:4]
    m = WeightedModel(model_dir)
    mel = np.fromfile(mel_file, dtype="<f4").astype(np.float64).reshape(128, -1)
    result = encode(m, mel, layout)
    if len(sys.argv) > 4:
        ids = [int(i) for i in sys.argv[4].split(",")]
        pad = int(sys.argv[5])
        embeddings = m.w["model.embed_tokens.weight"][ids]
        first = ids.index(pad)
        pads = 0
        while first + pads < len(ids) and ids[first + pads] == pad:
            pads += 1
        used = min(len(result), pads)
        embeddings[first:first + used] = result[:used]
        result = embeddings
    sys.stdout.buffer.write(result.astype("<f4").tobytes())


if __name__ == "__main__":
    main()
