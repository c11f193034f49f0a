// AVX2 and AVX-512 row kernels. Every function here carries its instruction set as a target
// attribute, so the file builds with the project's plain flags and nothing in it runs unless
// ProductKernelLevel() chose it from the processor's feature bits.
#include <immintrin.h>

#include <algorithm>

#include "core/kernels/weight_kernels.h"

// Each kernel carries one of these target attributes, so inside it the compiler may use those
// instruction sets while the rest of the file keeps the project's plain flags; a function that
// calls these intrinsics needs one of them too.
#define TAVU_AVX2 __attribute__((target("avx2,fma,f16c")))
#define TAVU_AVX512 __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx2,fma,f16c")))

namespace qwen3_asr::kernels {

namespace {

using E = ElementType;

// ---- AVX-512: 16 values a step ----

template <E T>
TAVU_AVX512 inline __m512 Widen16(const void* row, int i) {
  // Float32 rows load as they are. A bfloat16 is the top half of a float32, so each 16-bit value
  // is zero-extended and shifted left by 16. Float16 goes through the hardware half-to-float
  // conversion, which is exact for every half value.
  if constexpr (T == E::kFloat32) {
    return _mm512_loadu_ps(static_cast<const float*>(row) + i);
  } else {
    const __m256i h =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(static_cast<const std::uint16_t*>(row) + i));
    if constexpr (T == E::kBfloat16) {
      return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
    } else {
      return _mm512_cvtph_ps(h);
    }
  }
}

// Lanes off the mask load as zero without touching their memory, and zero bits widen to +0.0 in
// all three types, so a masked tail adds nothing to an FMA.
template <E T>
TAVU_AVX512 inline __m512 Widen16Masked(const void* row, int i, __mmask16 mask) {
  if constexpr (T == E::kFloat32) {
    return _mm512_maskz_loadu_ps(mask, static_cast<const float*>(row) + i);
  } else {
    const __m256i h = _mm256_maskz_loadu_epi16(mask, static_cast<const std::uint16_t*>(row) + i);
    if constexpr (T == E::kBfloat16) {
      return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
    } else {
      return _mm512_cvtph_ps(h);
    }
  }
}

// Each row's dot product with x runs over four 16-lane accumulators, so successive FMAs do not
// depend on one another. For example, n = 100 takes one 64-value step, then two 16-value steps (64
// to 96), then a masked tail of 4 values.
template <E T>
TAVU_AVX512 void DenseRowsAvx512(const float* x, const DenseWeight& w, int begin, int end,
                                 float* y) {
  const int n = w.columns;
  const auto* base = static_cast<const char*>(w.data);
  for (int r = begin; r < end; ++r) {
    // The offset is computed in 64 bits, since r * n * bytes can exceed the range of int for a
    // large weight.
    const void* row = base + static_cast<std::int64_t>(r) * n * ElementBytes(T);
    __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    int i = 0;
    for (; i + 64 <= n; i += 64) {
      a0 = _mm512_fmadd_ps(Widen16<T>(row, i), _mm512_loadu_ps(x + i), a0);
      a1 = _mm512_fmadd_ps(Widen16<T>(row, i + 16), _mm512_loadu_ps(x + i + 16), a1);
      a2 = _mm512_fmadd_ps(Widen16<T>(row, i + 32), _mm512_loadu_ps(x + i + 32), a2);
      a3 = _mm512_fmadd_ps(Widen16<T>(row, i + 48), _mm512_loadu_ps(x + i + 48), a3);
    }
    for (; i + 16 <= n; i += 16) {
      a0 = _mm512_fmadd_ps(Widen16<T>(row, i), _mm512_loadu_ps(x + i), a0);
    }
    if (i < n) {
      // Here n - i lies in [1, 15], so the mask has that many low bits; x is loaded under the same
      // mask, so nothing past column n is read.
      const __mmask16 mask = static_cast<__mmask16>((1u << (n - i)) - 1);
      a1 = _mm512_fmadd_ps(Widen16Masked<T>(row, i, mask), _mm512_maskz_loadu_ps(mask, x + i), a1);
    }
    // The four accumulators are added lane by lane before one horizontal sum; the masked tail went
    // into a1, so it is counted.
    y[r] = _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(a0, a1), _mm512_add_ps(a2, a3)));
  }
}

