/*
 * Computes matrix products on float32, bfloat16 and float16 data by widening operands to float32,
 * multiplying in float32, and narrowing the result once to the output type. MultiplyMatrices
 * widens a into a dense buffer, then sends a b stored as a transposed contiguous matrix to
 * MultiplyByWeight and any other b, widened in its storage order, to ParallelSgemm; a pass for
 * alpha and c follows, then NarrowValues. Widening and narrowing split their rows or blocks over
 * the thread pool through InRowBlocks once the work reaches 65536 values.
 */
#include "core/kernels/half_product.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/kernels/blas.h"
#include "core/kernels/cpu_features.h"
#include "core/kernels/thread_pool.h"
#include "core/kernels/weight_kernels.h"

namespace qwen3_asr {

namespace {

using kernels::ElementAt;

// Runs rows(begin, end) over [0, count) in blocks of about four per thread, on the caller alone
// when `values` (the work) is small.
template <typename Rows>
void InRowBlocks(std::int64_t count, std::int64_t values, const Rows& rows) {
  const int threads = ParallelThreads();
  // Below 65536 values, with a single thread, or with at most one row, the caller runs all rows
  // itself.
  if (values < (1 << 16) || threads == 1 || count <= 1) {
    rows(0, count);
    return;
  }
  ParallelRanges(count, FourRangesPerThread(count), rows);
}

std::uint16_t ToBfloat(float value) {
  // NaN is caught first: adding the rounding bias to a NaN with only low mantissa bits, such as
  // 0x7f800001, gives 0x7f808000 and so the infinity 0x7f80.
  if (std::isnan(value)) return 0x7fc0;
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  // Rounds to nearest, ties to even: with a low half of 0x8000, an even upper half gets 0x7fff and
  // stays, an odd one gets 0x8000 and carries up by one.
  bits += 0x7fff + ((bits >> 16) & 1);
  return static_cast<std::uint16_t>(bits >> 16);
}

std::uint16_t ToHalf(float value) {
  const _Float16 half = static_cast<_Float16>(value);
  std::uint16_t bits;
  std::memcpy(&bits, &half, sizeof(bits));
  return bits;
}

// IEEE half conversions eight at a time with the processor's F16C instructions (to nearest,
// ties to even, as the scalar conversions); the scalar ones finish the row.
__attribute__((target("avx,f16c"))) void HalvesToFloats(const std::uint16_t* in, float* out,
                                                        std::int64_t count) {
  std::int64_t i = 0;
  // Each step converts eight values, one 128-bit load of halves into one 256-bit store of floats.
  for (; i + 8 <= count; i += 8) {
    _mm256_storeu_ps(out + i,
                     _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i))));
  }
  for (; i < count; ++i) out[i] = kernels::HalfToFloat(in[i]);
}

__attribute__((target("avx,f16c"))) void FloatsToHalves(const float* in, std::uint16_t* out,
                                                        std::int64_t count) {
  std::int64_t i = 0;
  for (; i + 8 <= count; i += 8) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     _mm256_cvtps_ph(_mm256_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT));
  }
  for (; i < count; ++i) out[i] = ToHalf(in[i]);
}

// A contiguous run of values widened to float32.
void WidenRun(const void* data, ElementType type, std::int64_t count, float* out) {
  switch (type) {
    case ElementType::kFloat32:
      std::memcpy(out, data, sizeof(float) * count);
      return;
    case ElementType::kBfloat16:
      for (std::int64_t i = 0; i < count; ++i) {
        out[i] = kernels::BfloatToFloat(static_cast<const std::uint16_t*>(data)[i]);
      }
      return;
    case ElementType::kFloat16:
      if (HostCpuFeatures().f16c) {
        HalvesToFloats(static_cast<const std::uint16_t*>(data), out, count);
      } else {
        for (std::int64_t i = 0; i < count; ++i) {
          out[i] = kernels::HalfToFloat(static_cast<const std::uint16_t*>(data)[i]);
        }
      }
      return;
  }
}

// Up to this many rows times a weight read the weight once per row in its stored type: cheaper
// than widening it for OpenBLAS (a streaming step's few frames).
constexpr int kRowByRow = 4;

// A b [k, n] stored as the transpose of a contiguous [n, k] matrix.
bool IsTransposedContiguous(const MatrixView& b, int k, int n) {
  // Element (i, j) of b sits at i + j * k, so column j of b is row j of a contiguous [n, k]
  // matrix; a b with one row or one column ignores the stride that never moves.
  return (b.row_stride == 1 || k == 1) && (b.column_stride == k || n == 1);
}

}  // namespace

