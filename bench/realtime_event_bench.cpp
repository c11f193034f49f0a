// ReadRealtimeEvent on the largest messages a realtime websocket takes (16 MiB by default;
// REALTIME_EVENT_BENCH_MIB=1 for a smaller one), one kind of message per benchmark:
//   empty_objects  {"type":"x","a":[{},{},...]}
//   numbers        {"type":"x","a":[0,0,...]}
//   audio          {"type":"input_audio_buffer.append","audio":"AAAA..."}, a valid append
// Each reports:
//   seconds         one read, message built beforehand
//   peak_growth_mb  the process's resident peak (VmHWM, reset just before) over its resident
//                   size before the read: what reading the message adds to holding it
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "bench/process_memory.h"
#include "service/realtime_event.h"
#include "tests/support/realtime_events.h"

namespace {

std::size_t MessageBytes() {
  const char* mib = std::getenv("REALTIME_EVENT_BENCH_MIB");
  return static_cast<std::size_t>(mib != nullptr ? std::stol(mib) : 16) << 20;
}

std::string Message(int kind, std::size_t bytes) {
  if (kind == 0) return test_support::ArrayEventWithin("{}", bytes);
  if (kind == 1) return test_support::ArrayEventWithin("0", bytes);
  const std::string head = R"({"type":"input_audio_buffer.append","audio":")";
  // Base64 of silence, in whole groups of four characters.
  const std::size_t groups = (bytes - head.size() - 2) / 4;
  return head + std::string(groups * 4, 'A') + "\"}";
}

void BM_ReadEvent(benchmark::State& state) {
  const std::string message = Message(static_cast<int>(state.range(0)), MessageBytes());
  double seconds = 0.0;
  double peak_growth = 0.0;
  for (auto _ : state) {
    const double before = bench_memory::StatusBytes("VmRSS");
    bench_memory::ResetResidentPeak();
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(asr_service::ReadRealtimeEvent(message));
    seconds = std::max(seconds, bench_support::Seconds(start));
    peak_growth = std::max(peak_growth, bench_memory::StatusBytes("VmHWM") - before);
  }
  state.counters["seconds"] = seconds;
  state.counters["peak_growth_mb"] = peak_growth / (1 << 20);
  state.counters["message_mb"] = static_cast<double>(message.size()) / (1 << 20);
}
BENCHMARK(BM_ReadEvent)
    ->ArgName("kind")
    ->DenseRange(0, 2)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
