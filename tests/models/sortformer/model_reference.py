"""Independent float64 reference of the Sortformer network on a tiny model directory.

Usage: model_reference.py model_dir inputs_dir out_dir
inputs_dir holds features.npy [1, F, T], conformer_x.npy [1, T, d] and transformer_x.npy
[1, T, d_t]; out_dir receives one .npy per checked operation. The checkpoint is read in its
stored channels-first layout; relative positions are indexed directly by distance.
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from reference_model import WeightedModel, conv2d, relative_encoding  # noqa: E402


class Model(WeightedModel):
    def __init__(self, directory):
        super().__init__(directory)
        self.fc = self.config["fc_encoder_config"]
        self.tf = self.config["tf_encoder_config"]

    # --- pre-encoder -------------------------------------------------------------------------
    def conv2d(self, x, stem, stride, pad, groups):
        """x [T, F, C_in] (height time, width mel); weight [C_out, C_in / groups, kh, kw]."""
        return conv2d(x, self.w[stem + ".weight"], self.w[stem + ".bias"], stride, pad, groups)

    def pre_encode(self, features):
        x = features[0].T[:, :, None]  # [T, F, 1]
        stride = self.fc["subsampling_conv_stride"]
        pad = (self.fc["subsampling_conv_kernel_size"] - 1) // 2
        ch = self.fc["subsampling_conv_channels"]
        s = "fc_encoder.subsampling."
        relu = lambda v: np.maximum(v, 0)
        x = relu(self.conv2d(x, s + "layers_0", stride, pad, 1))
        x = relu(self.conv2d(self.conv2d(x, s + "layers_2", stride, pad, ch), s + "layers_3", 1, 0, 1))
        x = relu(self.conv2d(self.conv2d(x, s + "layers_5", stride, pad, ch), s + "layers_6", 1, 0, 1))
        frames = x.shape[0]
        flat = np.stack([x[t].T.reshape(-1) for t in range(frames)])  # channel-major per frame
        return self.linear(flat, s + "linear")[None]

    # --- conformer ---------------------------------------------------------------------------
    def attention(self, x, stem):
        """x [T, d]; scores (q + u) k + (q + v) p(t - j), over sqrt(D)."""
        frames, d = x.shape
        heads = self.fc["num_attention_heads"]
        size = d // heads
        q = self.linear(x, stem + ".q_proj").reshape(frames, heads, size)
        k = self.linear(x, stem + ".k_proj").reshape(frames, heads, size)
        v = self.linear(x, stem + ".v_proj").reshape(frames, heads, size)
        u = self.w[stem + ".bias_u"]
        bv = self.w[stem + ".bias_v"]
        out = np.zeros((frames, heads, size))
        for h in range(heads):
            scores = np.zeros((frames, frames))
            for t in range(frames):
                for j in range(frames):
                    p = self.linear(relative_encoding(d, t - j), stem + ".relative_k_proj")
                    p = p.reshape(heads, size)[h]
                    scores[t, j] = (q[t, h] + u[h]) @ k[j, h] + (q[t, h] + bv[h]) @ p
            scores /= math.sqrt(size)
            scores = np.exp(scores - scores.max(axis=1, keepdims=True))
            scores /= scores.sum(axis=1, keepdims=True)
            out[:, h] = scores @ v[:, h]
        return self.linear(out.reshape(frames, d), stem + ".o_proj")

    def convolution(self, x, stem):
        frames, d = x.shape
        y = x @ self.w[stem + ".pointwise_conv1.weight"][:, :, 0].T + self.w[stem + ".pointwise_conv1.bias"]
        y = y[:, :d] / (1 + np.exp(-y[:, d:]))
        w = self.w[stem + ".depthwise_conv.weight"]  # [d, 1, k]
        kernel = w.shape[2]
        pad = (kernel - 1) // 2
        yp = np.pad(y, ((pad, pad), (0, 0)))
        z = np.zeros_like(y)
        for t in range(frames):
            for i in range(kernel):
                z[t] += yp[t + i] * w[:, 0, i]
        z += self.w[stem + ".depthwise_conv.bias"]
        z = (z - self.w[stem + ".norm.running_mean"]) / np.sqrt(self.w[stem + ".norm.running_var"] + 1e-5)
        z = z * self.w[stem + ".norm.weight"] + self.w[stem + ".norm.bias"]
        z = z / (1 + np.exp(-z))
        return z @ self.w[stem + ".pointwise_conv2.weight"][:, :, 0].T + self.w[stem + ".pointwise_conv2.bias"]

    def feed_forward(self, x, stem):
        h = self.linear(x, stem + ".linear1")
        return self.linear(h / (1 + np.exp(-h)), stem + ".linear2")

    def conformer_layer(self, x, i):
        p = "fc_encoder.layers.%d" % i
        x = x + 0.5 * self.feed_forward(self.layer_norm(x, p + ".norm_feed_forward1", 1e-5), p + ".feed_forward1")
        x = x + self.attention(self.layer_norm(x, p + ".norm_self_att", 1e-5), p + ".self_attn")
        x = x + self.convolution(self.layer_norm(x, p + ".norm_conv", 1e-5), p + ".conv")
        x = x + 0.5 * self.feed_forward(self.layer_norm(x, p + ".norm_feed_forward2", 1e-5), p + ".feed_forward2")
        return self.layer_norm(x, p + ".norm_out", 1e-5)

    def fast_conformer(self, x):
        if self.fc["scale_input"]:
            x = x * math.sqrt(self.fc["hidden_size"])
        for i in range(self.fc["num_hidden_layers"]):
            x = self.conformer_layer(x, i)
        return x

    # --- transformer and head ----------------------------------------------------------------
    def transformer_layer(self, x, j):
        q_stem = "tf_encoder.layers.%d" % j
        frames, d = x.shape
        heads = self.tf["encoder_attention_heads"]
        size = d // heads
        eps = self.tf["layer_norm_eps"]
        q = self.linear(x, q_stem + ".self_attn.q_proj").reshape(frames, heads, size)
        k = self.linear(x, q_stem + ".self_attn.k_proj").reshape(frames, heads, size)
        v = self.linear(x, q_stem + ".self_attn.v_proj").reshape(frames, heads, size)
        out = np.zeros((frames, heads, size))
        for h in range(heads):
            scores = q[:, h] @ k[:, h].T / math.sqrt(size)
            scores = np.exp(scores - scores.max(axis=1, keepdims=True))
            scores /= scores.sum(axis=1, keepdims=True)
            out[:, h] = scores @ v[:, h]
        x = self.layer_norm(x + self.linear(out.reshape(frames, d), q_stem + ".self_attn.out_proj"),
                            q_stem + ".self_attn_layer_norm", eps)
        f = self.linear(np.maximum(self.linear(x, q_stem + ".fc1"), 0), q_stem + ".fc2")
        return self.layer_norm(x + f, q_stem + ".final_layer_norm", eps)

    def speaker_probabilities(self, x):
        frames = x.shape[0]
        h = x + self.w["tf_encoder.embed_positions.weight"][:frames]
        for j in range(self.tf["encoder_layers"]):
            h = self.transformer_layer(h, j)
        h = np.maximum(h, 0)
        h = np.maximum(self.linear(h, "sortformer_modules.first_hidden_to_hidden"), 0)
        return 1 / (1 + np.exp(-self.linear(h, "sortformer_modules.single_hidden_to_spks")))


def main():
    model_dir, inputs, out = sys.argv[1:4]
    model = Model(model_dir)
    load = lambda name: np.load(os.path.join(inputs, name)).astype(np.float64)
    features = load("features.npy")
    xc = load("conformer_x.npy")[0]
    xt = load("transformer_x.npy")[0]
    results = {
        "pre_encode": model.pre_encode(features),
        "attention": model.attention(xc, "fc_encoder.layers.0.self_attn")[None],
        "convolution": model.convolution(xc, "fc_encoder.layers.0.conv")[None],
        "conformer_layer": model.conformer_layer(xc, 0)[None],
        "fast_conformer": model.fast_conformer(xc)[None],
        "transformer_layer": model.transformer_layer(xt, 0)[None],
        "speaker_probabilities": model.speaker_probabilities(xt)[None],
    }
    encoded = model.fast_conformer(results["pre_encode"][0])
    projected = model.linear(encoded, "sortformer_modules.encoder_proj")
    results["encoded"] = projected[None]
    results["full"] = model.speaker_probabilities(projected)[None]
    for name, value in results.items():
        np.save(os.path.join(out, name + ".npy"), value.astype(np.float32))


if __name__ == "__main__":
    main()
