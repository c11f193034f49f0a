"""Independent numpy reference for the SenseVoice filter-bank front end.

  tables FS FRAME_LENGTH_MS N_MELS OUT_DIR
      window.npy (Hamming, float64), bank64.npy (the mel bank in float64) and bank32.npy (the same
      bank computed step by step in single precision, transcendentals rounded from float64)
  fbank IN.npy FS FRAME_LENGTH_MS FRAME_SHIFT_MS N_MELS OUT.npy
      the filter bank [frames, n_mels] of the float32 samples, computed in float64
  stack FBANK.npy LFR_M LFR_N MODEL_DIR OUT.npy
      stacked features [stacked, lfr_m * n_mels] of a filter bank, in float64, with CMVN from
      MODEL_DIR/am.mvn or its config.json when either has statistics
  speech OUT.npy
      two sentences spoken by espeak-ng, 16 kHz mono float32, each with 0.3 s of silence before
      and 0.7 s after
"""
import json
import os
import re
import subprocess
import sys
import tempfile

import numpy as np

f32 = np.float32


def sizes(fs, frame_length_ms, frame_shift_ms=10):
    window = fs * frame_length_ms // 1000
    hop = fs * frame_shift_ms // 1000
    n_fft = 1 << max(0, (window - 1).bit_length())
    return window, hop, n_fft


def mel(hz):
    return 1127.0 * np.log(1.0 + np.asarray(hz, dtype=np.float64) / 700.0)


def mel_to_hz(m):
    return 700.0 * (np.exp(np.asarray(m, dtype=np.float64) / 1127.0) - 1.0)


def triangles(freqs, edges, n_mels, dtype):
    bank = np.zeros((len(freqs), n_mels), dtype=dtype)
    for m in range(n_mels):
        lo, mid, hi = edges[m], edges[m + 1], edges[m + 2]
        rising = (freqs - lo) / (mid - lo)
        falling = (hi - freqs) / (hi - mid)
        bank[:, m] = np.where((lo <= freqs) & (freqs < mid), rising,
                              np.where((mid <= freqs) & (freqs <= hi), falling, 0.0))
    return bank


