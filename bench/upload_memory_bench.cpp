// The server frame under uploads and idle connections, as a client sees it: qwen3_asr_httpd with
// the silero_vad kind on a tiny random Silero VAD model (the kind whose HTTP route runs the model
// itself on the request thread), on a loopback port.
//
// BM_UploadPeak/body_mb:N sends one PCM16 WAV upload of about N MB to "/v1/vad/speech_timestamps"
// and reads the server's resident peak (VmHWM, reset just before) against its resident size
// before the upload.
//   peak_growth_mb    resident peak minus resident size before
//   growth_per_body   peak_growth_mb over the body's size: PCM16 samples alone take 2 (float32)
//   seconds           the whole exchange
//
// BM_HealthWithIdleConnections/idle:N opens N connections that send only a request line and
// then wait, and sixteen open "/v1/vad/stream" websockets, and times "/health" on a new
// connection (the worst of five, each on a fresh set of idle connections; after the first that
// does not answer, no more).
//   health_ms         the slowest "/health" answer; 30000 when one does not come within 30 s
//
// --server PATH runs another build of qwen3_asr_httpd (an older one, to compare).
#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "bench/process_memory.h"
#include "tests/support/http_client.h"
#include "tests/support/server_process.h"
#include "tests/support/silero_vad_dir.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_writer.h"
#include "tests/support/websocket_client.h"

namespace {

using namespace std::chrono_literals;
using bench_support::Seconds;

std::string server_program = QWEN3_ASR_HTTPD;

// One server on the tiny model for the whole run.
test_support::ServerProcess& Server() {
  static test_support::TempDir dir;
  static std::unique_ptr<test_support::ServerProcess> server = [] {
    test_support::WriteSileroVadDir(dir.path(), /*seed=*/3);
    return std::make_unique<test_support::ServerProcess>(
        server_program,
        std::vector<std::string>{"--model-kind", "silero_vad", "--model-path", dir.path()});
  }();
  return *server;
}

std::string ServerStatus() { return std::to_string(Server().process().pid()); }

void BM_UploadPeak(benchmark::State& state) {
  const double body_mb = static_cast<double>(state.range(0));
  std::vector<float> samples(static_cast<std::size_t>(body_mb * 1e6 / 2));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = 0.25f * static_cast<float>((i * 2654435761u) % 2001) / 1000.0f - 0.25f;
  }
  const std::string request = test_support::MultipartRequest(
      "/v1/vad/speech_timestamps", {{"file", test_support::WavBytes(samples), "a.wav"}});
  samples = {};
  const int port = Server().port();
  const std::string pid = ServerStatus();
  double growth = 0.0;
  double seconds = 0.0;
  for (auto _ : state) {
    std::ofstream("/proc/" + pid + "/clear_refs") << "5";
    const double before = bench_memory::StatusBytes("VmRSS", pid);
    const auto start = std::chrono::steady_clock::now();
    const auto answer = test_support::HttpExchange(port, request, 600s);
    seconds = Seconds(start);
    if (answer.status != 200) state.SkipWithError("the upload was not answered 200");
    growth = bench_memory::StatusBytes("VmHWM", pid) - before;
  }
  state.counters["peak_growth_mb"] = growth / 1e6;
  state.counters["growth_per_body"] = growth / static_cast<double>(request.size());
  state.counters["seconds"] = seconds;
}
BENCHMARK(BM_UploadPeak)
    ->ArgName("body_mb")
    ->Arg(16)
    ->Arg(64)
    ->Arg(128)
    ->Arg(256)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

void BM_HealthWithIdleConnections(benchmark::State& state) {
  const int port = Server().port();
  std::vector<std::unique_ptr<test_support::WebsocketClient>> streams;
  for (int i = 0; i < 16; ++i) {
    streams.push_back(std::make_unique<test_support::WebsocketClient>(port));
    if (streams.back()->Upgrade("/v1/vad/stream") != 101) {
      state.SkipWithError("a stream was refused");
      return;
    }
  }
  double worst_ms = 0.0;
  for (auto _ : state) {
    for (int round = 0; round < 5; ++round) {
      std::vector<std::unique_ptr<test_support::TcpConnection>> idle;
      for (int i = 0; i < state.range(0); ++i) {
        idle.push_back(std::make_unique<test_support::TcpConnection>(port));
        idle.back()->Send("GET /health HTTP/1.1\r\n");
      }
      const auto start = std::chrono::steady_clock::now();
      const auto answer =
          test_support::HttpExchange(port, test_support::HttpRequest("GET", "/health"), 30s);
      const double ms = answer.status == 200 ? Seconds(start) * 1000.0 : 30000.0;
      worst_ms = std::max(worst_ms, ms);
      if (answer.status != 200) break;
    }
  }
  state.counters["health_ms"] = worst_ms;
}
BENCHMARK(BM_HealthWithIdleConnections)
    ->ArgName("idle")
    ->Arg(40)
    ->Arg(70)
    ->Arg(200)
    ->Arg(600)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--server") == 0) {
      server_program = argv[i + 1];
      for (int j = i; j + 2 <= argc; ++j) argv[j] = argv[j + 2];
      argc -= 2;
      break;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
