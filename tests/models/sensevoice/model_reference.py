"""Independent float64 reference of the SenseVoice encoder and CTC head on a tiny model directory.

Usage: model_reference.py model_dir inputs_dir out_dir language_query use_itn
inputs_dir holds fbank.npy [frames, n_mels] (a filter bank; stacking and CMVN are redone here from
the model directory), layer0_x.npy [1, T, input_size] and layer_x.npy [1, T, output_size].
out_dir receives features.npy, log_probs.npy [T + 4, vocab], layer0.npy (the first layer, with a
residual only when the widths match) and layer.npy (layer "encoder.encoders.0", residual).
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import features_reference  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../support"))
from reference_model import WeightedModel  # noqa: E402


class Model(WeightedModel):
    def __init__(self, directory):
        super().__init__(directory)
        self.encoder = self.config["encoder_conf"]
        self.frontend = self.config["frontend_conf"]

    def memory(self, v, stem):
        """Depthwise convolution over time of v [T, D] with kernel [D, 1, K], the window
        reaching (K - 1) // 2 + shift frames back and the rest ahead, zeros outside."""
        kernel = self.w[stem + ".weight"][:, 0, :]
        taps = kernel.shape[1]
        shift = self.encoder.get("sanm_shift", self.encoder.get("sanm_shfit", 0))
        back = (taps - 1) // 2 + shift
        frames = v.shape[0]
        out = np.zeros_like(v)
        for t in range(frames):
            for k in range(taps):
                source = t + k - back
                if 0 <= source < frames:
                    out[t] += v[source] * kernel[:, k]
        return out + v

    def layer(self, x, prefix, residual):
        """One pre-norm SAN-M layer on x [T, d_in]."""
        d = self.encoder["output_size"]
        heads = self.encoder["attention_heads"]
        dh = d // heads
        h = self.layer_norm(x, prefix + ".norm1")
        qkv = self.linear(h, prefix + ".self_attn.linear_q_k_v")
        q, k, v = qkv[:, :d], qkv[:, d:2 * d], qkv[:, 2 * d:]
        memory = self.memory(v, prefix + ".self_attn.fsmn_block")
        attended = np.zeros_like(v)
        for head in range(heads):
            cols = slice(head * dh, (head + 1) * dh)
            scores = q[:, cols] @ k[:, cols].T / math.sqrt(dh)
            scores = np.exp(scores - scores.max(axis=1, keepdims=True))
            attended[:, cols] = (scores / scores.sum(axis=1, keepdims=True)) @ v[:, cols]
        out = self.linear(attended, prefix + ".self_attn.linear_out") + memory
        y = x + out if residual else out
        z = self.layer_norm(y, prefix + ".norm2")
        hidden = np.maximum(self.linear(z, prefix + ".feed_forward.w_1"), 0.0)
        return y + self.linear(hidden, prefix + ".feed_forward.w_2")

    def log_probs(self, features, language_query, use_itn):
        input_size = self.config["input_size"]
        d = self.encoder["output_size"]
        table = self.w["embed.weight"]
        queries = table[[language_query, 1, 2, 14 if use_itn else 15]]
        x = np.concatenate([queries, features]) * math.sqrt(d)
        half = input_size // 2
        inverse = np.exp(np.arange(half) * -math.log(10000.0) / max(half - 1, 1))
        angles = np.arange(1, x.shape[0] + 1)[:, None] * inverse[None, :]
        x = x + np.concatenate([np.sin(angles), np.cos(angles)], axis=1)
        x = self.layer(x, "encoder.encoders0.0", input_size == d)
        for i in range(self.encoder["num_blocks"] - 1):
            x = self.layer(x, f"encoder.encoders.{i}", True)
        x = self.layer_norm(x, "encoder.after_norm")
        for i in range(self.encoder["tp_blocks"]):
            x = self.layer(x, f"encoder.tp_encoders.{i}", True)
        x = self.layer_norm(x, "encoder.tp_norm")
        logits = self.linear(x, "ctc.ctc_lo")
        top = logits.max(axis=1, keepdims=True)
        return logits - top - np.log(np.exp(logits - top).sum(axis=1, keepdims=True))


def main(argv):
    model_dir, inputs, out = argv[1], argv[2], argv[3]
    language_query, use_itn = int(argv[4]), argv[5] == "1"
    model = Model(model_dir)
    fb = np.load(os.path.join(inputs, "fbank.npy")).astype(np.float64)
    features = features_reference.features(fb, model.frontend["lfr_m"], model.frontend["lfr_n"],
                                           model_dir)
    np.save(os.path.join(out, "features.npy"), features)
    np.save(os.path.join(out, "log_probs.npy"), model.log_probs(features, language_query, use_itn))
    d = model.encoder["output_size"]
    layer0_x = np.load(os.path.join(inputs, "layer0_x.npy")).astype(np.float64)[0]
    layer0 = model.layer(layer0_x, "encoder.encoders0.0", model.config["input_size"] == d)
    np.save(os.path.join(out, "layer0.npy"), layer0[None])
    if model.encoder["num_blocks"] > 1:
        layer_x = np.load(os.path.join(inputs, "layer_x.npy")).astype(np.float64)[0]
        np.save(os.path.join(out, "layer.npy"), model.layer(layer_x, "encoder.encoders.0", True)[None])


if __name__ == "__main__":
    main(sys.argv)