def bank64(fs, n_fft, n_mels):
    """Edges evenly spaced in mel from 20 Hz to fs / 2, triangles linear in hertz. The front end
    uses the single-precision bank below: the two differ by about 1e-5, enough to move a log
    energy by 1e-4."""
    points = np.linspace(mel(20.0), mel(fs / 2.0), n_mels + 2)
    freqs = fs * np.arange(n_fft // 2 + 1) / n_fft
    return triangles(freqs, mel_to_hz(points), n_mels, np.float64)


def bank32(fs, n_fft, n_mels):
    """The same bank with every operation rounded to single precision."""
    def mel32(hz):
        return f32(2595) * f32(np.log10(np.float64(f32(1) + hz / f32(700))))

    low = mel32(f32(20))
    high = mel32(f32(fs) * f32(0.5))
    j = np.arange(n_mels + 2, dtype=f32)
    mels = low + (high - low) * j / f32(n_mels + 1)
    powers = np.power(10.0, (mels / f32(2595)).astype(np.float64)).astype(f32)
    edges = (f32(700) * (powers - f32(1))).astype(f32)
    freqs = (f32(fs) * np.arange(n_fft // 2 + 1, dtype=f32)) / f32(n_fft)
    return triangles(freqs, edges, n_mels, f32)


def fbank(samples, fs, frame_length_ms, frame_shift_ms, n_mels):
    window, hop, n_fft = sizes(fs, frame_length_ms, frame_shift_ms)
    x = samples.astype(np.float64) * 32768.0
    if len(x) < window:
        return np.zeros((0, n_mels))
    count = (len(x) - window) // hop + 1
    frames = np.stack([x[t * hop:t * hop + window] for t in range(count)])
    frames = frames - frames.mean(axis=1, keepdims=True)
    emphasised = frames.copy()
    emphasised[:, 1:] = frames[:, 1:] - 0.97 * frames[:, :-1]
    emphasised[:, 0] = frames[:, 0] - 0.97 * frames[:, 0]
    windowed = emphasised * np.hamming(window)
    power = np.abs(np.fft.rfft(windowed, n=n_fft, axis=1)) ** 2
    return np.log(np.maximum(power @ bank32(fs, n_fft, n_mels).astype(np.float64), 1e-10))


def am_mvn_block(text, tag):
    match = re.search(re.escape(tag) + r".*?<LearnRateCoef>[^\[]*\[([^\]]*)\]", text, re.S)
    return [float(word) for word in match.group(1).split()]


def cmvn(model_dir):
    path = os.path.join(model_dir, "am.mvn")
    if os.path.exists(path):
        with open(path) as f:
            text = f.read()
        shift, scale = am_mvn_block(text, "<AddShift>"), am_mvn_block(text, "<Rescale>")
    else:
        with open(os.path.join(model_dir, "config.json")) as f:
            config = json.load(f)
        if "cmvn_means" not in config or "cmvn_istd" not in config:
            return None
        shift, scale = config["cmvn_means"], config["cmvn_istd"]
    if not shift:
        return None
    return np.array(shift, dtype=np.float32), np.array(scale, dtype=np.float32)


def stack(fb, lfr_m, lfr_n):
    frames = fb.shape[0]
    stacked = -(-frames // lfr_n)
    out = np.zeros((stacked, lfr_m * fb.shape[1]))
    for i in range(stacked):
        rows = [min(max(i * lfr_n + j - (lfr_m - 1) // 2, 0), frames - 1) for j in range(lfr_m)]
        out[i] = fb[rows].reshape(-1)
    return out


def features(fb, lfr_m, lfr_n, model_dir):
    feats = stack(fb, lfr_m, lfr_n)
    statistics = cmvn(model_dir)
    if statistics is not None:
        shift, scale = statistics
        feats = (feats + shift.astype(np.float64)) * scale.astype(np.float64)
    return feats


def speech():
    with tempfile.TemporaryDirectory() as scratch:
        parts = []
        for i, text in enumerate(["The quick brown fox jumps over the lazy dog.",
                                  "Speech recognition turns sound into text."]):
            wav = os.path.join(scratch, f"{i}.wav")
            raw = os.path.join(scratch, f"{i}.raw")
            subprocess.run(["espeak-ng", "-v", "en", "-s", "150", "-w", wav, text], check=True)
            subprocess.run(["sox", "-V1", wav, "-r", "16000", "-c", "1", "-t", "raw", "-e",
                            "floating-point", "-b", "32", "-L", raw, "vol", "0.8", "pad", "0.3", "0.7"],
                           check=True)
            parts.append(np.fromfile(raw, dtype="<f4"))
    return np.concatenate(parts)


def main(argv):
    mode = argv[1]
    if mode == "tables":
        fs, frame_length_ms, n_mels, out = int(argv[2]), int(argv[3]), int(argv[4]), argv[5]
        window, _, n_fft = sizes(fs, frame_length_ms)
        np.save(os.path.join(out, "window.npy"), np.hamming(window))
        np.save(os.path.join(out, "bank64.npy"), bank64(fs, n_fft, n_mels))
        np.save(os.path.join(out, "bank32.npy"), bank32(fs, n_fft, n_mels))
    elif mode == "fbank":
        samples = np.load(argv[2]).astype(np.float32)
        np.save(argv[7], fbank(samples, *[int(v) for v in argv[3:7]]))
    elif mode == "stack":
        fb = np.load(argv[2]).astype(np.float64)
        np.save(argv[6], features(fb, int(argv[3]), int(argv[4]), argv[5]))
    elif mode == "speech":
        np.save(argv[2], speech())
    else:
        raise SystemExit("unknown mode " + mode)


if __name__ == "__main__":
    main(sys.argv)
