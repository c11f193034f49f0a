// whisper_stt against faster-whisper 1.2.1 on the real Whisper base model, each as a whole
// program on the same espeak-ng English recordings of 30 s, 2 min and 5 min, with the same
// number of threads: one (both programs pinned to the processor this benchmark runs on, so our
// pool has no worker; CTranslate2 with one thread) or every processor this benchmark may use.
// Both decode greedily without timestamps in float32 (our side widens the float16 weights at
// load) and transcribe each 30-second window on its own.
//
// Reported for each side: load_s (ours: the tool's "loaded in" line; faster-whisper: building its
// WhisperModel), s (transcription without loading: ours the result line's "seconds", theirs
// transcribe with its lazy segments consumed), rtf (s over the audio's seconds) and peak_mib (the
// whole process's peak resident set); ratio is our s over theirs (below 1 is faster), and
// words_apart the word error rate of our text against theirs. One run each.
#include <sched.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench/bench_support.h"
#include "tests/support/python.h"
#include "tests/support/temp_dir.h"

namespace {

using nlohmann::json;

const std::filesystem::path kWhisperDir = PROJECT_SOURCE_DIR "/.deps/whisper-base";
constexpr char kFaster[] = "bench/whisper_stt_faster.py";
constexpr char kTranscripts[] = "tests/models/whisper/transcripts.py";

struct Recordings {
  test_support::TempDir dir;
  json files = json::parse(
      test_support::RunPython(kFaster, {"recordings", dir.path().string(), "30", "120", "300"}));
};

const Recordings& Shared() {
  static const Recordings recordings;
  return recordings;
}

// Pins the calling thread, and so every program it starts, to the processor it runs on, until
// destroyed.
class PinnedToOneProcessor {
 public:
  PinnedToOneProcessor() {
    sched_getaffinity(0, sizeof before_, &before_);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof one, &one);
  }
  ~PinnedToOneProcessor() { sched_setaffinity(0, sizeof before_, &before_); }
  PinnedToOneProcessor(const PinnedToOneProcessor&) = delete;
  PinnedToOneProcessor& operator=(const PinnedToOneProcessor&) = delete;

 private:
  cpu_set_t before_;
};

int ProcessorsAllowed() {
  cpu_set_t allowed;
  sched_getaffinity(0, sizeof allowed, &allowed);
  return CPU_COUNT(&allowed);
}

// state.range(0): seconds of speech; state.range(1): threads, 1 or 0 for every processor.
void BM_WhisperSttAgainstFasterWhisper(benchmark::State& state) {
  const auto seconds = static_cast<double>(state.range(0));
  const std::string wav = Shared().files.at(std::to_string(state.range(0)));
  const test_support::TempDir dir;
  std::optional<PinnedToOneProcessor> pinned;
  if (state.range(1) == 1) pinned.emplace();
  const int threads = ProcessorsAllowed();

  json ours;
  json theirs;
  bench_support::CommandRun run;
  for (auto _ : state) {
    run = bench_support::RunCommand(
        WHISPER_STT,
        {"--model-path", (kWhisperDir / "model").string(), "--language", "en", wav},
        (dir.path() / "out").string(), (dir.path() / "err").string());
    ours = json::parse(test_support::ReadFile(dir.path() / "out"));
    theirs = json::parse(test_support::RunPython(
        kFaster, {"faster", (kWhisperDir / "ct2").string(), wav, "en", std::to_string(threads)}));
  }
  const std::string loaded = test_support::ReadFile(dir.path() / "err");
  const double ours_s = ours.at("seconds").get<double>();
  const double theirs_s = theirs.at("transcribe_s").get<double>();
  state.counters["threads"] = threads;
  state.counters["load_s"] = std::stod(loaded.substr(loaded.find("loaded in ") + 10));
  state.counters["s"] = ours_s;
  state.counters["rtf"] = ours_s / seconds;
  state.counters["peak_mib"] = run.peak_rss_mb;
  state.counters["fw_load_s"] = theirs.at("load_s").get<double>();
  state.counters["fw_s"] = theirs_s;
  state.counters["fw_rtf"] = theirs_s / seconds;
  state.counters["fw_peak_mib"] = theirs.at("peak_mib").get<double>();
  state.counters["ratio"] = ours_s / theirs_s;
  state.counters["words_apart"] = std::stod(test_support::RunPython(
      kTranscripts, {"wer", theirs.at("text").get<std::string>(), ours.at("text").get<std::string>()}));
}
BENCHMARK(BM_WhisperSttAgainstFasterWhisper)
    ->ArgNames({"speech_s", "threads"})
    ->Args({30, 1})
    ->Args({120, 1})
    ->Args({300, 1})
    ->Args({30, 0})
    ->Args({120, 0})
    ->Args({300, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
