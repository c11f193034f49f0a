// The machine: memory bandwidth (a streaming read of 2 GiB by every processor) and peak float32
// product throughput (MLX's product of two 4096 x 4096 matrices, on every thread the product
// path uses). The model benchmarks measure the same in their own runs and report ratios to it.
#include <benchmark/benchmark.h>

#include "bench/machine.h"
#include "core/kernels/blas.h"
#include "core/kernels/thread_pool.h"

namespace {

void BM_ReadBandwidth(benchmark::State& state) {
  double bandwidth = 0;
  for (auto _ : state) bandwidth = bench_machine::ReadBandwidth();
  state.counters["GB_per_s"] = bandwidth / 1e9;
  state.counters["threads"] = bench_machine::Processors();
}
BENCHMARK(BM_ReadBandwidth)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProductThroughput(benchmark::State& state) {
  double flops = 0;
  for (auto _ : state) flops = bench_machine::ProductFlops(static_cast<int>(state.range(0)));
  state.counters["GFLOP_per_s"] = flops / 1e9;
  state.counters["threads"] = qwen3_asr::ParallelThreads();
  state.SetLabel(qwen3_asr::BlasCoreName());
}
BENCHMARK(BM_ProductThroughput)->Arg(1024)->Arg(4096)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
