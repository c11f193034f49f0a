"""Speech probabilities from the silero-vad package's own runtime: its ONNX model run with
onnxruntime chunk by chunk, as the package's wrapper runs it (64 samples of context before each
512-sample chunk, the recurrent state carried from chunk to chunk).

    onnx_reference.py MODEL.onnx OUT_DIR

Makes the test recordings in OUT_DIR, each as NAME.f32 (float32 little-endian samples at 16 kHz,
mono), and writes NAME.probabilities.f32 (one float32 per chunk, the signal zero-padded to whole
chunks) beside it. Prints the names, one per line.

  speech        two sentences spoken by espeak-ng with silences around and between them
  noisy_speech  the same speech with white noise added
  noise         ten seconds of white noise
  silence       five seconds of digital silence
"""

import os
import subprocess
import sys
import tempfile

import numpy as np
import onnxruntime

SAMPLE_RATE = 16000
CHUNK = 512
CONTEXT = 64


def spoken(text, directory, name, before_s, after_s):
    """espeak-ng's voice at 16 kHz mono float32, with silence before and after."""
    wav = os.path.join(directory, name + ".wav")
    raw = os.path.join(directory, name + ".raw")
    subprocess.run(["espeak-ng", "-v", "en", "-s", "150", "-w", wav, text], check=True)
    subprocess.run(["sox", "-V1", wav, "-r", str(SAMPLE_RATE), "-c", "1", "-t", "raw", "-e",
                    "floating-point", "-b", "32", "-L", raw,
                    "vol", "0.8", "pad", str(before_s), str(after_s)], check=True)
    return np.fromfile(raw, dtype="<f4")


def recordings(directory):
    speech = np.concatenate([
        spoken("The quick brown fox jumps over the lazy dog.", directory, "first", 1.0, 0.8),
        spoken("Voice activity detection finds the speech in a recording.", directory,
               "second", 0.6, 1.2),
    ])
    rng = np.random.default_rng(7)
    return {
        "speech": speech,
        "noisy_speech": speech + rng.normal(0.0, 0.02, speech.shape).astype(np.float32),
        "noise": rng.normal(0.0, 0.1, 10 * SAMPLE_RATE).astype(np.float32),
        "silence": np.zeros(5 * SAMPLE_RATE, np.float32),
    }


def probabilities(session, samples):
    samples = np.concatenate([samples, np.zeros(-len(samples) % CHUNK, np.float32)])
    state = np.zeros((2, 1, 128), np.float32)
    context = np.zeros((1, CONTEXT), np.float32)
    rate = np.array(SAMPLE_RATE, np.int64)
    out = []
    for start in range(0, len(samples), CHUNK):
        window = np.concatenate([context, samples[None, start:start + CHUNK]], axis=1)
        probability, state = session.run(None, {"input": window, "state": state, "sr": rate})
        out.append(probability[0, 0])
        context = window[:, -CONTEXT:]
    return np.array(out, np.float32)


def main(argv):
    model, out_dir = argv[1], argv[2]
    options = onnxruntime.SessionOptions()
    options.log_severity_level = 3
    options.intra_op_num_threads = 1
    options.inter_op_num_threads = 1
    session = onnxruntime.InferenceSession(model, options, providers=["CPUExecutionProvider"])
    with tempfile.TemporaryDirectory() as scratch:
        made = recordings(scratch)
    for name, samples in made.items():
        samples.astype("<f4").tofile(os.path.join(out_dir, name + ".f32"))
        probabilities(session, samples).astype("<f4").tofile(
            os.path.join(out_dir, name + ".probabilities.f32"))
        print(name)


if __name__ == "__main__":
    main(sys.argv)