// The 4-bit rows: per row, the dot of each group's codes with x (16 lanes kept apart) times the
// group's scale, plus the biases' dot with the group sums of x. Scales are widened a row's worth
// at a time into a small buffer, so a group costs one broadcast from memory; the group size is a
// template argument, so a group's blocks of 32 values unroll.
constexpr int kScaleChunk = 256;  // groups whose scales are widened at once

// The codes of the row kPrefetchRows ahead are asked for while this one is summed: the hardware
// prefetcher alone left a decoding step's 4-bit products about a tenth slower.
constexpr int kPrefetchRows = 4;

// Issues one prefetch per 64 bytes, the x86 cache line: a row of 4096 4-bit codes is 2048 bytes,
// so it asks for 32 lines. Prefetches do not fault, and the code does not wait for them.
inline void PrefetchRow(const std::uint8_t* row, std::int64_t bytes) {
  for (std::int64_t at = 0; at < bytes; at += 64) {
    _mm_prefetch(reinterpret_cast<const char*>(row + at), _MM_HINT_T0);
  }
}

// One group's dot, 16 lanes apart. A code becomes its float by a table look-up (vpermps reads
// only the low four bits of each lane, so the low nibble needs no mask): shuffles and FMAs then
// share the two vector ports evenly, where integer-to-float conversion would crowd one.
template <int G>
TAVU_AVX512 inline __m512 GroupDot512(const std::uint8_t* bytes, const float* xr) {
  // Lane k holds the float k, so permutexvar with a code as its index returns the code as a float.
  // A block's 16 bytes hold 32 codes: low nibbles are the even values and meet arranged x[b*32,
  // +16), high nibbles the odd ones and x[b*32+16, +32). The result stays in 16 lanes; the caller
  // scales it and reduces only once per row.
  const __m512 codes = _mm512_setr_ps(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  __m512 even = _mm512_setzero_ps(), odd = even;
  for (int b = 0; b < G / 32; ++b) {
    const __m512i v =
        _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + b * 16)));
    even = _mm512_fmadd_ps(_mm512_permutexvar_ps(v, codes),
                           _mm512_loadu_ps(xr + b * 32), even);
    odd = _mm512_fmadd_ps(_mm512_permutexvar_ps(_mm512_srli_epi32(v, 4), codes),
                          _mm512_loadu_ps(xr + b * 32 + 16), odd);
  }
  return _mm512_add_ps(even, odd);
}

// Values [at, at + count) of a scales or biases array widened to float32 into out.
template <E S>
TAVU_AVX512 inline void WidenScales512(const void* data, std::int64_t at, int count, float* out) {
  // at counts values, not bytes, so it is scaled by the element size. The tail mask has count - i
  // low bits, so out receives exactly count floats and no value past the chunk is read.
  const void* first = static_cast<const char*>(data) + at * ElementBytes(S);
  int i = 0;
  for (; i + 16 <= count; i += 16) _mm512_storeu_ps(out + i, Widen16<S>(first, i));
  if (i < count) {
    const __mmask16 mask = static_cast<__mmask16>((1u << (count - i)) - 1);
    _mm512_mask_storeu_ps(out + i, mask, Widen16Masked<S>(first, i, mask));
  }
}

