"""Recordings and faster-whisper's side of bench/whisper_stt_bench.cpp.

    whisper_stt_faster.py recordings OUT_DIR SECONDS...
        Speaks the long English passage of the transcript tests with espeak-ng, again and again
        until it lasts the longest of SECONDS, makes it 16 kHz mono 16-bit with sox and cuts
        OUT_DIR/english_<seconds>.wav of each length from its start. Prints seconds -> file.
    whisper_stt_faster.py faster CT2_DIR WAV LANGUAGE THREADS
        Loads the CTranslate2 model with faster-whisper (float32, THREADS threads) and transcribes
        WAV by the greedy rules of the transcript tests, its lazy segments consumed inside the
        timing. Prints one JSON line: load and transcription seconds, the process's peak resident
        memory in MiB and the text.
"""
import json
import math
import os
import resource
import subprocess
import sys
import tempfile
import time
import wave

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "models", "whisper"))
import transcripts  # noqa: E402


def recordings(out_dir, lengths):
    _, passage = transcripts.RECORDINGS["english_long"]
    with tempfile.TemporaryDirectory() as tmp:
        raw = os.path.join(tmp, "raw.wav")
        once = os.path.join(tmp, "once.wav")
        subprocess.run(["espeak-ng", "-v", "en", "-s", "150", "-w", raw, passage], check=True)
        subprocess.run(["sox", raw, "-r", "16000", "-c", "1", "-b", "16", once], check=True)
        with wave.open(once) as f:
            seconds = f.getnframes() / f.getframerate()
        repeats = math.ceil(max(lengths) / seconds)
        whole = os.path.join(tmp, "whole.wav")
        subprocess.run(["sox"] + [once] * repeats + [whole], check=True)
        files = {}
        for length in lengths:
            wav = os.path.join(out_dir, "english_%d.wav" % length)
            subprocess.run(["sox", whole, wav, "trim", "0", str(length)], check=True)
            files[str(length)] = wav
    print(json.dumps(files))


def faster(ct2_dir, wav, language, threads):
    start = time.perf_counter()
    model = transcripts.faster_model(ct2_dir, threads)
    load_s = time.perf_counter() - start
    start = time.perf_counter()
    text = transcripts.faster_text(model, ct2_dir, wav, language)
    transcribe_s = time.perf_counter() - start
    peak_mib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(json.dumps({"load_s": load_s, "transcribe_s": transcribe_s, "peak_mib": peak_mib,
                      "text": text}))


if __name__ == "__main__":
    if sys.argv[1] == "recordings":
        recordings(sys.argv[2], [int(s) for s in sys.argv[3:]])
    else:
        faster(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]))
