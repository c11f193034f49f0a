"""Independent float64 reference of a Nemotron stream on a tiny model directory.

Usage: model_reference.py model_dir features.npy sample_count chunk_frames language token out_dir

features.npy holds the float32 log-mel frames [1, T, features] of the whole recording (T at least
sample_count // hop + 1). The reference feeds sample_count samples as one Append (pieces of one
step each) and then finishes the stream, running every step through the subsampling, the
cache-aware conformer layers and the language prompt. For step s it writes encoded_<s>.npy (the
prompted encoder frames [1, N, d_model]) and logits_<s>.npy (the joint scores [1, N, 2, V + 1] of
those frames against two predictions: from no token and no state, then from `token` after it),
and steps.json lists each step's mel frames and encoder frames. Convolution weights are read in
their channels-last layout; attention indexes the relative positions directly by distance.
"""
import json
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../support"))
from reference_model import WeightedModel, lstm_cell, relative_encoding, sigmoid, silu  # noqa: E402

MEL_HISTORY = 16


def to_bfloat16(values):
    """float32 values rounded to the nearest bfloat16 (ties to even), as float64."""
    bits = np.asarray(values, dtype=np.float32).view(np.uint32).astype(np.uint64)
    rounded = (bits + 0x7FFF + ((bits >> 16) & 1)) >> 16 << 16
    return rounded.astype(np.uint32).view(np.float32).astype(np.float64)


class Model(WeightedModel):
    def __init__(self, directory):
        super().__init__(directory, widen=False)
        enc = self.config["encoder"]
        self.d = enc["d_model"]
        self.heads = enc["n_heads"]
        self.layers = enc["n_layers"]
        self.kernel = enc["conv_kernel_size"]
        self.left = self.config["default_att_context_size"][0]
        self.prompts = self.config["prompt"]["num_prompts"]
        self.pred_layers = self.config["decoder"]["pred_rnn_layers"]

    # --- subsampling ---------------------------------------------------------------------------
    def conv2d(self, x, stem, stride, groups):
        """x [H, W, C] channels-last, weight [O, kh, kw, C / groups], no padding."""
        w = self.w[stem + ".weight"]
        out_c, kh, kw, per_group = w.shape
        height = (x.shape[0] - kh) // stride + 1
        width = (x.shape[1] - kw) // stride + 1
        y = np.zeros((height, width, out_c))
        outs_per_group = out_c // groups
        for o in range(out_c):
            g = o // outs_per_group
            channels = x[:, :, g * per_group:(g + 1) * per_group]
            for i in range(height):
                for j in range(width):
                    patch = channels[i * stride:i * stride + kh, j * stride:j * stride + kw, :]
                    y[i, j, o] = np.sum(patch * w[o])
        return y + self.w[stem + ".bias"]

    def subsample(self, mel):
        """mel [T, F] -> [T', d]; each stride-2 stage pads 2 before and 1 after in time and band."""
        pad = lambda x: np.pad(x, ((2, 1), (2, 1), (0, 0)))
        x = np.maximum(self.conv2d(pad(mel[:, :, None]), "encoder.pre_encode.conv.0", 2, 1), 0)
        channels = x.shape[2]
        for depthwise, pointwise in (("conv.2", "conv.3"), ("conv.5", "conv.6")):
            x = self.conv2d(pad(x), "encoder.pre_encode." + depthwise, 2, channels)
            x = np.maximum(self.conv2d(x, "encoder.pre_encode." + pointwise, 1, 1), 0)
        frames = x.shape[0]
        flat = x.transpose(0, 2, 1).reshape(frames, -1)  # channel-major per frame
        return self.linear(flat, "encoder.pre_encode.out")

    # --- conformer layer -----------------------------------------------------------------------
    def attention(self, y, keys, stem):
        """Queries y [N, d] are the last N of keys [Tk, d]."""
        n, tk = y.shape[0], keys.shape[0]
        dk = self.d // self.heads
        q = self.linear(y, stem + ".linear_q").reshape(n, self.heads, dk)
        k = self.linear(keys, stem + ".linear_k").reshape(tk, self.heads, dk)
        v = self.linear(keys, stem + ".linear_v").reshape(tk, self.heads, dk)
        u = self.w[stem + ".pos_bias_u"]
        bias_v = self.w[stem + ".pos_bias_v"]
        out = np.zeros((n, self.heads, dk))
        for i in range(n):
            position = tk - n + i
            sinusoids = np.stack([relative_encoding(self.d, position - j) for j in range(tk)])
            p = self.linear(sinusoids, stem + ".linear_pos").reshape(tk, self.heads, dk)
            for h in range(self.heads):
                scores = (k[:, h] @ (q[i, h] + u[h]) + np.sum(p[:, h] * (q[i, h] + bias_v[h]), axis=1))
                scores = scores / math.sqrt(dk)
                weights = np.exp(scores - scores.max())
                weights /= weights.sum()
                out[i, h] = weights @ v[:, h]
        return self.linear(out.reshape(n, self.d), stem + ".linear_out")

    def layer(self, x, index, cache):
        s = "encoder.layers.%d" % index
        x = x + 0.5 * self.feed_forward(self.layer_norm(x, s + ".norm_feed_forward1"),
                                        s + ".feed_forward1")
        y = self.layer_norm(x, s + ".norm_self_att")
        keys = y if cache["attention"] is None else np.concatenate([cache["attention"], y])
        x = x + self.attention(y, keys, s + ".self_attn")
        cache["attention"] = keys[max(0, len(keys) - self.left):]

        c = s + ".conv"
        z = self.layer_norm(x, s + ".norm_conv") @ self.w[c + ".pointwise_conv1.weight"][:, 0, :].T
        z = z[:, :self.d] * sigmoid(z[:, self.d:])
        tail = self.kernel - 1
        prefix = np.zeros((tail, self.d)) if cache["convolution"] is None else cache["convolution"]
        padded = np.concatenate([prefix, z])
        cache["convolution"] = padded[len(padded) - tail:]
        depthwise = self.w[c + ".depthwise_conv.weight"][:, :, 0]  # [d, kernel]
        z = np.stack([np.sum(padded[t:t + self.kernel] * depthwise.T, axis=0)
                      for t in range(len(y))])
        z = silu(self.layer_norm(z, c + ".batch_norm"))
        x = x + z @ self.w[c + ".pointwise_conv2.weight"][:, 0, :].T
        x = x + 0.5 * self.feed_forward(self.layer_norm(x, s + ".norm_feed_forward2"),
                                        s + ".feed_forward2")
        return self.layer_norm(x, s + ".norm_out")

    # --- prompt, prediction, joint -------------------------------------------------------------
    def prompt_index(self, language):
        dictionary = self.config["prompt"]["prompt_dictionary"]
        default = self.config["default_language"]
        key = language if language else default
        if key in dictionary:
            return dictionary[key]
        return dictionary.get(default, 0)

    def prompt(self, x, index):
        one_hot = np.zeros((len(x), self.prompts))
        one_hot[:, index] = 1.0
        hidden = np.maximum(self.linear(np.concatenate([x, one_hot], axis=1), "prompt_kernel.0"), 0)
        return self.linear(hidden, "prompt_kernel.2")

    def predict(self, token, state):
        """state: None or (hs, cs); returns output [H] and the new state."""
        hidden = self.w["decoder.prediction.dec_rnn.lstm.0.Wh"].shape[1]
        x = np.zeros(hidden) if token is None else self.w["decoder.prediction.embed.weight"][token]
        hs, cs = [], []
        for layer in range(self.pred_layers):
            s = "decoder.prediction.dec_rnn.lstm.%d" % layer
            h_prev = np.zeros(hidden) if state is None else state[0][layer]
            c_prev = np.zeros(hidden) if state is None else state[1][layer]
            x, c = lstm_cell(self.w, s, x, h_prev, c_prev)
            hs.append(x)
            cs.append(c)
        return x, (hs, cs)

    def joint(self, frames, predictions):
        a = self.linear(frames, "joint.enc")[:, None, :]
        b = self.linear(predictions, "joint.pred")[None, :, :]
        return self.linear(np.maximum(a + b, 0), "joint.joint_net.2")


