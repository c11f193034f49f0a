"""Independent numpy reference for the Sortformer log-mel front end.

  filters SR N_FFT N_MELS OUT.npy    Slaney filter table [bins, bands], float32 step by step
  window WIN N_FFT OUT.npy           centred symmetric Hann window, float32 step by step
  logmel IN.npy SR N_FFT WIN HOP N_MELS PREEMPHASIS OUT.npy
                                     log-mel [bands, frames] computed in float64, saved as float32
"""
import sys

import numpy as np

f32 = np.float32


# Single-precision transcendentals rounded from double precision: the float nearest to the exact
# value, whatever the platform's own float32 routines return.
def log32(x):
    return np.log(np.float64(x)).astype(f32)


def exp32(x):
    return np.exp(np.asarray(x, dtype=np.float64)).astype(f32)


def cos32(x):
    return np.cos(np.asarray(x, dtype=np.float64)).astype(f32)


def slaney_constants():
    mel_break = np.nextafter(f32(15), f32(16))  # 15 rounded up, as the scale was tabulated
    linear_step = f32(200.0 / 3.0)
    log_step = f32(np.log(6.4) / 27.0)
    return mel_break, linear_step, log_step


def filters32(sr, n_fft, n_mels):
    mel_break, linear_step, log_step = slaney_constants()
    bins = n_fft // 2 + 1
    freqs = (f32(sr) * np.arange(bins, dtype=f32)) / f32(n_fft)
    f_max = f32(sr) / f32(2)
    if f_max < f32(1000):
        top = f_max / linear_step
    else:
        top = log32(f_max / f32(1000)) / log_step + mel_break
    mels = (top * np.arange(n_mels + 2, dtype=f32)) / f32(n_mels + 1)
    hz = np.where(mels < mel_break, mels * linear_step,
                  exp32((mels - mel_break) * log_step) * f32(1000)).astype(f32)
    table = np.zeros((bins, n_mels), dtype=f32)
    for j in range(n_mels):
        lo, mid, hi = hz[j], hz[j + 1], hz[j + 2]
        rising = (freqs - lo) / (mid - lo)
        falling = (hi - freqs) / (hi - mid)
        col = np.where((lo <= freqs) & (freqs < mid), rising,
                       np.where((mid <= freqs) & (freqs <= hi), falling, f32(0)))
        table[:, j] = col.astype(f32) * (f32(2) / (hi - lo))
    return table


def window32(win, n_fft):
    pi_down = np.nextafter(f32(np.pi), f32(0))
    two_pi = pi_down + pi_down
    i = np.arange(win, dtype=f32)
    hann = ((f32(1) - cos32((two_pi * i) / f32(win - 1))) * f32(0.5)).astype(f32)
    if n_fft <= win:
        return hann
    out = np.zeros(n_fft, dtype=f32)
    front = (n_fft - win) // 2
    out[front:front + win] = hann
    return out


def filters64(sr, n_fft, n_mels):
    log_step = np.log(6.4) / 27.0

    def hz_to_mel(f):
        return np.where(f < 1000.0, f / (200.0 / 3.0), 15.0 + np.log(f / 1000.0) / log_step)

    def mel_to_hz(m):
        return np.where(m < 15.0, m * (200.0 / 3.0), 1000.0 * np.exp((m - 15.0) * log_step))

    freqs = np.arange(n_fft // 2 + 1) * sr / n_fft
    edges = mel_to_hz(np.linspace(0.0, hz_to_mel(np.float64(sr / 2)), n_mels + 2))
    table = np.zeros((freqs.size, n_mels))
    for j in range(n_mels):
        lo, mid, hi = edges[j], edges[j + 1], edges[j + 2]
        up = (freqs - lo) / (mid - lo)
        down = (hi - freqs) / (hi - mid)
        table[:, j] = np.maximum(0.0, np.minimum(up, down)) * 2.0 / (hi - lo)
    return table


def logmel64(samples, sr, n_fft, win, hop, n_mels, preemphasis):
    x = samples.astype(np.float64)
    y = np.concatenate([x[:1], x[1:] - preemphasis * x[:-1]])
    y = np.pad(y, n_fft // 2)
    frames = 1 + (y.size - n_fft) // hop
    hann = 0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(win) / (win - 1))
    window = np.zeros(n_fft)
    front = (n_fft - win) // 2
    window[front:front + win] = hann
    framed = np.stack([y[t * hop:t * hop + n_fft] for t in range(frames)]) * window
    power = np.abs(np.fft.rfft(framed, axis=1)) ** 2
    return np.log(power @ filters64(sr, n_fft, n_mels) + 2.0 ** -24).T


def main(argv):
    mode = argv[1]
    if mode == "filters":
        sr, n_fft, n_mels = map(int, argv[2:5])
        np.save(argv[5], filters32(sr, n_fft, n_mels))
    elif mode == "window":
        win, n_fft = map(int, argv[2:4])
        np.save(argv[4], window32(win, n_fft))
    elif mode == "logmel":
        samples = np.load(argv[2])
        sr, n_fft, win, hop, n_mels = map(int, argv[3:8])
        preemphasis = float(argv[8])
        features = logmel64(samples, sr, n_fft, win, hop, n_mels, preemphasis)
        np.save(argv[9], np.ascontiguousarray(features, dtype=f32))
    else:
        raise SystemExit("unknown mode " + mode)


if __name__ == "__main__":
    main(sys.argv)
