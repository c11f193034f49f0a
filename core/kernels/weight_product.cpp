/*
 * Computes y [m, rows] = x [m, columns] times a dense or 4-bit affine weight transposed. A single
 * row of x goes through per-row kernels taken from a table chosen by processor level and indexed
 * by stored type, with rows split over threads by SplitRows. With more rows, float32 weights go
 * straight to ParallelSgemm. Other weights are widened or dequantized a block of rows at a time
 * into a thread-local float32 buffer, and each block is multiplied with SerialSgemm. The generic
 * kernels fill the fallback table and read any stored type through ElementAt.
 */
#include "core/kernels/weight_product.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/kernels/blas.h"
#include "core/kernels/cpu_features.h"
#include "core/kernels/thread_pool.h"
#include "core/kernels/weight_kernels.h"

namespace qwen3_asr {

namespace {

using kernels::ElementAt;
using kernels::ElementBytes;

// ---- The generic kernels, for processors without AVX2 ----

void DenseRowsGeneric(const float* x, const DenseWeight& w, int begin, int end, float* y) {
  for (int r = begin; r < end; ++r) {
    const std::int64_t row = static_cast<std::int64_t>(r) * w.columns;
    float sum = 0.0f;
    // Row r of the weight starts at r * columns, in 64-bit arithmetic so large weights do not
    // overflow int.
    for (int i = 0; i < w.columns; ++i) sum += ElementAt(w.data, w.type, row + i) * x[i];
    y[r] = sum;
  }
}

// Since value = scale * code + bias, a group's share of the row is scale * sum(code * x) + bias *
// sum(x), so the inner loop touches only codes and the bias needs the precomputed group sum of x.
void AffineRowsGeneric(const float* xr, const float* sums, const AffineWeight& w, int begin,
                       int end, float* y) {
  const int groups = w.columns / w.group_size;
  // Each 32-value block is 16 bytes. For example, a group_size of 64 gives two blocks per group.
  const int blocks = w.group_size / 32;
  for (int r = begin; r < end; ++r) {
    // Each row holds columns / 8 32-bit words, which is columns / 2 bytes.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(w.codes + r * (w.columns / 8));
    const std::int64_t first = static_cast<std::int64_t>(r) * groups;
    float total = 0.0f;
    for (int g = 0; g < groups; ++g) {
      float dot = 0.0f;
      for (int block = g * blocks; block < (g + 1) * blocks; ++block) {
        for (int t = 0; t < 16; ++t) {
          const std::uint8_t byte = bytes[block * 16 + t];
          // Byte t of a block holds codes 2t (low nibble) and 2t + 1 (high nibble). xr has x[2t]
          // at t and x[2t + 1] at 16 + t, so both nibbles meet their own input.
          dot += static_cast<float>(byte & 0xf) * xr[block * 32 + t] +
                 static_cast<float>(byte >> 4) * xr[block * 32 + 16 + t];
        }
      }
      total += ElementAt(w.scales, w.scale_type, first + g) * dot;
      // A null biases pointer means zero biases, so the group sums are then unused.
      if (w.biases) total += ElementAt(w.biases, w.scale_type, first + g) * sums[g];
    }
    y[r] = total;
  }
}

void WidenRowsGeneric(const DenseWeight& w, int begin, int end, float* out) {
  const std::int64_t first = static_cast<std::int64_t>(begin) * w.columns;
  const std::int64_t count = static_cast<std::int64_t>(end - begin) * w.columns;
  // out holds rows [begin, end) only, starting at its own index 0.
  for (std::int64_t i = 0; i < count; ++i) out[i] = ElementAt(w.data, w.type, first + i);
}

void DequantizeRowsGeneric(const AffineWeight& w, int begin, int end, float* out) {
  const int groups = w.columns / w.group_size;
  for (int r = begin; r < end; ++r) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(w.codes + r * (w.columns / 8));
    float* row = out + static_cast<std::int64_t>(r - begin) * w.columns;
    for (int g = 0; g < groups; ++g) {
      const std::int64_t at = static_cast<std::int64_t>(r) * groups + g;
      const float scale = ElementAt(w.scales, w.scale_type, at);
      const float bias = w.biases ? ElementAt(w.biases, w.scale_type, at) : 0.0f;
      for (int i = g * w.group_size; i < (g + 1) * w.group_size; i += 2) {
        const std::uint8_t byte = bytes[i / 2];
        // Byte i / 2 holds column i in its low nibble and column i + 1 in its high nibble, so
        // group_size must be even.
        row[i] = std::fma(scale, static_cast<float>(byte & 0xf), bias);
        row[i + 1] = std::fma(scale, static_cast<float>(byte >> 4), bias);
      }
    }
  }
}

}  // namespace

