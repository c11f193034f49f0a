// The encoder of the real Whisper base model on one 30-second window: ours against CTranslate2's
// `encode` on the same log-mel features (one CTranslate2 intra thread, float32; pin the run to
// one processor, as with taskset -c 0, for one thread on our side too, whose products use a pool
// of one thread per processor the process may run on). Each benchmark loads the model (load_s),
// encodes once (encode_s) and reports CTranslate2's figures beside it, the ratio ours /
// CTranslate2 (below 1 is faster) and the process's peak resident memory; run one benchmark per
// process (--benchmark_filter) for a peak of that model alone. The weights are stored in
// float16: "Float32" computes in float32 (the products read their weights as stored, everything
// else is widened at load), "Float16" computes in the stored type.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/resource.h>

#include "models/whisper/model.h"
#include "tests/support/model_dir.h"
#include "tests/support/python.h"
#include "tests/support/temp_dir.h"

extern "C" void openblas_set_num_threads(int threads);

namespace {

const std::filesystem::path kWhisperDir = PROJECT_SOURCE_DIR "/.deps/whisper-base";
constexpr int kThreads = 1;
constexpr int kWindowSamples = 480000;

// Three seconds of espeak-ng speech, zero-padded to one window, and CTranslate2's figures on our
// log-mel of it.
struct Fixture {
  std::vector<float> window;
  nlohmann::json ct2;
};

const Fixture& Shared() {
  static const Fixture fixture = [] {
    openblas_set_num_threads(kThreads);
    test_support::TempDir dir;
    Fixture f;
    test_support::RunPython("tests/models/whisper/ctranslate2_reference.py",
                            {"speech", (dir.path() / "speech.f32").string()});
    f.window = test_support::ReadFloats(dir.path() / "speech.f32");
    f.window.resize(kWindowSamples, 0.0f);
    // The features come from our front end; the model is only needed for its filter bank, so
    // it keeps its weights in float16 and adds little to the peak.
    const whisper::WhisperModel model(kWhisperDir / "model", /*widen_half_precision=*/false);
    test_support::WriteFloats(dir.path() / "features.f32",
                              test_support::FloatValues(model.LogMel(f.window)));
    f.ct2 = nlohmann::json::parse(test_support::RunPython(
        "bench/whisper_ct2.py", {(kWhisperDir / "ct2").string(),
                                 (dir.path() / "features.f32").string(),
                                 std::to_string(kThreads)}));
    return f;
  }();
  return fixture;
}

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void EncodeWindow(benchmark::State& state, bool widen) {
  const auto& f = Shared();
  double load_s = 0.0;
  double encode_s = 0.0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    const whisper::WhisperModel model(kWhisperDir / "model", widen);
    load_s = Since(start);
    start = std::chrono::steady_clock::now();
    auto encoded = model.Encode(f.window);
    mlx::core::eval(encoded);
    encode_s = Since(start);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["load_s"] = load_s;
  state.counters["encode_s"] = encode_s;
  state.counters["peak_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["ct2_load_s"] = f.ct2.at("load_s").get<double>();
  state.counters["ct2_encode_s"] = f.ct2.at("encode_s").get<double>();
  state.counters["ct2_peak_mib"] = f.ct2.at("peak_mib").get<double>();
  state.counters["ratio"] = encode_s / f.ct2.at("encode_s").get<double>();
}

void BM_WhisperEncodeFloat32(benchmark::State& state) { EncodeWindow(state, /*widen=*/true); }
BENCHMARK(BM_WhisperEncodeFloat32)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WhisperEncodeFloat16(benchmark::State& state) { EncodeWindow(state, /*widen=*/false); }
BENCHMARK(BM_WhisperEncodeFloat16)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
