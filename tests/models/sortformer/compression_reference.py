"""Independent reference of the speaker-cache compression.

Usage: compression_reference.py probs.npy settings.json
probs.npy holds float32 probabilities [T, S]; settings.json the "modules_config" values. Prints
the compressed cache as a JSON list: for each entry in order, the cache frame it takes, or -1
for an entry filled from the silence profile.
"""
import json
import math
import sys

import numpy as np

LN2 = np.float32(0.6931472)


def floor_count(rate, quota):
    return math.floor(float(np.float32(rate) * np.float32(quota)))


def boost(scores, count, factor):
    """Adds factor * ln 2 to each speaker's `count` best scores, speaker by speaker."""
    if count <= 0:
        return scores
    frames, speakers = scores.shape
    n = min(frames, count)
    bonus = np.float32(factor) * LN2
    for k in range(speakers):
        best = np.argsort(-scores[:, k], kind="stable")[:n]
        for t in best:
            scores[t, k] = scores[t, k] + bonus
    return scores


def compress(p, m):
    frames, speakers = p.shape
    sil = m["spkcache_sil_frames_per_spk"]
    length = m["spkcache_len"]
    quota = length // speakers - sil
    strong = floor_count(m["strong_boost_rate"], quota)
    weak = floor_count(m["weak_boost_rate"], quota)
    min_positive = floor_count(m["min_pos_scores_rate"], quota)

    eps = np.float32(m["pred_score_threshold"])
    scores = np.empty((frames, speakers), dtype=np.float32)
    for t in range(frames):
        logs_off = [math.log(max(1.0 - float(p[t, j]), float(eps))) for j in range(speakers)]
        for k in range(speakers):
            if not p[t, k] > 0.5:
                scores[t, k] = -np.inf
                continue
            # log of: speaker k speaks and no other speaker does, over one half.
            alone = math.log(max(float(p[t, k]), float(eps)))
            alone += sum(logs_off[j] for j in range(speakers) if j != k)
            scores[t, k] = np.float32(alone + math.log(2.0))

    for k in range(speakers):
        if (scores[:, k] > 0).sum() >= min_positive:
            for t in range(frames):
                if not scores[t, k] > 0:
                    scores[t, k] = -np.inf

    latest = np.float32(m["scores_boost_latest"])
    if latest > 0 and frames > length:
        scores[length:, :] += latest

    scores = boost(scores, strong, 2.0)
    scores = boost(scores, weak, 1.0)

    slots = frames + sil
    table = np.full((slots, speakers), np.inf, dtype=np.float32)
    table[:frames] = scores
    flat = [(float(table[t, k]), k * slots + t) for k in range(speakers) for t in range(slots)]
    keep = min(len(flat), length)
    best = sorted(flat, key=lambda item: -item[0])[:keep]
    chosen = sorted(c if s > -math.inf else m["max_index"] for s, c in best)
    result = []
    for c in chosen:
        t = c % slots
        result.append(-1 if c == m["max_index"] or t >= frames else t)
    return result


def main():
    p = np.load(sys.argv[1]).astype(np.float32)
    with open(sys.argv[2]) as f:
        settings = json.load(f)
    print(json.dumps(compress(p, settings)))


if __name__ == "__main__":
    main()
