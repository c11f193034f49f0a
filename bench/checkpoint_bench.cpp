// One linear layer at the width of a real model (1024 in, 3072 out), plain and 4-bit quantized,
// for a single decode row [1, 1024] and a whole encoder window [1500, 1024].

#include <map>
#include <optional>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "core/checkpoint.h"
#include "tests/support/model_dir.h"

namespace {

namespace mx = mlx::core;
using qwen3_asr::Checkpoint;

constexpr int kIn = 1024;
constexpr int kOut = 3072;

struct Variant {
  mx::Dtype dtype;
  bool quantized;
};

const std::map<std::string, Variant>& Variants() {
  static const std::map<std::string, Variant> variants{
      {"float32", {mx::float32, false}},
      {"bfloat16", {mx::bfloat16, false}},
      {"q4_g64_float32", {mx::float32, true}},
      {"q4_g64_bfloat16", {mx::bfloat16, true}},
  };
  return variants;
}

// One checkpoint per variant, built on first use and kept for the whole run.
const Checkpoint& LayerOf(const std::string& name) {
  static std::map<std::string, std::unique_ptr<Checkpoint>> checkpoints;
  auto& checkpoint = checkpoints[name];
  if (!checkpoint) {
    const Variant variant = Variants().at(name);
    test_support::Tensors tensors{
        {"proj.weight", test_support::RandomArray({kOut, kIn}, 1, 0.02f, variant.dtype)}};
    nlohmann::json config = nlohmann::json::object();
    if (variant.quantized) {
      config["quantization"] = test_support::QuantizeStems(tensors, {"proj"}, 64, 4);
    }
    checkpoint =
        std::make_unique<Checkpoint>(qwen3_asr::WeightMap(tensors.begin(), tensors.end()), config);
  }
  return *checkpoint;
}

void BM_Linear(benchmark::State& state, const std::string& variant) {
  const int rows = static_cast<int>(state.range(0));
  const auto& checkpoint = LayerOf(variant);
  const auto x = test_support::RandomArray({rows, kIn}, 2, 1.0f, Variants().at(variant).dtype);
  mx::eval(checkpoint.Linear(x, "proj"));  // warm-up
  for (auto _ : state) {
    auto y = checkpoint.Linear(x, "proj");
    mx::eval(y);
  }
  state.SetItemsProcessed(state.iterations() * rows);
}

// For comparison: the quantized weight dequantized whole on every call, then a plain product.
void BM_DequantizeThenMatmul(benchmark::State& state, const std::string& variant) {
  const int rows = static_cast<int>(state.range(0));
  const auto& checkpoint = LayerOf(variant);
  const auto x = test_support::RandomArray({rows, kIn}, 2, 1.0f, Variants().at(variant).dtype);
  const auto product = [&] {
    const auto weight = mx::dequantize(
        checkpoint.Weight("proj.weight"), checkpoint.Weight("proj.scales"),
        checkpoint.Weight("proj.biases"), 64, 4, "affine", std::nullopt, mx::float32);
    return mx::astype(mx::matmul(mx::astype(x, mx::float32), mx::transpose(weight)), x.dtype());
  };
  mx::eval(product());  // warm-up
  for (auto _ : state) {
    auto y = product();
    mx::eval(y);
  }
  state.SetItemsProcessed(state.iterations() * rows);
}

// A decode step and a 30-second encoder window, timed by the wall clock since MLX works on its own
// threads.
void Rows(benchmark::internal::Benchmark* benchmark) {
  benchmark->Arg(1)->Arg(1500)->UseRealTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK_CAPTURE(BM_Linear, float32, std::string("float32"))->Apply(Rows);
BENCHMARK_CAPTURE(BM_Linear, bfloat16, std::string("bfloat16"))->Apply(Rows);
BENCHMARK_CAPTURE(BM_Linear, q4_g64_float32, std::string("q4_g64_float32"))->Apply(Rows);
BENCHMARK_CAPTURE(BM_Linear, q4_g64_bfloat16, std::string("q4_g64_bfloat16"))->Apply(Rows);
BENCHMARK_CAPTURE(BM_DequantizeThenMatmul, q4_g64_float32, std::string("q4_g64_float32"))
    ->Apply(Rows);
BENCHMARK_CAPTURE(BM_DequantizeThenMatmul, q4_g64_bfloat16, std::string("q4_g64_bfloat16"))
    ->Apply(Rows);

}  // namespace

BENCHMARK_MAIN();
