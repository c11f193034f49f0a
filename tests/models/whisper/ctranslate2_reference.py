"""The real Whisper base model run by CTranslate2, the peer our model is compared with.

    ctranslate2_reference.py speech OUT.f32
        An English sentence spoken by espeak-ng, 16 kHz mono float32.
    ctranslate2_reference.py run CT2_DIR FEATURES.f32 STEPS OUT_DIR
        FEATURES.f32 holds our log-mel [3000, 80] of one window. Writes OUT_DIR/encoded.f32
        (CTranslate2's encoder output [1500, 512]), then decodes greedily from the prompt
        50258, 50259, 50359, 50363 (start of transcript, English, transcribe, no timestamps) for
        at most STEPS tokens with every suppression off, and writes OUT_DIR/tokens.txt (the
        chosen ids, comma-separated) and OUT_DIR/logits.f32 (one row of 51865 per step: the
        decoder's logits, as CTranslate2 returns them).
CTranslate2 computes in float32 on one thread ("compute_type" float32, one intra thread).
"""
import os
import subprocess
import sys
import tempfile
import wave

import numpy as np

PROMPT = [50258, 50259, 50359, 50363]


def speech(out):
    with tempfile.TemporaryDirectory() as tmp:
        raw = os.path.join(tmp, "raw.wav")
        wav = os.path.join(tmp, "speech.wav")
        subprocess.run(["espeak-ng", "-v", "en", "-s", "150", "-w", raw,
                        "The quick brown fox jumps over the lazy dog."], check=True)
        subprocess.run(["sox", raw, "-r", "16000", "-c", "1", "-b", "16", wav], check=True)
        with wave.open(wav) as f:
            pcm = np.frombuffer(f.readframes(f.getnframes()), "<i2")
    (pcm.astype(np.float32) / 32768.0).astype("<f4").tofile(out)


def run(ct2_dir, features_path, steps, out_dir):
    import ctranslate2

    model = ctranslate2.models.Whisper(ct2_dir, device="cpu", compute_type="float32",
                                       intra_threads=1, inter_threads=1)
    features = np.fromfile(features_path, "<f4").reshape(3000, 80).T[None].copy()
    encoded = model.encode(ctranslate2.StorageView.from_array(features), to_cpu=True)
    encoded = np.array(encoded)
    encoded.astype("<f4").tofile(os.path.join(out_dir, "encoded.f32"))
    result = model.generate(ctranslate2.StorageView.from_array(encoded), [PROMPT], beam_size=1,
                            max_length=len(PROMPT) + steps, suppress_blank=False,
                            suppress_tokens=[], return_logits_vocab=True)[0]
    tokens = result.sequences_ids[0]
    logits = np.stack([np.array(step).reshape(-1) for step in result.logits[0]])
    with open(os.path.join(out_dir, "tokens.txt"), "w") as f:
        f.write(",".join(str(t) for t in tokens))
    logits.astype("<f4").tofile(os.path.join(out_dir, "logits.f32"))


if __name__ == "__main__":
    if sys.argv[1] == "speech":
        speech(sys.argv[2])
    else:
        run(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5])