// Each row's result is the sum over groups of scale_g times (codes_g dot x_g), plus bias_g times
// sums_g. Since a value dequantizes to code * scale + bias, the bias costs one product per group
// instead of one per value. A row holds columns / G groups in columns / 2 bytes, and its scales
// and biases start at index r * groups. With 4096 columns and G = 64 that is 64 groups and one
// chunk.
template <E S, int G>
TAVU_AVX512 void AffineRowsAvx512Group(const float* xr, const float* sums, const AffineWeight& w,
                                       int begin, int end, float* y) {
  const int groups = w.columns / G;
  const std::int64_t row_bytes = w.columns / 2;
  // Holds the widened scales of one chunk, at most kScaleChunk of them; each chunk refills it
  // before its groups read it.
  alignas(64) float scales[kScaleChunk];
  for (int r = begin; r < end; ++r) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(w.codes) + r * row_bytes;
    const std::int64_t first = static_cast<std::int64_t>(r) * groups;
    // Only rows this call will reach itself are prefetched, so nothing past end is requested.
    if (r + kPrefetchRows < end) PrefetchRow(bytes + kPrefetchRows * row_bytes, row_bytes);
    __m512 acc0 = _mm512_setzero_ps(), acc1 = acc0;
    // Chunks bound the stack buffer: 1024 groups (32768 columns at G = 32) run as four chunks of
    // 256.
    for (int chunk = 0; chunk < groups; chunk += kScaleChunk) {
      const int count = std::min(kScaleChunk, groups - chunk);
      WidenScales512<S>(w.scales, first + chunk, count, scales);
      const std::uint8_t* codes = bytes + static_cast<std::int64_t>(chunk) * (G / 2);
      const float* xg = xr + static_cast<std::int64_t>(chunk) * G;
      int g = 0;
      // Consecutive groups alternate between acc0 and acc1, two independent chains, and an odd
      // last group goes to acc0.
      for (; g + 2 <= count; g += 2) {
        acc0 = _mm512_fmadd_ps(_mm512_set1_ps(scales[g]),
                               GroupDot512<G>(codes + g * (G / 2), xg + g * G), acc0);
        acc1 = _mm512_fmadd_ps(_mm512_set1_ps(scales[g + 1]),
                               GroupDot512<G>(codes + (g + 1) * (G / 2), xg + (g + 1) * G), acc1);
      }
      if (g < count) {
        acc0 = _mm512_fmadd_ps(_mm512_set1_ps(scales[g]),
                               GroupDot512<G>(codes + g * (G / 2), xg + g * G), acc0);
      }
    }
    // Without biases the row is just the scaled code dots. Group g of row r multiplies bias first
    // + g by sums[g], the sum of x over that group's columns, which is the same for every row. The
    // tail takes the last groups - g lanes under a mask.
    if (w.biases) {
      const void* row = static_cast<const char*>(w.biases) + first * ElementBytes(S);
      int g = 0;
      for (; g + 16 <= groups; g += 16) {
        acc1 = _mm512_fmadd_ps(Widen16<S>(row, g), _mm512_loadu_ps(sums + g), acc1);
      }
      if (g < groups) {
        const __mmask16 mask = static_cast<__mmask16>((1u << (groups - g)) - 1);
        acc1 = _mm512_fmadd_ps(Widen16Masked<S>(row, g, mask), _mm512_maskz_loadu_ps(mask, sums + g),
                               acc1);
      }
    }
    // Both accumulators hold partial sums, so they are added before the single horizontal
    // reduction.
    y[r] = _mm512_reduce_add_ps(_mm512_add_ps(acc0, acc1));
  }
}

template <E S>
TAVU_AVX512 void AffineRowsAvx512(const float* xr, const float* sums, const AffineWeight& w,
                                  int begin, int end, float* y) {
  // Maps the run-time group size onto a compiled one: 32 and 64 by name, and any other size to the
  // 128 instantiation, whose group loop runs four 32-value blocks.
  switch (w.group_size) {
    case 32:
      return AffineRowsAvx512Group<S, 32>(xr, sums, w, begin, end, y);
    case 64:
      return AffineRowsAvx512Group<S, 64>(xr, sums, w, begin, end, y);
    default:
      return AffineRowsAvx512Group<S, 128>(xr, sums, w, begin, end, y);
  }
}

