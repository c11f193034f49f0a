"""Shared pieces of the tests' independent numpy references of the speech networks.

WeightedModel reads a tiny model directory (config.json and every *.safetensors file) and offers
the plain operations over its weights: linear, layer norm and the conformer's SiLU feed-forward.
The free functions are the activations, the sinusoid of one relative distance used by relative
attention, one LSTM cell step over the stored Wx, Wh and bias, and a grouped 2-D convolution
over channels-first weights. Import it with the support folder on the path:

    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "<up to tests>", "support"))
    from reference_model import WeightedModel
"""
import json
import math
import os

import numpy as np

from safetensors_file import read_safetensors


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def silu(x):
    return x * sigmoid(x)


def relative_encoding(d, distance):
    """The sinusoid of one relative distance: [d], sine on even and cosine on odd entries."""
    row = np.zeros(d)
    for j in range(0, d, 2):
        frequency = math.exp(-j * math.log(10000.0) / d)
        row[j] = math.sin(distance * frequency)
        row[j + 1] = math.cos(distance * frequency)
    return row


def lstm_cell(w, stem, x, h, c):
    """One LSTM step with gates Wx x + bias + Wh h split i, f, g, o; returns (h', c')."""
    gates = w[stem + ".Wx"] @ x + w[stem + ".bias"] + w[stem + ".Wh"] @ h
    i, f, g, o = np.split(gates, 4)
    cell = sigmoid(f) * c + sigmoid(i) * np.tanh(g)
    return sigmoid(o) * np.tanh(cell), cell


def conv2d(x, w, bias, stride, pad, groups):
    """x [H, W, C_in] channels-last; weight w [C_out, C_in / groups, kh, kw] as stored
    channels-first; zero padding of pad on both sides of height and width."""
    c_out, c_group, kh, kw = w.shape
    height, width, _ = x.shape
    xp = np.pad(x, ((pad, pad), (pad, pad), (0, 0)))
    out_h = (height + 2 * pad - kh) // stride + 1
    out_w = (width + 2 * pad - kw) // stride + 1
    per_group = c_out // groups
    y = np.zeros((out_h, out_w, c_out))
    for oc in range(c_out):
        g = oc // per_group
        kernel = w[oc].transpose(1, 2, 0)  # [kh, kw, c_group]
        for i in range(out_h):
            for j in range(out_w):
                patch = xp[i * stride:i * stride + kh, j * stride:j * stride + kw,
                           g * c_group:(g + 1) * c_group]
                y[i, j, oc] = np.sum(patch * kernel)
    return y + bias


class WeightedModel:
    def __init__(self, directory, widen=True):
        """widen: hold the weights as float64; otherwise they keep the type read from the file."""
        with open(os.path.join(directory, "config.json")) as f:
            self.config = json.load(f)
        self.w = {}
        for name in sorted(os.listdir(directory)):
            if name.endswith(".safetensors"):
                stored = read_safetensors(os.path.join(directory, name))
                if widen:
                    stored = {k: v.astype(np.float64) for k, v in stored.items()}
                self.w.update(stored)

    def linear(self, x, stem):
        y = x @ self.w[stem + ".weight"].T
        if stem + ".bias" in self.w:
            y = y + self.w[stem + ".bias"]
        return y

    def layer_norm(self, x, stem, eps=1e-5):
        mean = x.mean(axis=-1, keepdims=True)
        var = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
        return (x - mean) / np.sqrt(var + eps) * self.w[stem + ".weight"] + self.w[stem + ".bias"]

    def feed_forward(self, x, stem):
        """The conformer's feed-forward: linear1, SiLU, linear2."""
        return self.linear(silu(self.linear(x, stem + ".linear1")), stem + ".linear2")
