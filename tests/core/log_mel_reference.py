"""Independent numpy reference for the Whisper-style log-mel front end.

Written from the published recipe: the Slaney mel scale and area normalisation of librosa's
`filters.mel(sr=16000, n_fft=400, htk=False, norm="slaney")`, and Whisper's
`log_mel_spectrogram` (centred STFT with reflect padding, periodic Hann window, |X|^2,
filters @ power, log10 with a 1e-10 floor, clamp to max - 8, (x + 4) / 4). Everything is computed
in float64 and written as float32.

Usage: log_mel_reference.py TASKS, where every line of the file TASKS is one of
  filters N_MELS OUT                the table as float32 [201, N_MELS] (row = FFT bin)
  window OUT                        the periodic Hann window, float32 [400]
  log_mel LAYOUT TABLE IN OUT       128-band features [128, frames] of the raw float32 samples
                                    in IN; LAYOUT "reference" drops the last STFT frame,
                                    "tavu_app" keeps it
  whisper N_MELS TABLE COUNT IN OUT features [3000, N_MELS] of the first COUNT samples of IN,
                                    zero-padded (or cut) to 30 s
TABLE is "slaney" for the table above, or a raw float32 [201, N_MELS] file to use instead, so that
the pipeline can be checked on its own, apart from the rounding of a given table.
"""

import sys

import numpy as np

SAMPLE_RATE = 16000
N_FFT = 400
HOP = 160
WINDOW_SAMPLES = 30 * SAMPLE_RATE


def hz_to_mel(hz):
    # Slaney: linear (200/3 Hz per mel) up to 1 kHz, logarithmic (27 steps per factor 6.4) above.
    hz = np.asarray(hz, dtype=np.float64)
    f_sp = 200.0 / 3.0
    min_log_hz = 1000.0
    min_log_mel = min_log_hz / f_sp
    logstep = np.log(6.4) / 27.0
    linear = hz / f_sp
    logarithmic = min_log_mel + np.log(np.maximum(hz, min_log_hz) / min_log_hz) / logstep
    return np.where(hz >= min_log_hz, logarithmic, linear)


def mel_to_hz(mel):
    mel = np.asarray(mel, dtype=np.float64)
    f_sp = 200.0 / 3.0
    min_log_hz = 1000.0
    min_log_mel = min_log_hz / f_sp
    logstep = np.log(6.4) / 27.0
    linear = mel * f_sp
    logarithmic = min_log_hz * np.exp(logstep * (mel - min_log_mel))
    return np.where(mel >= min_log_mel, logarithmic, linear)


def mel_filters(n_mels):
    """Triangles between consecutive mel edges, each scaled to unit area: [n_mels, 201]."""
    bin_hz = np.fft.rfftfreq(N_FFT, d=1.0 / SAMPLE_RATE)
    edges = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(SAMPLE_RATE / 2), n_mels + 2))
    widths = np.diff(edges)
    distance = edges[:, None] - bin_hz[None, :]
    filters = np.zeros((n_mels, bin_hz.size))
    for band in range(n_mels):
        rising = -distance[band] / widths[band]
        falling = distance[band + 2] / widths[band + 1]
        filters[band] = np.maximum(0.0, np.minimum(rising, falling))
    filters *= (2.0 / (edges[2:] - edges[:-2]))[:, None]
    return filters


def hann_periodic():
    n = np.arange(N_FFT, dtype=np.float64)
    return 0.5 - 0.5 * np.cos(2.0 * np.pi * n / N_FFT)


def log_mel(audio, filters, drop_last_frame):
    padded = np.pad(audio.astype(np.float64), N_FFT // 2, mode="reflect")
    frames = np.lib.stride_tricks.sliding_window_view(padded, N_FFT)[::HOP]
    power = np.abs(np.fft.rfft(frames * hann_periodic(), axis=1)) ** 2  # [frames, 201]
    if drop_last_frame:
        power = power[:-1]
    mel = filters @ power.T  # [bands, frames]
    log_spec = np.log10(np.maximum(mel, 1e-10))
    log_spec = np.maximum(log_spec, log_spec.max() - 8.0)
    return (log_spec + 4.0) / 4.0


def read_samples(path):
    return np.fromfile(path, dtype="<f4")


def write(path, values):
    np.ascontiguousarray(values, dtype="<f4").tofile(path)


def filters_for(table, n_mels):
    if table == "slaney":
        return mel_filters(n_mels)
    return np.fromfile(table, dtype="<f4").astype(np.float64).reshape(201, n_mels).T


def run(words):
    kind = words[0]
    if kind == "filters":
        write(words[2], mel_filters(int(words[1])).T)
    elif kind == "window":
        write(words[1], hann_periodic())
    elif kind == "log_mel":
        audio = read_samples(words[3])
        if audio.size < N_FFT:
            audio = np.concatenate([audio, np.zeros(N_FFT - audio.size, dtype=audio.dtype)])
        drop = {"reference": True, "tavu_app": False}[words[1]]
        write(words[4], log_mel(audio, filters_for(words[2], 128), drop))
    elif kind == "whisper":
        n_mels, count = int(words[1]), int(words[3])
        audio = np.zeros(WINDOW_SAMPLES, dtype=np.float32)
        given = read_samples(words[4])[: max(0, min(count, WINDOW_SAMPLES))]
        audio[: given.size] = given
        filters = filters_for(words[2], n_mels)
        write(words[5], log_mel(audio, filters, drop_last_frame=True).T)
    else:
        raise ValueError(f"unknown task {kind!r}")


def main():
    with open(sys.argv[1], encoding="utf-8") as tasks:
        for line in tasks:
            if line.strip():
                run(line.split())


if __name__ == "__main__":
    main()
