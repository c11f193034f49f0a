// One product of a decoder's sizes (Qwen3-0.6B: 1024 -> 3072, 3072 -> 1024, and the 151,936-row
// tied output projection) by each route, in one run so the ratios hold on a busy machine:
//   weight     WeightProduct (core/row_product.h) with the weight in its stored type;
//   mlx        MLX's own operation: matmul of the weight widened to float32 at load, or
//              quantized_matmul of the 4-bit weight (what the model ran for one row before);
//   sgemv      one row of the widened weight by Debian's serial OpenBLAS matrix-vector product
//              (what the model ran for one row of a half-precision weight before).
// Arguments: output rows, input width, rows of x, weight type (0 float32, 1 bfloat16, 2 4-bit).
//
// Beside them, what bounds a decoding step's products:
//   RowKernel   one row kernel on one thread (no pool), per kernel level the processor runs and
//               weight type, on a 3072 x 1024 weight that stays in the core's caches: the bytes
//               and values per second one core can take in (rates over the thread's CPU time, so
//               they hold on a busy machine). A kernel is memory-bound on all cores when this
//               rate times the cores clearly exceeds the machine's bandwidth.
//   DecodeStep  the 197 one-row products of a Qwen3-0.6B decoding step (28 layers of q, k, v, o,
//               gate, up and down, then the tied 151,936-row output projection) through
//               MultiplyByWeight on the pool, bfloat16 or 4-bit (groups of 64, bfloat16 scales):
//               `vs_bandwidth` is the step's time over the time the bandwidth measured in the
//               same run needs to read its weight bytes (aim at most 2).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include <mlx/mlx.h>

#include "bench/machine.h"
#include "core/kernels/cpu_features.h"
#include "core/kernels/weight_kernels.h"
#include "core/kernels/weight_product.h"
#include "core/row_product.h"
#include "tests/support/model_dir.h"

namespace {

namespace mx = mlx::core;

struct Operands {
  mx::array x, stored, widened, codes, scales, biases;
};

Operands Make(const benchmark::State& state) {
  const int out = static_cast<int>(state.range(0)), in = static_cast<int>(state.range(1));
  const int rows = static_cast<int>(state.range(2));
  const auto base = test_support::RandomArray({out, in}, 1, 0.05f);
  const auto x = test_support::RandomArray({rows, in}, 2, 1.0f);
  const auto half = mx::astype(base, mx::bfloat16);
  const auto packed = mx::quantize(base, 64, 4);
  Operands o{x,
             state.range(3) == 0 ? base : half,
             mx::astype(half, mx::float32),
             packed[0],
             mx::astype(packed[1], mx::bfloat16),
             mx::astype(packed[2], mx::bfloat16)};
  mx::eval({o.x, o.stored, o.widened, o.codes, o.scales, o.biases});
  return o;
}

void BM_Weight(benchmark::State& state) {
  const Operands o = Make(state);
  for (auto _ : state) {
    auto y = state.range(3) == 2 ? qwen3_asr::QuantizedWeightProduct(o.x, o.codes, o.scales, o.biases, 64)
                                 : qwen3_asr::WeightProduct(o.x, o.stored);
    mx::eval(y);
  }
}

void BM_Mlx(benchmark::State& state) {
  const Operands o = Make(state);
  // MLX's quantized product with float32 scales, as the model kept them before.
  const auto scales = mx::astype(o.scales, mx::float32), biases = mx::astype(o.biases, mx::float32);
  mx::eval(scales, biases);
  for (auto _ : state) {
    auto y = state.range(3) == 2
                 ? mx::quantized_matmul(o.x, o.codes, scales, biases, /*transpose=*/true, 64, 4, "affine")
                 : mx::matmul(o.x, mx::transpose(o.widened));
    mx::eval(y);
  }
}

extern "C" void cblas_sgemv(int order, int trans, int rows, int columns, float alpha,
                            const float* matrix, int leading, const float* vector, int vector_step,
                            float beta, float* result, int result_step);

void BM_Sgemv(benchmark::State& state) {
  const Operands o = Make(state);
  const int out = static_cast<int>(state.range(0)), in = static_cast<int>(state.range(1));
  std::vector<float> y(out);
  for (auto _ : state) {
    cblas_sgemv(101, 111, out, in, 1.0f, o.widened.data<float>(), in, o.x.data<float>(), 1, 0.0f,
                y.data(), 1);
  }
}

void Shapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"out", "in", "rows", "type"});
  for (const int type : {0, 1, 2}) {
    for (const auto& [out, in] : std::vector<std::pair<int, int>>{{3072, 1024}, {1024, 3072}, {151936, 1024}}) {
      b->Args({out, in, 1, type});
    }
    b->Args({3072, 1024, 128, type});
  }
  b->Unit(benchmark::kMicrosecond)->UseRealTime();
}

BENCHMARK(BM_Weight)->Apply(Shapes);
BENCHMARK(BM_Mlx)->Apply(Shapes);
BENCHMARK(BM_Sgemv)->ArgNames({"out", "in", "rows", "type"})->Args({3072, 1024, 1, 1})->Args({1024, 3072, 1, 1})->Args({151936, 1024, 1, 1})->Unit(benchmark::kMicrosecond)->UseRealTime();