void WidenMatrix(const MatrixView& view, int rows, int columns, float* out) {
  InRowBlocks(
      rows, static_cast<std::int64_t>(rows) * columns, [&](std::int64_t first, std::int64_t last) {
        for (std::int64_t r = first; r < last; ++r) {
          float* row = out + r * columns;
          const std::int64_t base = r * view.row_stride;
          if (view.column_stride == 1) {
            // The run starts base elements in, scaled to bytes by the stored type's width.
            WidenRun(static_cast<const char*>(view.data) + base * kernels::ElementBytes(view.type),
                     view.type, columns, row);
            continue;
          }
          // Strided columns, including a zero stride that repeats one value, are read one element
          // at a time.
          for (int j = 0; j < columns; ++j) {
            row[j] = ElementAt(view.data, view.type, base + j * view.column_stride);
          }
        }
      });
}

void NarrowValues(const float* in, ElementType type, void* out, std::int64_t count) {
  constexpr std::int64_t kBlock = 1 << 14;
  // Values go in blocks of 16384: 40000 values make 3 blocks, the last from 32768 clamped to
  // 40000.
  InRowBlocks((count + kBlock - 1) / kBlock, count, [&](std::int64_t first, std::int64_t last) {
    const std::int64_t begin = first * kBlock;
    const std::int64_t end = std::min(count, last * kBlock);
    switch (type) {
      case ElementType::kFloat32:
        std::memcpy(static_cast<float*>(out) + begin, in + begin, sizeof(float) * (end - begin));
        break;
      case ElementType::kBfloat16:
        for (std::int64_t i = begin; i < end; ++i) {
          static_cast<std::uint16_t*>(out)[i] = ToBfloat(in[i]);
        }
        break;
      case ElementType::kFloat16:
        if (HostCpuFeatures().f16c) {
          FloatsToHalves(in + begin, static_cast<std::uint16_t*>(out) + begin, end - begin);
        } else {
          for (std::int64_t i = begin; i < end; ++i) {
            static_cast<std::uint16_t*>(out)[i] = ToHalf(in[i]);
          }
        }
        break;
    }
  });
}

void MultiplyMatrices(const MatrixProduct& p) {
  // An empty output is left unwritten; a k of zero still runs the alpha and c pass over an
  // all-zero product.
  if (p.m <= 0 || p.n <= 0) return;
  const std::int64_t outputs = static_cast<std::int64_t>(p.m) * p.n;
  std::vector<float> y(static_cast<std::size_t>(outputs), 0.0f);
  if (p.k > 0) {
    std::vector<float> a(static_cast<std::size_t>(p.m) * p.k);
    WidenMatrix(p.a, p.m, p.k, a.data());
    if (IsTransposedContiguous(p.b, p.k, p.n)) {
      const DenseWeight weight{p.b.data, p.b.type, p.n, p.k};
      // With m = 3 this makes three single-row calls rather than one three-row call.
      if (p.m <= kRowByRow) {
        for (int r = 0; r < p.m; ++r) {
          MultiplyByWeight(a.data() + static_cast<std::int64_t>(r) * p.k, 1, weight,
                           y.data() + static_cast<std::int64_t>(r) * p.n);
        }
      } else {
        MultiplyByWeight(a.data(), p.m, weight, y.data());
      }
    } else {
      // Widened in the order it is stored, so that the reads run along memory.
      const bool transposed = std::abs(p.b.row_stride) < std::abs(p.b.column_stride);
      std::vector<float> b(static_cast<std::size_t>(p.k) * p.n);
      if (transposed) {
        WidenMatrix({p.b.data, p.b.type, p.b.column_stride, p.b.row_stride}, p.n, p.k, b.data());
      } else {
        WidenMatrix(p.b, p.k, p.n, b.data());
      }
      SgemmArguments s;
      s.trans_b = transposed;
      s.m = p.m;
      s.n = p.n;
      s.k = p.k;
      s.a = a.data();
      s.lda = p.k;
      s.b = b.data();
      s.ldb = transposed ? p.k : p.n;
      s.c = y.data();
      s.ldc = p.n;
      CountProduct(static_cast<std::int64_t>(p.m) * p.n * p.k, 0);
      ParallelSgemm(s);
    }
  }
  // Skipped when alpha is 1 and there is no c, since y already holds the result; c is read through
  // its own strides, so zero strides broadcast it.
  if (p.alpha != 1.0f || p.has_c) {
    InRowBlocks(p.m, outputs, [&](std::int64_t first, std::int64_t last) {
      for (std::int64_t r = first; r < last; ++r) {
        float* row = y.data() + r * p.n;
        for (int j = 0; j < p.n; ++j) {
          float value = p.alpha * row[j];
          if (p.has_c) {
            value +=
                p.beta * ElementAt(p.c.data, p.c.type, r * p.c.row_stride + j * p.c.column_stride);
          }
          row[j] = value;
        }
      }
    });
  }
  // The only rounding to out_type happens here, after all float32 arithmetic.
  NarrowValues(y.data(), p.out_type, p.out, outputs);
}

}  // namespace qwen3_asr
