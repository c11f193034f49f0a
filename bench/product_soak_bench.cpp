// The products' soak: the stress of thread_pool_test (products of mixed shapes and weight types
// from threads on streams of their own, each result checked) with more callers than processors,
// for a minute. Reports products per second and the count of wrong results (must be 0); a hang
// aborts.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "bench/machine.h"
#include "tests/support/product_stress.h"

namespace {

void BM_ProductSoak(benchmark::State& state) {
  const int callers = static_cast<int>(state.range(0));
  test_support::ProductStressResult result;
  for (auto _ : state) result = test_support::RunProductStress(callers, std::chrono::seconds(60));
  if (result.hung) std::abort();
  if (result.wrong != 0) state.SkipWithError("wrong results");
  state.counters["products_per_s"] = static_cast<double>(result.products) / 60.0;
  state.counters["wrong"] = static_cast<double>(result.wrong);
}
BENCHMARK(BM_ProductSoak)->Arg(bench_machine::Processors() + 4)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