// Rows begin to end lie back to back in both the weight and out, so they widen as one run of (end
// - begin) * columns values. For example, 3 rows of 10 columns give 30 values: 16 by vector and 14
// one at a time through ElementAt.
template <E T>
TAVU_AVX512 void WidenRowsAvx512(const DenseWeight& w, int begin, int end, float* out) {
  const std::int64_t count = static_cast<std::int64_t>(end - begin) * w.columns;
  const void* first = static_cast<const char*>(w.data) +
                      static_cast<std::int64_t>(begin) * w.columns * ElementBytes(T);
  std::int64_t i = 0;
  for (; i + 16 <= count; i += 16) {
    _mm512_storeu_ps(out + i, Widen16<T>(static_cast<const char*>(first) + i * ElementBytes(T), 0));
  }
  for (; i < count; ++i) out[i] = ElementAt(first, T, i);
}

// Rows of codes lie columns / 8 elements of w.codes apart, the same columns / 2 bytes the affine
// row kernels step over. Each group has one scale and one bias (0 without biases), read singly and
// broadcast, and every 16-byte block yields 32 values as code * scale + bias.
template <E S>
TAVU_AVX512 void DequantizeRowsAvx512(const AffineWeight& w, int begin, int end, float* out) {
  const int groups = w.columns / w.group_size;
  const int blocks = w.group_size / 32;
  const std::int64_t words = w.columns / 8;
  const __m512i nibble = _mm512_set1_epi32(0xf);
  // Even values come from the low nibbles, odd ones from the high: interleave them back.
  const __m512i first_half = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
  // In permutex2var, indices 0-15 pick from even and 16-31 from odd. So 0, 16, 1, 17, ... gives
  // even[0], odd[0], even[1], odd[1], which are values 0 to 15 in order, and the second table
  // gives values 16 to 31. For example, a byte of 58 holds value 0 in its low nibble (10) and
  // value 1 in its high one (3).
  const __m512i second_half =
      _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
  for (int r = begin; r < end; ++r) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(w.codes + r * words);
    float* row = out + static_cast<std::int64_t>(r - begin) * w.columns;
    for (int g = 0; g < groups; ++g) {
      const std::int64_t at = static_cast<std::int64_t>(r) * groups + g;
      const __m512 scale = _mm512_set1_ps(ElementAt(w.scales, S, at));
      const __m512 bias = _mm512_set1_ps(w.biases ? ElementAt(w.biases, S, at) : 0.0f);
      for (int b = 0; b < blocks; ++b) {
        const int block = g * blocks + b;
        const __m512i v = _mm512_cvtepu8_epi32(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + block * 16)));
        // Unlike the table look-up in GroupDot512, conversion to float reads the whole lane, so
        // the low nibble needs the mask of 15.
        const __m512 even = _mm512_cvtepi32_ps(_mm512_and_si512(v, nibble));
        const __m512 odd = _mm512_cvtepi32_ps(_mm512_srli_epi32(v, 4));
        float* values = row + block * 32;
        _mm512_storeu_ps(values, _mm512_fmadd_ps(_mm512_permutex2var_ps(even, first_half, odd),
                                                 scale, bias));
        _mm512_storeu_ps(values + 16, _mm512_fmadd_ps(
                                          _mm512_permutex2var_ps(even, second_half, odd), scale, bias));
      }
    }
  }
}

// ---- AVX2: 8 values a step ----

template <E T>
TAVU_AVX2 inline __m256 Widen8(const void* row, int i) {
  if constexpr (T == E::kFloat32) {
    return _mm256_loadu_ps(static_cast<const float*>(row) + i);
  } else {
    const __m128i h =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(static_cast<const std::uint16_t*>(row) + i));
    if constexpr (T == E::kBfloat16) {
      return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
    } else {
      return _mm256_cvtph_ps(h);
    }
  }
}