namespace kernels {
// Each of the three entries per kernel kind is indexed by ElementType (float32, bfloat16,
// float16). The generic kernels serve all three because ElementAt reads each type.
const RowKernels kGenericKernels = {
    {DenseRowsGeneric, DenseRowsGeneric, DenseRowsGeneric},
    {AffineRowsGeneric, AffineRowsGeneric, AffineRowsGeneric},
    {WidenRowsGeneric, WidenRowsGeneric, WidenRowsGeneric},
    {DequantizeRowsGeneric, DequantizeRowsGeneric, DequantizeRowsGeneric}};
}  // namespace kernels

namespace {

const kernels::RowKernels& Kernels() {
  switch (ProductKernelLevel()) {
    case KernelLevel::kAvx512:
      return kernels::kAvx512Kernels;
    case KernelLevel::kAvx2:
      return kernels::kAvx2Kernels;
    case KernelLevel::kGeneric:
      break;
  }
  return kernels::kGenericKernels;
}

// Runs rows(begin, end) over [0, count) in blocks: about four per thread, at least `minimum`
// rows each, on the caller alone when the whole is small.
template <typename Rows>
void SplitRows(int count, int minimum, std::int64_t work, const Rows& rows) {
  // For example, a 128 x 128 weight is 16384 values and runs on the caller alone.
  constexpr std::int64_t kSerialWork = 1 << 15;  // weight values a caller reads alone
  const int threads = ParallelThreads();
  if (work < kSerialWork || threads == 1 || count <= minimum) {
    rows(0, count);
    return;
  }
  // Blocks are never smaller than minimum rows, even when four per thread would be.
  ParallelRanges(count, std::max<std::int64_t>(minimum, FourRangesPerThread(count)),
                 [&](std::int64_t begin, std::int64_t end) {
                   rows(static_cast<int>(begin), static_cast<int>(end));
                 });
}

// Rows of output per widened block of the weight: enough blocks for two per thread, at most
// 256 rows so a block stays in a core's cache, at least 64 so OpenBLAS's kernels run full.
int WidenedRows(int rows) {
  const int share = rows / (2 * ParallelThreads());
  // Rounds up to a multiple of 16. For example, 1500 rows on 8 threads gives share 93, rounded to
  // 96, which lies within [64, 256].
  return std::clamp((share + 15) / 16 * 16, 64, 256);
}

// Every row of y [m, weight rows] through blocks of the weight widened to float32 by `widen`
// (weight rows [begin, end) into a [end - begin, columns] buffer).
template <typename Widen>
void WidenedProduct(const float* x, int m, int rows, int columns, float* y, const Widen& widen) {
  const int step = WidenedRows(rows);
  const int blocks = (rows + step - 1) / step;
  ParallelFor(blocks, [&](std::int64_t block) {
    // One buffer per thread, reused across calls and resized to each block, so steady use does not
    // allocate.
    thread_local std::vector<float> widened;
    const int begin = static_cast<int>(block) * step;
    const int size = std::min(step, rows - begin);
    widened.resize(static_cast<std::size_t>(size) * columns);
    widen(begin, begin + size, widened.data());
    SgemmArguments p;
    // The weight block is [size, columns] row-major, so it is transposed to give x times its
    // transpose.
    p.trans_b = true;
    p.m = m;
    p.n = size;
    p.k = columns;
    p.a = x;
    p.lda = columns;
    p.b = widened.data();
    p.ldb = columns;
    // With ldc = rows, the block writes output columns [begin, begin + size) of every row of y, so
    // blocks never overlap.
    p.c = y + begin;
    p.ldc = rows;
    SerialSgemm(p);
  });
}

}  // namespace

