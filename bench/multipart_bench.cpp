// ParseMultipartForm on a large upload, with an ordinary boundary and with a long boundary of
// dashes over a body of dashes (the input that makes a plain substring search quadratic).
#include <benchmark/benchmark.h>

#include <string>

#include "core/multipart.h"

namespace {

void BM_ParseUpload(benchmark::State& state) {
  const std::string boundary = "------------------------a1b2c3d4e5f6";
  const std::string audio(static_cast<std::size_t>(state.range(0)), '\x7f');
  const std::string body = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\""
                           "\r\n\r\n" +
                           audio + "\r\n--" + boundary + "--\r\n";
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        qwen3_asr::ParseMultipartForm("multipart/form-data; boundary=" + boundary, body));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseUpload)->Arg(1 << 20)->Arg(16 << 20);

void BM_ParseLongDashBoundary(benchmark::State& state) {
  const std::string boundary(static_cast<std::size_t>(state.range(0)), '-');
  std::string body;
  while (body.size() < (16u << 20)) body += boundary.substr(1) + "x";
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        qwen3_asr::ParseMultipartForm("multipart/form-data; boundary=" + boundary, body));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseLongDashBoundary)->Arg(70)->Arg(8000);

}  // namespace

BENCHMARK_MAIN();
