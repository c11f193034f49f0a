"""Independent float64 reference of the Cohere encoder-decoder on a tiny model directory.

Usage:
  model_reference.py constants out_dir positions width
      window.npy [512], decoder_table.npy [positions, width]
  model_reference.py greedy model_dir samples.npy prompt_ids budget
      prints the greedy ids after the prompt, one per line, up to the budget or the first
      "<|endoftext|>" (id 1, not printed)
  model_reference.py model model_dir inputs_dir out_dir
      inputs_dir: samples.npy [N] float32, memory.npy [1, T, hidden], prompt.npy [k] int32,
      step.npy [1] int32. out_dir receives features.npy [1, feat_in, F] (normalised log-mel),
      encoded.npy [1, T', bridge width], prompt_logits.npy (the last of the k prompt tokens) and
      step_logits.npy (the step token after the prompt), both over memory.npy.

The checkpoint is read in its stored channels-first layout with the fused cross-attention
projection; relative positions are indexed directly by distance; decoding recomputes every
position with a causal mask instead of keeping caches.
"""
import math
import os
import sys

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # the suite runs test programs in parallel

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from reference_model import WeightedModel, conv2d  # noqa: E402


def sinusoid(positions, width):
    """Rows for the given positions: column 2j sin, 2j + 1 cos of position * 10000^(-2j / w)."""
    j = np.arange(width // 2)
    angles = np.asarray(positions, dtype=np.float64)[:, None] * np.exp(-2.0 * j * math.log(10000.0) / width)
    out = np.zeros((len(positions), width))
    out[:, 0::2] = np.sin(angles)
    out[:, 1::2] = np.cos(angles)
    return out


def hann_window():
    n = np.arange(400)
    window = np.zeros(512)
    window[56:456] = 0.5 * (1.0 - np.cos(2.0 * math.pi * n / 399.0))
    return window


def slaney_filters(n_fft, bands, rate=16000):
    def hz_to_mel(f):
        return f / (200.0 / 3.0) if f < 1000.0 else 15.0 + math.log(f / 1000.0) / (math.log(6.4) / 27.0)

    def mel_to_hz(m):
        return m * (200.0 / 3.0) if m < 15.0 else 1000.0 * math.exp((m - 15.0) * math.log(6.4) / 27.0)

    top = hz_to_mel(rate / 2.0)
    edges = [mel_to_hz(top * i / (bands + 1)) for i in range(bands + 2)]
    table = np.zeros((n_fft // 2 + 1, bands))
    for m in range(bands):
        lower, centre, upper = edges[m], edges[m + 1], edges[m + 2]
        for k in range(n_fft // 2 + 1):
            f = k * rate / n_fft
            if lower <= f < centre:
                w = (f - lower) / (centre - lower)
            elif centre <= f <= upper:
                w = (upper - f) / (upper - centre)
            else:
                w = 0.0
            table[k, m] = w * 2.0 / (upper - lower)
    return table


def layer_norm(x, weight, bias, eps=1e-5):
    mean = x.mean(axis=-1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
    return (x - mean) / np.sqrt(var + eps) * weight + bias


def softmax(x):
    e = np.exp(x - x.max(axis=-1, keepdims=True))
    return e / e.sum(axis=-1, keepdims=True)


def attention(q, k, v, heads, mask=None):
    """q [Tq, w], k and v [Tk, w] -> [Tq, w], heads of w / heads, scaled dot products."""
    d = q.shape[1] // heads
    out = np.zeros_like(q)
    for h in range(heads):
        s = slice(h * d, (h + 1) * d)
        scores = q[:, s] @ k[:, s].T / math.sqrt(d)
        if mask is not None:
            scores = scores + mask
        out[:, s] = softmax(scores) @ v[:, s]
    return out


class Model(WeightedModel):
    def __init__(self, directory):
        super().__init__(directory)
        self.enc = self.config["encoder"]
        self.dec = self.config["transf_decoder"]["config_dict"]

    def norm(self, x, stem):
        return layer_norm(x, self.w[stem + ".weight"], self.w[stem + ".bias"])

    # --- front end ---------------------------------------------------------------------------
    def features(self, samples):
        x = samples.astype(np.float64)
        if len(x) >= 2:
            x = np.concatenate([x[:1], x[1:] - 0.97 * x[:-1]])
        padded = np.concatenate([np.zeros(256), x, np.zeros(256)])
        frames = len(x) // 160 + 1
        framed = np.stack([padded[160 * f:160 * f + 512] for f in range(frames)])
        power = np.abs(np.fft.rfft(framed * hann_window(), axis=1)) ** 2
        log_mel = np.log(power @ slaney_filters(512, self.enc["feat_in"]) + 2.0 ** -24).T
        mean = log_mel.mean(axis=1, keepdims=True)
        std = log_mel.std(axis=1, keepdims=True)
        return (log_mel - mean) / (std + 1e-5)  # [feat_in, F]

    # --- subsampling -------------------------------------------------------------------------
    def conv2d(self, x, stem, stride, pad, groups):
        """x [H, W, C_in]; weight [C_out, C_in / groups, kh, kw]."""
        return conv2d(x, self.w[stem + ".weight"], self.w[stem + ".bias"], stride, pad, groups)

    def subsample(self, features):
        ch = self.w["encoder.subsampling.conv.0.bias"].shape[0]
        x = features.T[:, :, None]  # [F, feat_in, 1]
        sub = "encoder.subsampling.conv."
        x = np.maximum(self.conv2d(x, sub + "0", 2, 1, 1), 0)
        x = self.conv2d(x, sub + "2", 2, 1, ch)
        x = np.maximum(self.conv2d(x, sub + "3", 1, 0, 1), 0)
        x = self.conv2d(x, sub + "5", 2, 1, ch)
        x = np.maximum(self.conv2d(x, sub + "6", 1, 0, 1), 0)
        frames, width, channels = x.shape
        x = x.transpose(0, 2, 1).reshape(frames, channels * width)  # channel-major
        return self.linear(x, "encoder.subsampling.out")

    # --- conformer ---------------------------------------------------------------------------
    def self_attention(self, x, stem):
        frames, d = x.shape
        heads = self.enc["n_heads"]
        dk = d // heads
        q, k, v = np.split(self.linear(x, stem + ".qkv_proj"), 3, axis=1)
        distances = np.arange(frames - 1, -frames, -1)  # row r is distance frames - 1 - r
        p = self.linear(sinusoid(distances, d), stem + ".pos_proj")
        u = self.w[stem + ".pos_bias_u"]
        bias_v = self.w[stem + ".pos_bias_v"]
        out = np.zeros_like(x)
        for h in range(heads):
            s = slice(h * dk, (h + 1) * dk)
            ac = (q[:, s] + u[h]) @ k[:, s].T
            bd = np.zeros((frames, frames))
            for i in range(frames):
                for j in range(frames):
                    bd[i, j] = (q[i, s] + bias_v[h]) @ p[frames - 1 - (i - j), s]
            out[:, s] = softmax((ac + bd) / math.sqrt(dk)) @ v[:, s]
        return self.linear(out, stem + ".out_proj")

    def convolution(self, x, stem):
        frames, d = x.shape
        w1 = self.w[stem + ".pointwise_conv1.weight"][:, :, 0]
        y = x @ w1.T + self.w[stem + ".pointwise_conv1.bias"]
        a, b = np.split(y, 2, axis=1)
        y = a * (1.0 / (1.0 + np.exp(-b)))
        kernel = self.w[stem + ".depthwise_conv.weight"][:, 0, :]  # [d, K]
        size = kernel.shape[1]
        pad = (size - 1) // 2
        yp = np.pad(y, ((pad, pad), (0, 0)))
        z = np.zeros((frames, d))
        for t in range(frames):
            z[t] = np.sum(yp[t:t + size].T * kernel, axis=1)
        z = z + self.w[stem + ".depthwise_conv.bias"]
        bn = stem + ".batch_norm"
        z = (z - self.w[bn + ".running_mean"]) / np.sqrt(self.w[bn + ".running_var"] + 1e-5)
        z = z * self.w[bn + ".weight"] + self.w[bn + ".bias"]
        z = z / (1.0 + np.exp(-z))
        w2 = self.w[stem + ".pointwise_conv2.weight"][:, :, 0]
        return z @ w2.T + self.w[stem + ".pointwise_conv2.bias"]

    def feed_forward(self, x, stem):
        h = self.linear(x, stem + ".linear1")
        return self.linear(h / (1.0 + np.exp(-h)), stem + ".linear2")

    def encode(self, samples):
        x = self.subsample(self.features(samples))
        for i in range(self.enc["n_layers"]):
            p = "encoder.layers.%d" % i
            x = x + 0.5 * self.feed_forward(self.norm(x, p + ".norm_feed_forward1"), p + ".feed_forward1")
            x = x + self.self_attention(self.norm(x, p + ".norm_self_att"), p + ".self_attn")
            x = x + self.convolution(self.norm(x, p + ".norm_conv"), p + ".conv")
            x = x + 0.5 * self.feed_forward(self.norm(x, p + ".norm_feed_forward2"), p + ".feed_forward2")
            x = self.norm(x, p + ".norm_out")
        return self.linear(x, "bridge_proj")

    # --- decoder -----------------------------------------------------------------------------
    def logits(self, tokens, memory):
        """Logits of the last of `tokens` (positions 0 ..), memory [T, hidden]."""
        hidden = self.dec["hidden_size"]
        heads = self.dec["num_attention_heads"]
        count = len(tokens)
        table = sinusoid(np.arange(count), hidden) / math.sqrt(hidden)
        x = self.w["decoder.embedding.token_embedding.weight"][tokens] + table
        x = self.norm(x, "decoder.embedding.layer_norm")
        causal = np.triu(np.full((count, count), -1e9), k=1)
        for i in range(self.dec["num_layers"]):
            p = "decoder.core.layers.%d" % i
            q, k, v = np.split(self.linear(self.norm(x, p + ".layer_norm_1"), p + ".first_sub_layer.qkv_proj"), 3, axis=1)
            x = x + self.linear(attention(q, k, v, heads, causal), p + ".first_sub_layer.out_proj")
            fused = self.w[p + ".second_sub_layer.qkv_proj.weight"]
            fused_bias = self.w[p + ".second_sub_layer.qkv_proj.bias"]
            q = self.norm(x, p + ".layer_norm_2") @ fused[:hidden].T + fused_bias[:hidden]
            kv = memory @ fused[hidden:].T + fused_bias[hidden:]
            k, v = np.split(kv, 2, axis=1)
            x = x + self.linear(attention(q, k, v, heads), p + ".second_sub_layer.out_proj")
            h = self.linear(self.norm(x, p + ".layer_norm_3"), p + ".third_sub_layer.dense_in")
            x = x + self.linear(np.maximum(h, 0), p + ".third_sub_layer.dense_out")
        x = self.norm(x, "decoder.core.final_layer_norm")
        return self.linear(x[-1], "lm_head")


def main():
    mode = sys.argv[1]
    if mode == "constants":
        out, positions, width = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
        # The window in single precision, step by step as the loader computes it.
        n = np.arange(400, dtype=np.float32)
        c = np.float32(6.283185)
        window = np.zeros(512, dtype=np.float32)
        window[56:456] = np.float32(0.5) * (np.float32(1.0) - np.cos((n * c) / np.float32(399.0)))
        np.save(os.path.join(out, "window.npy"), window)
        table = sinusoid(np.arange(positions), width) / math.sqrt(width)
        np.save(os.path.join(out, "decoder_table.npy"), table.astype(np.float32))
        return
    model = Model(sys.argv[2])
    if mode == "greedy":
        memory = model.encode(np.load(sys.argv[3]))
        tokens = [int(t) for t in sys.argv[4].split(",")]
        for _ in range(int(sys.argv[5])):
            best = int(np.argmax(model.logits(tokens, memory)))
            if best == 1:
                break
            print(best)
            tokens.append(best)
        return
    inputs, out = sys.argv[3], sys.argv[4]
    samples = np.load(os.path.join(inputs, "samples.npy"))
    np.save(os.path.join(out, "features.npy"), model.features(samples)[None].astype(np.float32))
    np.save(os.path.join(out, "encoded.npy"), model.encode(samples)[None].astype(np.float32))
    memory = np.load(os.path.join(inputs, "memory.npy"))[0].astype(np.float64)
    prompt = [int(t) for t in np.load(os.path.join(inputs, "prompt.npy"))]
    step = [int(t) for t in np.load(os.path.join(inputs, "step.npy"))]
    np.save(os.path.join(out, "prompt_logits.npy"), model.logits(prompt, memory).astype(np.float32))
    np.save(os.path.join(out, "step_logits.npy"), model.logits(prompt + step, memory).astype(np.float32))


if __name__ == "__main__":
    main()