// Adds the upper four lanes to the lower four, then the upper pair to the lower pair, then lane 1
// to lane 0.
TAVU_AVX2 inline float Sum8(__m256 v) {
  const __m128 half = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 pair = _mm_add_ps(half, _mm_movehl_ps(half, half));
  return _mm_cvtss_f32(_mm_add_ss(pair, _mm_movehdup_ps(pair)));
}

// Uses the same four-accumulator scheme as the AVX-512 rows at half the width. The last n mod 8
// columns are multiplied one at a time with ElementAt and added after the horizontal sum: n = 45
// takes one 32-value step, one 8-value step and 5 scalar products.
template <E T>
TAVU_AVX2 void DenseRowsAvx2(const float* x, const DenseWeight& w, int begin, int end, float* y) {
  const int n = w.columns;
  const auto* base = static_cast<const char*>(w.data);
  for (int r = begin; r < end; ++r) {
    const void* row = base + static_cast<std::int64_t>(r) * n * ElementBytes(T);
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    int i = 0;
    for (; i + 32 <= n; i += 32) {
      a0 = _mm256_fmadd_ps(Widen8<T>(row, i), _mm256_loadu_ps(x + i), a0);
      a1 = _mm256_fmadd_ps(Widen8<T>(row, i + 8), _mm256_loadu_ps(x + i + 8), a1);
      a2 = _mm256_fmadd_ps(Widen8<T>(row, i + 16), _mm256_loadu_ps(x + i + 16), a2);
      a3 = _mm256_fmadd_ps(Widen8<T>(row, i + 24), _mm256_loadu_ps(x + i + 24), a3);
    }
    for (; i + 8 <= n; i += 8) a0 = _mm256_fmadd_ps(Widen8<T>(row, i), _mm256_loadu_ps(x + i), a0);
    float sum = Sum8(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
    const auto* stored = static_cast<const char*>(row);
    for (; i < n; ++i) sum += ElementAt(stored, T, i) * x[i];
    y[r] = sum;
  }
}

// Splits each 16-byte block into two runs of eight bytes, each zero-extended to eight 32-bit
// lanes. The low nibbles of bytes 0-7 are even values against xb[0, 8), and their high nibbles are
// odd values against xb[16, 24). Bytes 8-15 match xb[8, 16) and xb[24, 32) in the same way. The
// nibble mask is needed because conversion reads the whole lane.
template <int G>
TAVU_AVX2 inline __m256 GroupDot256(const std::uint8_t* bytes, const float* xr) {
  const __m256i nibble = _mm256_set1_epi32(0xf);
  __m256 even = _mm256_setzero_ps(), odd = even;
  for (int b = 0; b < G / 32; ++b) {
    const __m128i v16 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + b * 16));
    const __m256i first8 = _mm256_cvtepu8_epi32(v16);
    const __m256i second8 = _mm256_cvtepu8_epi32(_mm_srli_si128(v16, 8));
    const float* xb = xr + b * 32;
    even = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_and_si256(first8, nibble)),
                           _mm256_loadu_ps(xb), even);
    odd = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(first8, 4)),
                          _mm256_loadu_ps(xb + 16), odd);
    even = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_and_si256(second8, nibble)),
                           _mm256_loadu_ps(xb + 8), even);
    odd = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(second8, 4)),
                          _mm256_loadu_ps(xb + 24), odd);
  }
  return _mm256_add_ps(even, odd);
}

// The same widening as the AVX-512 version, eight at a time, with the values past the last
// multiple of eight read one by one.
template <E S>
TAVU_AVX2 inline void WidenScales256(const void* data, std::int64_t at, int count, float* out) {
  const void* first = static_cast<const char*>(data) + at * ElementBytes(S);
  int i = 0;
  for (; i + 8 <= count; i += 8) _mm256_storeu_ps(out + i, Widen8<S>(first, i));
  for (; i < count; ++i) out[i] = ElementAt(first, S, i);
}

