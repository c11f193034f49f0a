"""Independent numpy forward pass of the 16 kHz Silero VAD network in the source (PyTorch)
layout: convolution weights [out, in, width], one LSTM cell with two biases and gates i, f, g, o.

    source_reference.py SOURCE.safetensors SAMPLES.f32 PROBABILITIES.f32

Reads float32 little-endian samples, runs them chunk by chunk (64 samples of context before each
512-sample chunk, 64 reflected samples after it) and writes one float32 probability per chunk.
The signal is zero-padded to whole chunks.
"""

import json
import struct
import sys

import numpy as np


def read_source(path):
    data = open(path, "rb").read()
    (size,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8:8 + size])
    body = data[8 + size:]
    out = {}
    for name, entry in header.items():
        if name == "__metadata__":
            continue
        begin, end = entry["data_offsets"]
        out[name] = np.frombuffer(body[begin:end], "<f4").reshape(entry["shape"]).astype(np.float64)
    return out


def conv1d(x, weight, bias, stride, padding):
    """x [in, time], weight [out, in, width] -> [out, frames], cross-correlation as PyTorch."""
    x = np.pad(x, ((0, 0), (padding, padding)))
    width = weight.shape[2]
    frames = (x.shape[1] - width) // stride + 1
    columns = np.stack([x[:, t * stride:t * stride + width] for t in range(frames)], axis=0)
    y = np.einsum("fik,oik->of", columns, weight)
    return y if bias is None else y + bias[:, None]


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def probabilities(w, samples, hop=128, pad=64):
    samples = np.concatenate([samples, np.zeros(-len(samples) % 512)])
    hidden = w["lstm_cell.weight_hh"].shape[1]
    h = np.zeros(hidden)
    c = np.zeros(hidden)
    context = np.zeros(64)
    cutoff = w["stft_conv.weight"].shape[0] // 2
    out = []
    for start in range(0, len(samples), 512):
        chunk = samples[start:start + 512]
        x = np.concatenate([context, chunk])
        x = np.concatenate([x, x[-2:-2 - pad:-1]])
        spectrum = conv1d(x[None, :], w["stft_conv.weight"], None, hop, 0)
        y = np.sqrt(spectrum[:cutoff] ** 2 + spectrum[cutoff:2 * cutoff] ** 2)
        for name, stride in [("conv1", 1), ("conv2", 2), ("conv3", 2), ("conv4", 1)]:
            y = np.maximum(conv1d(y, w[name + ".weight"], w[name + ".bias"], stride, 1), 0)
        outputs = []
        for t in range(y.shape[1]):
            gates = (w["lstm_cell.weight_ih"] @ y[:, t] + w["lstm_cell.bias_ih"]
                     + w["lstm_cell.weight_hh"] @ h + w["lstm_cell.bias_hh"])
            i, f, g, o = np.split(gates, 4)
            c = sigmoid(f) * c + sigmoid(i) * np.tanh(g)
            h = sigmoid(o) * np.tanh(c)
            outputs.append(h)
        hs = np.maximum(np.stack(outputs, axis=1), 0)
        logits = conv1d(hs, w["final_conv.weight"], w["final_conv.bias"], 1, 0)
        out.append(sigmoid(logits[0]).mean())
        context = chunk[-64:]
    return np.array(out, dtype=np.float32)


def main(argv):
    weights = read_source(argv[1])
    samples = np.fromfile(argv[2], dtype="<f4").astype(np.float64)
    probabilities(weights, samples).astype("<f4").tofile(argv[3])


if __name__ == "__main__":
    main(sys.argv)
