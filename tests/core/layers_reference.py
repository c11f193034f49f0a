"""Reference values for GELU (error-function form), SiLU, ReLU and LSTM steps, written with numpy and
the standard library alone. Prints one JSON object.

The LSTM gates are stored in the order input, forget, cell candidate, output:
  gates = x_proj + h_prev @ w_hh.T, split in four along the last axis;
  c = sigmoid(f) * c_prev + sigmoid(i) * tanh(g);  h = sigmoid(o) * tanh(c).
"""
import json
import math

import numpy as np


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def lstm(x_proj, h_prev, c_prev, w_hh):
    n = w_hh.shape[1]
    gates = x_proj + h_prev @ w_hh.T
    i, f, g, o = (gates[..., k * n:(k + 1) * n] for k in range(4))
    c = sigmoid(f) * c_prev + sigmoid(i) * np.tanh(g)
    return sigmoid(o) * np.tanh(c), c


def main():
    x = np.concatenate([np.linspace(-6.0, 6.0, 49), [-30.0, -1e-3, 0.0, 1e-3, 1.0, 30.0]])
    gelu = [0.5 * v * (1.0 + math.erf(v / math.sqrt(2.0))) for v in x]
    silu = [v / (1.0 + math.exp(-v)) for v in x]
    relu = np.maximum(x, 0.0)

    rng = np.random.default_rng(7)
    batch, hidden = 2, 3
    w_hh = rng.normal(0.0, 0.5, (4 * hidden, hidden))
    x1 = rng.normal(0.0, 1.0, (batch, 4 * hidden))
    x2 = rng.normal(0.0, 1.0, (batch, 4 * hidden))
    zeros = np.zeros((batch, hidden))
    h1, c1 = lstm(x1, zeros, zeros, w_hh)
    h2, c2 = lstm(x2, h1, c1, w_hh)

    print(json.dumps({
        "x": x.tolist(), "gelu": gelu, "silu": silu, "relu": relu.tolist(),
        "lstm": {"batch": batch, "hidden": hidden, "w_hh": w_hh.ravel().tolist(),
                 "x1": x1.ravel().tolist(), "x2": x2.ravel().tolist(),
                 "h1": h1.ravel().tolist(), "c1": c1.ravel().tolist(),
                 "h2": h2.ravel().tolist(), "c2": c2.ravel().tolist()},
    }))


if __name__ == "__main__":
    main()