bool IsAffineGroupSize(int group_size) {
  return group_size == 32 || group_size == 64 || group_size == 128;
}

void MultiplyByWeight(const float* x, int m, const DenseWeight& w, float* y) {
  // Empty inputs leave y untouched.
  if (m <= 0 || w.rows <= 0) return;
  const std::int64_t values = static_cast<std::int64_t>(w.rows) * w.columns;
  // The byte count of the weight is recorded only for single-row products.
  CountProduct(values * m, m == 1 ? values * ElementBytes(w.type) : 0);
  if (m == 1) {
    const auto kernel = Kernels().dense[static_cast<int>(w.type)];
    SplitRows(w.rows, /*minimum=*/16, values,
              [&](int begin, int end) { kernel(x, w, begin, end, y); });
    return;
  }
  // float32 weights need no widening, so the whole product goes to ParallelSgemm at once.
  if (w.type == ElementType::kFloat32) {
    SgemmArguments p;
    p.trans_b = true;
    p.m = m;
    p.n = w.rows;
    p.k = w.columns;
    p.a = x;
    p.lda = w.columns;
    p.b = static_cast<const float*>(w.data);
    p.ldb = w.columns;
    p.c = y;
    p.ldc = w.rows;
    ParallelSgemm(p);
    return;
  }
  const auto widen = Kernels().widen[static_cast<int>(w.type)];
  WidenedProduct(x, m, w.rows, w.columns, y,
                 [&](int begin, int end, float* out) { widen(w, begin, end, out); });
}

void MultiplyByWeight(const float* x, int m, const AffineWeight& w, float* y) {
  if (m <= 0 || w.rows <= 0) return;
  const int groups = w.columns / w.group_size;
  const std::int64_t values = static_cast<std::int64_t>(w.rows) * w.columns;
  // Codes, scales and biases.
  const std::int64_t bytes = values / 2 + 2 * (values / w.group_size) * ElementBytes(w.scale_type);
  CountProduct(values * m, m == 1 ? bytes : 0);
  if (m == 1) {
    // x in the order of the packed nibbles, and its sum over each group for the biases.
    std::vector<float> arranged(static_cast<std::size_t>(w.columns));
    std::vector<float> sums(static_cast<std::size_t>(groups), 0.0f);
    // Within each 32-value block, even positions go to the first 16 slots and odd positions to the
    // last 16, matching the nibble order AffineRowsGeneric reads.
    for (int block = 0; block < w.columns / 32; ++block) {
      for (int t = 0; t < 16; ++t) {
        arranged[block * 32 + t] = x[block * 32 + 2 * t];
        arranged[block * 32 + 16 + t] = x[block * 32 + 2 * t + 1];
      }
    }
    for (int i = 0; i < w.columns; ++i) sums[i / w.group_size] += x[i];
    // The codes are always 4-bit, so the kernel is chosen by the type of the scales.
    const auto kernel = Kernels().affine[static_cast<int>(w.scale_type)];
    // Work is measured in 32-bit code words, eight values each.
    SplitRows(w.rows, /*minimum=*/16, static_cast<std::int64_t>(w.rows) * w.columns / 8,
              [&](int begin, int end) { kernel(arranged.data(), sums.data(), w, begin, end, y); });
    return;
  }
  const auto dequantize = Kernels().dequantize[static_cast<int>(w.scale_type)];
  WidenedProduct(x, m, w.rows, w.columns, y,
                 [&](int begin, int end, float* out) { dequantize(w, begin, end, out); });
}

}  // namespace qwen3_asr
