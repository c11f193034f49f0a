"""Independent numpy forward pass of a Silero VAD model directory, in float64.

    model_reference.py MODEL_DIR SAMPLES.f32 PROBABILITIES.f32

Reads config.json and the "vad_16k." tensors of model.safetensors (channels-last convolutions,
lstm.Wx/Wh/bias with the gates i, f, g, o), runs the float32 little-endian samples chunk by chunk
from a fresh state and writes one float32 probability per 512-sample chunk (the signal
zero-padded to whole chunks).
"""

import json
import os
import struct
import sys

import numpy as np


def read_tensors(path):
    data = open(path, "rb").read()
    (size,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8:8 + size])
    body = data[8 + size:]
    out = {}
    for name, entry in header.items():
        if name.startswith("vad_16k."):
            begin, end = entry["data_offsets"]
            values = np.frombuffer(body[begin:end], "<f4").reshape(entry["shape"])
            out[name[len("vad_16k."):]] = values.astype(np.float64)
    return out


def conv1d(x, weight, stride, padding):
    """x [time, in], weight [out, width, in] -> [frames, out]: cross-correlation."""
    x = np.pad(x, ((padding, padding), (0, 0)))
    width = weight.shape[1]
    frames = (x.shape[0] - width) // stride + 1
    return np.stack([np.einsum("ki,oki->o", x[t * stride:t * stride + width], weight)
                     for t in range(frames)])


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def probabilities(w, branch, samples):
    samples = np.concatenate([samples, np.zeros(-len(samples) % 512)])
    hidden = w["lstm.Wh"].shape[1]
    h, c = np.zeros(hidden), np.zeros(hidden)
    context = np.zeros(64)
    cutoff, pad = branch["cutoff"], branch["pad"]
    out = []
    for start in range(0, len(samples), 512):
        chunk = samples[start:start + 512]
        x = np.concatenate([context, chunk])
        if pad > 0:
            x = np.concatenate([x, x[::-1][1:pad + 1]])  # mirrored about the last sample
        spectrum = conv1d(x[:, None], w["stft_conv.weight"], branch["hop_length"], 0)
        y = np.hypot(spectrum[:, :cutoff], spectrum[:, cutoff:2 * cutoff])
        for name, stride in [("conv1", 1), ("conv2", 2), ("conv3", 2), ("conv4", 1)]:
            y = np.maximum(conv1d(y, w[name + ".weight"], stride, 1) + w[name + ".bias"], 0)
        outputs = []
        for frame in y:
            gates = w["lstm.Wx"] @ frame + w["lstm.bias"] + w["lstm.Wh"] @ h
            i, f, g, o = np.split(gates, 4)
            c = sigmoid(f) * c + sigmoid(i) * np.tanh(g)
            h = sigmoid(o) * np.tanh(c)
            outputs.append(h)
        logits = conv1d(np.maximum(np.stack(outputs), 0), w["final_conv.weight"], 1, 0)
        logits = logits + w["final_conv.bias"]
        out.append(sigmoid(logits[:, 0]).mean())
        context = chunk[-64:]
    return np.array(out)


def main(argv):
    model_dir, samples_path, out_path = argv[1:4]
    branch = json.load(open(os.path.join(model_dir, "config.json")))["branch_16k"]
    weights = read_tensors(os.path.join(model_dir, "model.safetensors"))
    samples = np.fromfile(samples_path, dtype="<f4").astype(np.float64)
    probabilities(weights, branch, samples).astype("<f4").tofile(out_path)


if __name__ == "__main__":
    main(sys.argv)