// Uses the same chunks, group pairing and prefetch as the AVX-512 version, on eight lanes. Bias
// groups past the last multiple of eight are summed into offset one at a time and added after the
// horizontal sum.
template <E S, int G>
TAVU_AVX2 void AffineRowsAvx2Group(const float* xr, const float* sums, const AffineWeight& w,
                                   int begin, int end, float* y) {
  const int groups = w.columns / G;
  const std::int64_t row_bytes = w.columns / 2;
  alignas(32) float scales[kScaleChunk];
  for (int r = begin; r < end; ++r) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(w.codes) + r * row_bytes;
    const std::int64_t first = static_cast<std::int64_t>(r) * groups;
    if (r + kPrefetchRows < end) PrefetchRow(bytes + kPrefetchRows * row_bytes, row_bytes);
    __m256 acc0 = _mm256_setzero_ps(), acc1 = acc0;
    for (int chunk = 0; chunk < groups; chunk += kScaleChunk) {
      const int count = std::min(kScaleChunk, groups - chunk);
      WidenScales256<S>(w.scales, first + chunk, count, scales);
      const std::uint8_t* codes = bytes + static_cast<std::int64_t>(chunk) * (G / 2);
      const float* xg = xr + static_cast<std::int64_t>(chunk) * G;
      int g = 0;
      for (; g + 2 <= count; g += 2) {
        acc0 = _mm256_fmadd_ps(_mm256_set1_ps(scales[g]),
                               GroupDot256<G>(codes + g * (G / 2), xg + g * G), acc0);
        acc1 = _mm256_fmadd_ps(_mm256_set1_ps(scales[g + 1]),
                               GroupDot256<G>(codes + (g + 1) * (G / 2), xg + (g + 1) * G), acc1);
      }
      if (g < count) {
        acc0 = _mm256_fmadd_ps(_mm256_set1_ps(scales[g]),
                               GroupDot256<G>(codes + g * (G / 2), xg + g * G), acc0);
      }
    }
    float offset = 0.0f;
    if (w.biases) {
      const void* row = static_cast<const char*>(w.biases) + first * ElementBytes(S);
      int g = 0;
      for (; g + 8 <= groups; g += 8) {
        acc1 = _mm256_fmadd_ps(Widen8<S>(row, g), _mm256_loadu_ps(sums + g), acc1);
      }
      for (; g < groups; ++g) offset += ElementAt(row, S, g) * sums[g];
    }
    y[r] = Sum8(_mm256_add_ps(acc0, acc1)) + offset;
  }
}

template <E S>
TAVU_AVX2 void AffineRowsAvx2(const float* xr, const float* sums, const AffineWeight& w,
                              int begin, int end, float* y) {
  // As at AVX-512, sizes other than 32 and 64 run the 128 instantiation.
  switch (w.group_size) {
    case 32:
      return AffineRowsAvx2Group<S, 32>(xr, sums, w, begin, end, y);
    case 64:
      return AffineRowsAvx2Group<S, 64>(xr, sums, w, begin, end, y);
    default:
      return AffineRowsAvx2Group<S, 128>(xr, sums, w, begin, end, y);
  }
}

// Widens rows as one flat run, like the AVX-512 version; 30 values give 24 by vector and 6 through
// ElementAt.
template <E T>
TAVU_AVX2 void WidenRowsAvx2(const DenseWeight& w, int begin, int end, float* out) {
  const std::int64_t count = static_cast<std::int64_t>(end - begin) * w.columns;
  const void* first = static_cast<const char*>(w.data) +
                      static_cast<std::int64_t>(begin) * w.columns * ElementBytes(T);
  std::int64_t i = 0;
  for (; i + 8 <= count; i += 8) {
    _mm256_storeu_ps(out + i, Widen8<T>(static_cast<const char*>(first) + i * ElementBytes(T), 0));
  }
  for (; i < count; ++i) out[i] = ElementAt(first, T, i);
}

