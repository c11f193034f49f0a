"""Independent float64 reference of the Parakeet TDT network on a tiny model directory.

Usage: model_reference.py model_dir inputs_dir out_dir
inputs_dir holds samples.npy (16 kHz float32), features.npy [1, T, F], frame.npy [1, 1, d],
token.npy (int32 [1]), h.npy and c.npy [L, 1, Hp]. out_dir receives features.npy (normalised
log-mel of the samples), encoded.npy (the encoder over features.npy), decision.npy (int32 token
and duration index of one step) and step_h.npy, step_c.npy. Convolution weights are read in their
channels-last layout; attention indexes the relative positions directly by distance.
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "sortformer"))
from features_reference import logmel64  # noqa: E402  the shared front end's own reference


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../support"))
from reference_model import WeightedModel, lstm_cell, relative_encoding, sigmoid, silu  # noqa: E402


class Model(WeightedModel):
    def __init__(self, directory):
        super().__init__(directory)
        enc = self.config["encoder"]
        self.d = enc["d_model"]
        self.heads = enc["n_heads"]
        self.layers = enc["n_layers"]
        self.vocabulary = len(self.config["joint"]["vocabulary"])
        self.pred_layers = self.config["decoder"]["prednet"]["pred_rnn_layers"]

    # --- front end ---------------------------------------------------------------------------
    def features(self, samples):
        p = self.config["preprocessor"]
        sr = p["sample_rate"]
        win = int(np.float32(p["window_size"]) * np.float32(sr))
        hop = int(np.float32(p["window_stride"]) * np.float32(sr))
        mel = logmel64(samples, sr, p["n_fft"], win, hop, p["features"], p.get("preemph", 0.97)).T
        frames = mel.shape[0]
        mean = mel.mean(axis=0)
        std = np.sqrt(((mel - mean) ** 2).sum(axis=0) / (max(frames, 2) - 1))
        return ((mel - mean) / (std + 1e-5))[None]

    # --- subsampling -------------------------------------------------------------------------
    def conv2d(self, x, stem, groups):
        """x [H, W, C_in] (height time, width mel); weight [C_out, kh, kw, C_in / groups]."""
        w = self.w[stem + ".weight"]
        c_out, kh, kw, c_per_group = w.shape
        stride, pad = (1, 0) if kh == 1 else (2, 1)
        height, width, _ = x.shape
        xp = np.pad(x, ((pad, pad), (pad, pad), (0, 0)))
        out_h = (height + 2 * pad - kh) // stride + 1
        out_w = (width + 2 * pad - kw) // stride + 1
        out_per_group = c_out // groups
        y = np.zeros((out_h, out_w, c_out))
        for oc in range(c_out):
            g = oc // out_per_group
            for i in range(out_h):
                for j in range(out_w):
                    patch = xp[i * stride:i * stride + kh, j * stride:j * stride + kw,
                               g * c_per_group:(g + 1) * c_per_group]
                    y[i, j, oc] = np.sum(patch * w[oc])
        return y + self.w[stem + ".bias"]

    def subsample(self, features):
        s = "encoder.pre_encode"
        relu = lambda v: np.maximum(v, 0)
        x = relu(self.conv2d(features[0][:, :, None], s + ".conv.0", 1))
        ch = x.shape[2]
        x = relu(self.conv2d(self.conv2d(x, s + ".conv.2", ch), s + ".conv.3", 1))
        x = relu(self.conv2d(self.conv2d(x, s + ".conv.5", ch), s + ".conv.6", 1))
        flat = np.stack([x[t].T.reshape(-1) for t in range(x.shape[0])])  # channel-major
        return self.linear(flat, s + ".out")

    # --- conformer ---------------------------------------------------------------------------
    def attention(self, x, stem):
        """Scores ((q + u) k + (q + v) p(i - j)) / sqrt(d_k), softmax over keys."""
        frames = x.shape[0]
        size = self.d // self.heads
        q = self.linear(x, stem + ".linear_q").reshape(frames, self.heads, size)
        k = self.linear(x, stem + ".linear_k").reshape(frames, self.heads, size)
        v = self.linear(x, stem + ".linear_v").reshape(frames, self.heads, size)
        u = self.w[stem + ".pos_bias_u"]
        bv = self.w[stem + ".pos_bias_v"]
        p = {t: self.linear(relative_encoding(self.d, t),
                            stem + ".linear_pos").reshape(self.heads, size)
             for t in range(-(frames - 1), frames)}
        out = np.zeros((frames, self.heads, size))
        for h in range(self.heads):
            scores = np.zeros((frames, frames))
            for i in range(frames):
                for j in range(frames):
                    scores[i, j] = (q[i, h] + u[h]) @ k[j, h] + (q[i, h] + bv[h]) @ p[i - j][h]
            scores /= math.sqrt(size)
            scores = np.exp(scores - scores.max(axis=1, keepdims=True))
            scores /= scores.sum(axis=1, keepdims=True)
            out[:, h] = scores @ v[:, h]
        return self.linear(out.reshape(frames, self.d), stem + ".linear_out")

    def convolution(self, x, stem):
        frames, d = x.shape
        y = x @ self.w[stem + ".pointwise_conv1.weight"][:, 0, :].T
        y = y[:, :d] * sigmoid(y[:, d:])
        w = self.w[stem + ".depthwise_conv.weight"]  # [d, K, 1]
        kernel = w.shape[1]
        pad = (kernel - 1) // 2
        yp = np.pad(y, ((pad, pad), (0, 0)))
        z = np.zeros((frames + 2 * pad - kernel + 1, d))
        for t in range(z.shape[0]):
            for i in range(kernel):
                z[t] += yp[t + i] * w[:, i, 0]
        bn = stem + ".batch_norm"
        z = (z - self.w[bn + ".running_mean"]) / np.sqrt(self.w[bn + ".running_var"] + 1e-5)
        z = silu(z * self.w[bn + ".weight"] + self.w[bn + ".bias"])
        return z @ self.w[stem + ".pointwise_conv2.weight"][:, 0, :].T

    def encode(self, features):
        x = self.subsample(features)
        for i in range(self.layers):
            p = "encoder.layers.%d" % i
            x = x + 0.5 * self.feed_forward(self.layer_norm(x, p + ".norm_feed_forward1"),
                                            p + ".feed_forward1")
            x = x + self.attention(self.layer_norm(x, p + ".norm_self_att"), p + ".self_attn")
            x = x + self.convolution(self.layer_norm(x, p + ".norm_conv"), p + ".conv")
            x = x + 0.5 * self.feed_forward(self.layer_norm(x, p + ".norm_feed_forward2"),
                                            p + ".feed_forward2")
            x = self.layer_norm(x, p + ".norm_out")
        return x[None]

    # --- prediction and joint ----------------------------------------------------------------
    def step(self, frame, token, h, c):
        """frame [d], token int, h and c [L, Hp] -> (token, duration index, h', c')."""
        blank = self.vocabulary
        e = self.w["decoder.prediction.embed.weight"][token]
        x = np.zeros_like(e) if token == blank else e
        hs, cs = [], []
        for layer in range(self.pred_layers):
            s = "decoder.prediction.dec_rnn.lstm.%d" % layer
            x, cell = lstm_cell(self.w, s, x, h[layer], c[layer])
            hs.append(x)
            cs.append(cell)
        hidden = np.maximum(self.linear(frame, "joint.enc") + self.linear(x, "joint.pred"), 0)
        logits = self.linear(hidden, "joint.joint_net.2")
        return (int(np.argmax(logits[:blank + 1])), int(np.argmax(logits[blank + 1:])),
                np.stack(hs), np.stack(cs))


def main():
    model_dir, inputs, out = sys.argv[1:4]
    model = Model(model_dir)
    load = lambda name: np.load(os.path.join(inputs, name))
    save = lambda name, value: np.save(os.path.join(out, name), value)
    save("features.npy", model.features(load("samples.npy")).astype(np.float32))
    save("encoded.npy", model.encode(load("features.npy").astype(np.float64)).astype(np.float32))
    token, duration, h, c = model.step(load("frame.npy").astype(np.float64)[0, 0],
                                       int(load("token.npy")[0]),
                                       load("h.npy").astype(np.float64)[:, 0],
                                       load("c.npy").astype(np.float64)[:, 0])
    save("decision.npy", np.array([token, duration], dtype=np.int32))
    save("step_h.npy", h[:, None].astype(np.float32))
    save("step_c.npy", c[:, None].astype(np.float32))


if __name__ == "__main__":
    main()
