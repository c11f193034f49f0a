"""CTranslate2's Whisper encoder on one window of features, for bench/whisper_bench.cpp.

    whisper_ct2.py CT2_DIR FEATURES.f32 THREADS

FEATURES.f32 holds the log-mel [3000, 80] of one 30-second window. Loads the model in float32
with THREADS intra threads, encodes once to warm up and once timed, and prints one JSON line:
load and encode seconds and the process's peak resident memory in MiB.
"""
import json
import resource
import sys
import time

import numpy as np


def main():
    ct2_dir, features_path, threads = sys.argv[1], sys.argv[2], int(sys.argv[3])
    import ctranslate2

    start = time.perf_counter()
    model = ctranslate2.models.Whisper(ct2_dir, device="cpu", compute_type="float32",
                                       intra_threads=threads, inter_threads=1)
    load_s = time.perf_counter() - start
    features = ctranslate2.StorageView.from_array(
        np.fromfile(features_path, "<f4").reshape(3000, 80).T[None].copy())
    model.encode(features, to_cpu=True)
    start = time.perf_counter()
    model.encode(features, to_cpu=True)
    encode_s = time.perf_counter() - start
    peak_mib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(json.dumps({"load_s": load_s, "encode_s": encode_s, "peak_mib": peak_mib}))


if __name__ == "__main__":
    main()
