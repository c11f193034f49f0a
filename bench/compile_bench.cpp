// The measurement behind turning graph compilation off (core/mlx_runtime.h): compiled
// (shapeless, fused into C++ that g++ builds at run time) against plain activation graphs on the
// CPU, and the cost of the first call in a fresh process: plain ops, a compile that has to run
// g++ (empty folder) and a compile that finds its library from an earlier run (filled folder).
// Compilation is switched on here, with TMPDIR pointed at a private folder (mkdtemp, mode 0700).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <mlx/mlx.h>

#include "tests/support/temp_dir.h"

namespace mx = mlx::core;

namespace {

using Graph = std::function<std::vector<mx::array>(const std::vector<mx::array>&)>;

std::vector<mx::array> GeluGraph(const std::vector<mx::array>& inputs) {
  const auto& x = inputs[0];
  auto t = mx::divide(x, mx::array(1.4142135f, x.dtype()));
  t = mx::erf(t);
  t = mx::add(mx::array(1.0f, x.dtype()), t);
  t = mx::multiply(x, t);
  return {mx::divide(t, mx::array(2.0f, x.dtype()))};
}

std::vector<mx::array> SiluGraph(const std::vector<mx::array>& inputs) {
  return {mx::multiply(inputs[0], mx::sigmoid(inputs[0]))};
}

const Graph& Compiled(const std::string& name) {
  static const Graph gelu = mx::compile(GeluGraph, /*shapeless=*/true);
  static const Graph silu = mx::compile(SiluGraph, /*shapeless=*/true);
  return name == "gelu" ? gelu : silu;
}

mx::Dtype DtypeOf(int index) { return index == 0 ? mx::float32 : mx::bfloat16; }

// args: rows, columns, dtype index (0 float32, 1 bfloat16), compiled (0 or 1).
void Run(benchmark::State& state, const std::string& name) {
  const auto x = mx::astype(
      mx::random::normal({static_cast<int>(state.range(0)), static_cast<int>(state.range(1))}),
      DtypeOf(static_cast<int>(state.range(2))));
  mx::eval(x);
  const Graph plain = name == "gelu" ? Graph(GeluGraph) : Graph(SiluGraph);
  const Graph& graph = state.range(3) != 0 ? Compiled(name) : plain;
  mx::eval(graph({x}));  // warm-up: the compiled library is built or loaded here
  for (auto _ : state) {
    auto y = graph({x});
    mx::eval(y);
  }
  state.SetLabel(std::string(state.range(3) != 0 ? "compiled " : "plain ") +
                 (state.range(2) == 0 ? "float32" : "bfloat16"));
}

void BM_Gelu(benchmark::State& state) { Run(state, "gelu"); }
void BM_Silu(benchmark::State& state) { Run(state, "silu"); }

// One graph holding 28 activations in a row, as a decoder step holds one per layer: the cost per
// activation inside a graph, without the fixed cost of an eval.
void BM_SiluChain(benchmark::State& state) {
  const auto x = mx::multiply(mx::random::normal({1, 1, 3072}), mx::array(0.1f));
  mx::eval(x);
  const Graph plain = SiluGraph;
  const Graph& graph = state.range(0) != 0 ? Compiled("silu") : plain;
  const auto chain = [&] {
    auto y = x;
    for (int layer = 0; layer < 28; ++layer) y = mx::add(graph({y})[0], x);
    return y;
  };
  mx::eval(chain());
  for (auto _ : state) mx::eval(chain());
  state.SetLabel(state.range(0) != 0 ? "compiled float32" : "plain float32");
}
BENCHMARK(BM_SiluChain)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The arrays are computed on MLX's stream thread, so wall time is the measure.
BENCHMARK(BM_Gelu)
    ->ArgsProduct({{1500}, {1024}, {0, 1}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Silu)
    ->ArgsProduct({{1}, {3072}, {0, 1}, {0, 1}})
    ->ArgsProduct({{400}, {3072}, {0, 1}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// Child mode: the first GELU of a fresh process on [1500, 1024] float32, in seconds, printed.
int FirstCallChild(const std::string& mode, const char* folder) {
  setenv("TMPDIR", folder, /*overwrite=*/1);
  mx::enable_compile();
  const auto x = mx::random::normal({1500, 1024});
  mx::eval(x);
  const auto start = std::chrono::steady_clock::now();
  const Graph graph = mode == "plain" ? Graph(GeluGraph) : mx::compile(GeluGraph, true);
  mx::eval(graph({x}));
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  std::printf("%.6f\n", seconds.count());
  return 0;
}

double SpawnFirstCall(const std::string& mode, const std::string& folder) {
  const std::string command =
      "/proc/" + std::to_string(getpid()) + "/exe --first-call " + mode + " '" + folder + "'";
  FILE* child = popen(command.c_str(), "r");
  double seconds = -1.0;
  if (child == nullptr || std::fscanf(child, "%lf", &seconds) != 1) seconds = -1.0;
  if (child != nullptr) pclose(child);
  return seconds;
}

// arg: 0 plain, 1 compiled with an empty folder (g++ runs), 2 compiled with a filled folder.
void BM_FirstCallGelu(benchmark::State& state) {
  const char* modes[] = {"plain", "compiled", "compiled"};
  const std::string mode = modes[state.range(0)];
  test_support::TempDir warm;
  if (state.range(0) == 2) SpawnFirstCall(mode, warm.path().string());
  for (auto _ : state) {
    test_support::TempDir cold;
    const double seconds =
        SpawnFirstCall(mode, (state.range(0) == 2 ? warm.path() : cold.path()).string());
    if (seconds < 0) state.SkipWithError("child failed");
    state.SetIterationTime(seconds);
  }
  const char* labels[] = {"plain", "compiled, g++ runs", "compiled, library reused"};
  state.SetLabel(labels[state.range(0)]);
}
BENCHMARK(BM_FirstCallGelu)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--first-call") return FirstCallChild(argv[2], argv[3]);
  const test_support::TempDir private_tmp;
  setenv("TMPDIR", private_tmp.path().c_str(), /*overwrite=*/1);
  mx::enable_compile();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