class Stream:
    def __init__(self, model, features, chunk_frames, language):
        self.model = model
        self.features = features  # [T, F], bfloat16-rounded
        p = model.config["preprocessor"]
        rate = p["sample_rate"]
        self.hop = int(math.floor(p["window_stride"] * rate + 0.5))
        self.n_fft = p["n_fft"]
        self.factor = model.config["encoder"]["subsampling_factor"]
        self.step = chunk_frames * self.factor
        self.prompt = model.prompt_index(language)
        self.received = 0
        self.mel_done = 0
        self.encoder_done = 0
        self.history = None
        self.caches = [{"attention": None, "convolution": None} for _ in range(model.layers)]
        self.steps = []

    def append(self, count):
        piece = self.hop * self.step
        while count > 0:
            self.received += min(piece, count)
            count -= min(piece, count)
            half = self.n_fft // 2
            available = 0 if self.received < half else (self.received - half) // self.hop + 1
            self.decode(available, False)

    def decode(self, frame_limit, final):
        total = self.received
        whole = total // self.hop
        limit = frame_limit if 0 <= frame_limit <= whole else whole + 1
        if total < 2 or (not final and limit - self.mel_done < self.step):
            return
        while self.mel_done < limit:
            start = self.mel_done
            end = min(limit, start + self.step)
            if not final and end - start < self.step:
                break
            chunk = self.features[start:end]
            c = 0 if self.history is None else len(self.history)
            mel = chunk if self.history is None else np.concatenate([self.history, chunk])
            sub = self.model.subsample(mel)
            first = (start - c) // self.factor
            last_step = final and start + self.step >= limit
            n_end = len(sub) if last_step else end // self.factor - first
            self.mel_done = end
            self.history = mel[-MEL_HISTORY:]
            already = self.encoder_done - first
            if n_end - already <= 0:
                continue
            self.encoder_done = first + n_end
            x = sub[already:n_end]
            for i in range(self.model.layers):
                x = self.model.layer(x, i, self.caches[i])
            self.steps.append({"mel": [start, end], "encoder": [first + already, first + n_end],
                               "encoded": self.model.prompt(x, self.prompt)})


def main():
    model_dir, features_path, samples, chunk_frames, language, token, out = sys.argv[1:8]
    model = Model(model_dir)
    features = to_bfloat16(np.load(features_path)[0])
    stream = Stream(model, features, int(chunk_frames), language or None)
    stream.append(int(samples))
    stream.decode(-1, True)

    first, state = model.predict(None, None)
    second, _ = model.predict(int(token), state)
    predictions = np.stack([first, second])
    for s, step in enumerate(stream.steps):
        encoded = step.pop("encoded")
        np.save(os.path.join(out, "encoded_%d.npy" % s), encoded[None].astype(np.float32))
        logits = model.joint(encoded, predictions)
        np.save(os.path.join(out, "logits_%d.npy" % s), logits[None].astype(np.float32))
    with open(os.path.join(out, "steps.json"), "w") as f:
        json.dump(stream.steps, f)


if __name__ == "__main__":
    main()