// Random stored weights in raw buffers: bfloat16 values, or 4-bit codes with bfloat16 scales
// and biases (groups of 64); bytes() is what one product reads.
struct RawWeight {
  int rows = 0, columns = 0;
  std::vector<std::uint16_t> values;  // bfloat16 (or float16) values, or scales then biases
  std::vector<std::uint32_t> codes;
  std::vector<float> floats;          // float32 values

  static constexpr int kGroup = 64;

  RawWeight(int out, int in, int type, std::mt19937& rng) : rows(out), columns(in) {
    const std::size_t count = static_cast<std::size_t>(out) * in;
    if (type == 0) {
      floats.resize(count);
      for (auto& v : floats) v = static_cast<float>(rng() % 1000) * 1e-4f - 0.05f;
    } else if (type == 3) {
      codes.resize(count / 8);
      for (auto& w : codes) w = static_cast<std::uint32_t>(rng());
      values.assign(2 * count / kGroup, 0x3c00);  // bfloat16 scales and biases of 2^-7
    } else {
      values.resize(count);
      // Small normal numbers in both half formats.
      for (auto& v : values) v = static_cast<std::uint16_t>(0x2000 | (rng() & 0x1fff));
    }
  }

  qwen3_asr::DenseWeight Dense(qwen3_asr::ElementType type) const {
    return {type == qwen3_asr::ElementType::kFloat32 ? static_cast<const void*>(floats.data())
                                                     : static_cast<const void*>(values.data()),
            type, rows, columns};
  }
  qwen3_asr::AffineWeight Affine() const {
    const std::size_t groups = static_cast<std::size_t>(rows) * columns / kGroup;
    return {codes.data(), values.data(), values.data() + groups, qwen3_asr::ElementType::kBfloat16,
            rows, columns, kGroup};
  }
  double bytes() const {
    return codes.empty() ? (floats.empty() ? 2.0 : 4.0) * rows * columns
                         : rows * static_cast<double>(columns) / 2 + 2.0 * values.size();
  }
};

// Arguments: kernel level (0 generic, 1 AVX2, 2 AVX-512), weight type (0 float32, 1 bfloat16,
// 2 float16, 3 4-bit).
void BM_RowKernel(benchmark::State& state) {
  using qwen3_asr::kernels::RowKernels;
  const int level = static_cast<int>(state.range(0)), type = static_cast<int>(state.range(1));
  if (level > static_cast<int>(qwen3_asr::ProductKernelLevel())) {
    state.SkipWithError("this processor lacks the instructions");
    return;
  }
  const RowKernels* tables[] = {&qwen3_asr::kernels::kGenericKernels,
                                &qwen3_asr::kernels::kAvx2Kernels,
                                &qwen3_asr::kernels::kAvx512Kernels};
  const RowKernels& table = *tables[level];
  std::mt19937 rng(1);
  const RawWeight weight(3072, 1024, type, rng);
  std::vector<float> x(1024, 0.5f), sums(1024 / RawWeight::kGroup, 32.0f), y(3072);
  for (auto _ : state) {
    if (type == 3) {
      table.affine[1](x.data(), sums.data(), weight.Affine(), 0, weight.rows, y.data());
    } else {
      const auto stored = static_cast<qwen3_asr::ElementType>(type);
      table.dense[type](x.data(), weight.Dense(stored), 0, weight.rows, y.data());
    }
    benchmark::DoNotOptimize(y.data());
  }
  state.counters["bytes_per_s"] =
      benchmark::Counter(weight.bytes() * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["values_per_s"] = benchmark::Counter(
      3072.0 * 1024 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RowKernel)
    ->ArgNames({"level", "type"})
    ->ArgsProduct({{0, 1, 2}, {0, 1, 2, 3}})
    ->Unit(benchmark::kMicrosecond);

// Argument: weight type (1 bfloat16, 3 4-bit).
void BM_DecodeStep(benchmark::State& state) {
  const int type = static_cast<int>(state.range(0));
  std::vector<std::pair<int, int>> shapes;
  for (int layer = 0; layer < 28; ++layer) {
    for (const auto& shape : std::vector<std::pair<int, int>>{
             {2048, 1024}, {1024, 1024}, {1024, 1024}, {1024, 2048}, {3072, 1024}, {3072, 1024},
             {1024, 3072}}) {
      shapes.push_back(shape);
    }
  }
  shapes.emplace_back(151936, 1024);
  std::mt19937 rng(1);
  std::vector<RawWeight> weights;
  double bytes = 0;
  for (const auto& [out, in] : shapes) {
    weights.emplace_back(out, in, type, rng);
    bytes += weights.back().bytes();
  }
  const double bandwidth = bench_machine::ReadBandwidth();
  std::vector<float> x(3072, 0.5f), y(151936);
  double seconds = 0;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    for (const auto& weight : weights) {
      if (type == 3) {
        qwen3_asr::MultiplyByWeight(x.data(), 1, weight.Affine(), y.data());
      } else {
        qwen3_asr::MultiplyByWeight(x.data(), 1, weight.Dense(qwen3_asr::ElementType::kBfloat16),
                                    y.data());
      }
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  }
  const double step = seconds / static_cast<double>(state.iterations());
  state.counters["step_ms"] = step * 1e3;
  state.counters["step_weight_mb"] = bytes / 1e6;
  state.counters["bandwidth_gb_s"] = bandwidth / 1e9;
  state.counters["vs_bandwidth"] = step / (bytes / bandwidth);
}
BENCHMARK(BM_DecodeStep)
    ->ArgName("type")
    ->Arg(1)
    ->Arg(3)
    ->MinTime(3.0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