// Dequantizes each group in blocks * 2 pieces of eight bytes, sixteen values each, all scaled and
// offset by the group's broadcast scale and bias.
template <E S>
TAVU_AVX2 void DequantizeRowsAvx2(const AffineWeight& w, int begin, int end, float* out) {
  const int groups = w.columns / w.group_size;
  const int blocks = w.group_size / 32;
  const std::int64_t words = w.columns / 8;
  const __m256i nibble = _mm256_set1_epi32(0xf);
  for (int r = begin; r < end; ++r) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(w.codes + r * words);
    float* row = out + static_cast<std::int64_t>(r - begin) * w.columns;
    for (int g = 0; g < groups; ++g) {
      const std::int64_t at = static_cast<std::int64_t>(r) * groups + g;
      const __m256 scale = _mm256_set1_ps(ElementAt(w.scales, S, at));
      const __m256 bias = _mm256_set1_ps(w.biases ? ElementAt(w.biases, S, at) : 0.0f);
      for (int q = 0; q < blocks * 2; ++q) {
        // Eight bytes: sixteen values, even ones in the low nibbles.
        const int byte = (g * blocks * 2 + q) * 8;
        // byte counts from the row's start. With G = 64 (blocks = 2), group 1 with q = 0 starts at
        // byte 32, and its values at byte * 2 = column 64, where group 1 begins.
        const __m256i v = _mm256_cvtepu8_epi32(
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes + byte)));
        const __m256i even = _mm256_and_si256(v, nibble);
        const __m256i odd = _mm256_srli_epi32(v, 4);
        const __m256i low = _mm256_unpacklo_epi32(even, odd);   // values 0-3 | 8-11
        const __m256i high = _mm256_unpackhi_epi32(even, odd);  // values 4-7 | 12-15
        float* values = row + byte * 2;
        // permute2x128 with 0x20 joins the lower halves of low and high (values 0-7), and 0x31
        // joins their upper halves (values 8-15).
        _mm256_storeu_ps(values, _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_permute2x128_si256(low, high, 0x20)), scale, bias));
        _mm256_storeu_ps(values + 8, _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_permute2x128_si256(low, high, 0x31)), scale, bias));
      }
    }
  }
}

}  // namespace

// Each array lists the float32, bfloat16 and float16 instantiations in that order. The extern
// declarations in weight_kernels.h give these const tables external linkage.
const RowKernels kAvx512Kernels = {
    {DenseRowsAvx512<E::kFloat32>, DenseRowsAvx512<E::kBfloat16>, DenseRowsAvx512<E::kFloat16>},
    {AffineRowsAvx512<E::kFloat32>, AffineRowsAvx512<E::kBfloat16>,
     AffineRowsAvx512<E::kFloat16>},
    {WidenRowsAvx512<E::kFloat32>, WidenRowsAvx512<E::kBfloat16>, WidenRowsAvx512<E::kFloat16>},
    {DequantizeRowsAvx512<E::kFloat32>, DequantizeRowsAvx512<E::kBfloat16>,
     DequantizeRowsAvx512<E::kFloat16>}};

const RowKernels kAvx2Kernels = {
    {DenseRowsAvx2<E::kFloat32>, DenseRowsAvx2<E::kBfloat16>, DenseRowsAvx2<E::kFloat16>},
    {AffineRowsAvx2<E::kFloat32>, AffineRowsAvx2<E::kBfloat16>, AffineRowsAvx2<E::kFloat16>},
    {WidenRowsAvx2<E::kFloat32>, WidenRowsAvx2<E::kBfloat16>, WidenRowsAvx2<E::kFloat16>},
    {DequantizeRowsAvx2<E::kFloat32>, DequantizeRowsAvx2<E::kBfloat16>,
     DequantizeRowsAvx2<E::kFloat16>}};

}  // namespace qwen3_asr::kernels
