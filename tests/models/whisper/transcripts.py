"""Spoken sentences with known text, faster-whisper's transcripts of them, and word error rates.

    transcripts.py recordings OUT_DIR
        Writes OUT_DIR/<name>.wav (espeak-ng, made 16 kHz mono 16-bit by sox) for every
        recording below and prints one JSON object: name -> {"language", "text", "file"}.
    transcripts.py faster CT2_DIR OUT_DIR
        Transcribes those files with faster-whisper on the CTranslate2 model, as close to our
        greedy rules as it allows (beam 1, temperature 0 only, no conditioning on earlier text,
        no timestamps, no VAD filter, no thresholds, the same language, the configuration's
        suppression list), and prints name -> {"text"}.
    transcripts.py wer REFERENCE HYPOTHESIS
        Prints the word error rate: word-level edit distance over the reference's word count,
        both lower-cased with punctuation removed.
"""
import json
import os
import re
import subprocess
import sys
import tempfile

RECORDINGS = {
    "english": ("en", "The quick brown fox jumps over the lazy dog. "
                      "She sells sea shells by the sea shore."),
    "german": ("de", "Guten Morgen. Heute ist das Wetter schön, und wir gehen in den Park."),
    "french": ("fr", "Bonjour à tous. Aujourd'hui il fait beau et nous allons au marché."),
    "english_long": ("en", "The history of the city begins on the banks of a slow river. "
                           "Farmers came first and built small houses of wood and stone. "
                           "Later a market grew where two roads met near the old bridge. "
                           "Merchants brought salt, cloth and iron from distant towns. "
                           "In winter the river froze and children played on the ice. "
                           "In summer the fields were green and the harvest was good. "
                           "Today the market square is still the heart of the city. "
                           "Every Saturday people come to buy bread, fruit and flowers."),
}


def make_recordings(out_dir):
    listing = {}
    with tempfile.TemporaryDirectory() as tmp:
        for name, (language, text) in RECORDINGS.items():
            raw = os.path.join(tmp, name + ".raw.wav")
            wav = os.path.join(out_dir, name + ".wav")
            subprocess.run(["espeak-ng", "-v", language, "-s", "150", "-w", raw, text], check=True)
            subprocess.run(["sox", raw, "-r", "16000", "-c", "1", "-b", "16", wav], check=True)
            listing[name] = {"language": language, "text": text, "file": wav}
    print(json.dumps(listing))


def faster_model(ct2_dir, threads=1):
    from faster_whisper import WhisperModel

    return WhisperModel(ct2_dir, device="cpu", compute_type="float32", cpu_threads=threads)


def faster_text(model, ct2_dir, wav, language):
    """faster-whisper's text of one file under our greedy rules, its segments consumed."""
    suppress = json.load(open(os.path.join(ct2_dir, "config.json")))["suppress_ids"]
    segments, _ = model.transcribe(
        wav, language=language, task="transcribe",
        beam_size=1, best_of=1, temperature=[0.0], condition_on_previous_text=False,
        without_timestamps=True, vad_filter=False, compression_ratio_threshold=None,
        log_prob_threshold=None, no_speech_threshold=None, suppress_blank=True,
        suppress_tokens=suppress, word_timestamps=False, initial_prompt=None,
        prefix=None, hallucination_silence_threshold=None)
    return " ".join(s.text.strip() for s in segments if s.text.strip())


def faster(ct2_dir, out_dir):
    model = faster_model(ct2_dir)
    out = {}
    for name, (language, _) in RECORDINGS.items():
        out[name] = {"text": faster_text(model, ct2_dir, os.path.join(out_dir, name + ".wav"),
                                         language)}
    print(json.dumps(out))


def words(text):
    return re.sub(r"[^\w\s']", " ", text.lower()).replace("'", "").split()


def wer(reference, hypothesis):
    ref, hyp = words(reference), words(hypothesis)
    row = list(range(len(hyp) + 1))
    for i, r in enumerate(ref, 1):
        previous, row[0] = row[0], i
        for j, h in enumerate(hyp, 1):
            previous, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, previous + (r != h))
    return row[len(hyp)] / max(len(ref), 1)


if __name__ == "__main__":
    if sys.argv[1] == "recordings":
        make_recordings(sys.argv[2])
    elif sys.argv[1] == "faster":
        faster(sys.argv[2], sys.argv[3])
    else:
        print(wer(sys.argv[2], sys.argv[3]))
