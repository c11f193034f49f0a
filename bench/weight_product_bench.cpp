// One product of a decoder's sizes (Qwen3-0.6B: 1024 -> 3072, 3072 -> 1024, and the 151,936-row
// tied output projection) by each route, in one run so the ratios hold on a busy machine:
//   weight     WeightProduct (core/row_product.h) with the weight in its stored type;
//   mlx        MLX's own operation: matmul of the weight widened to float32 at load, or
//              quantized_matmul of the 4-bit weight (what the model ran for one row before);
//   sgemv      one row of the widened weight by Debian's serial OpenBLAS matrix-vector product
//              (what the model ran for one row of a half-precision weight before).
// Arguments: output rows, input width, rows of x, weight type (0 float32, 1 bfloat16, 2 4-bit).
#include <benchmark/benchmark.h>

#include <vector>

#include <mlx/mlx.h>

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

}  // namespace

BENCHMARK_MAIN();
