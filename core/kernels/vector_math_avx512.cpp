// The VectorMath kernels in AVX-512, 16 values a step. The target applies to this file alone,
// and nothing here runs unless HostVectorMath() chose it from the processor's feature bits.
#include <cstdint>

#include "core/kernels/vector_math.h"

#pragma GCC target("avx512f,avx512bw,avx512dq,avx512vl,avx2,fma,f16c")
#include <immintrin.h>

#include "core/kernels/vector_math_impl.h"

namespace qwen3_asr {

namespace {

// Masks here are 16-bit lane masks, one bit per lane, which the masked loads, stores, compares and
// blends take directly.
struct Avx512 {
  using Reg = __m512;
  using Mask = __mmask16;
  static constexpr int kWidth = 16;
  static Reg Set(float v) { return _mm512_set1_ps(v); }
  static Reg Load(const float* p) { return _mm512_loadu_ps(p); }
  static void Store(float* p, Reg v) { _mm512_storeu_ps(p, v); }
  // Bit k is set for k < count, so count 5 gives 0b11111. The row loops pass only counts 1 to 15,
  // and 16 would still give all bits, since the shift is done in 32 bits.
  static Mask Lanes(int count) { return static_cast<Mask>((1u << count) - 1); }
  // Lanes off the mask take fill from the first argument, and their memory is not read.
  static Reg LoadPartial(const float* p, int count, float fill) {
    return _mm512_mask_loadu_ps(Set(fill), Lanes(count), p);
  }
  static void StorePartial(float* p, int count, Reg v) { _mm512_mask_storeu_ps(p, Lanes(count), v); }
  static Reg Add(Reg a, Reg b) { return _mm512_add_ps(a, b); }
  static Reg Sub(Reg a, Reg b) { return _mm512_sub_ps(a, b); }
  static Reg Mul(Reg a, Reg b) { return _mm512_mul_ps(a, b); }
  static Reg Div(Reg a, Reg b) { return _mm512_div_ps(a, b); }
  static Reg Fma(Reg a, Reg b, Reg c) { return _mm512_fmadd_ps(a, b, c); }
  // As with AVX2, a NaN on either side returns the second operand, which in MaxRow is the
  // accumulator.
  static Reg Max(Reg a, Reg b) { return _mm512_max_ps(a, b); }
  // Rounding toward negative infinity, with exceptions suppressed, gives floor.
  static Reg Floor(Reg a) { return _mm512_roundscale_ps(a, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC); }
  // The same exponent construction as the AVX2 version; Exp overwrites the lanes whose whole lies
  // outside [-127, 127].
  static Reg PowerOfTwo(Reg whole) {
    const __m512i e = _mm512_slli_epi32(_mm512_add_epi32(_mm512_cvtps_epi32(whole),
                                                         _mm512_set1_epi32(127)), 23);
    return _mm512_castsi512_ps(e);
  }
  // A compare yields one bit per lane; unordered self-compares flag NaN, and the ordered Greater
  // and Less are false for it.
  static Mask IsNan(Reg a) { return _mm512_cmp_ps_mask(a, a, _CMP_UNORD_Q); }
  static Mask Greater(Reg a, Reg b) { return _mm512_cmp_ps_mask(a, b, _CMP_GT_OQ); }
  static Mask Less(Reg a, Reg b) { return _mm512_cmp_ps_mask(a, b, _CMP_LT_OQ); }
  // mask_blend takes its third argument where a bit is set, so b comes before a.
  static Reg Select(Mask m, Reg a, Reg b) { return _mm512_mask_blend_ps(m, b, a); }
  static Reg Abs(Reg a) {
    return _mm512_castsi512_ps(
        _mm512_and_si512(_mm512_castps_si512(a), _mm512_set1_epi32(0x7fffffff)));
  }
  static Reg CopySign(Reg magnitude, Reg sign) {
    const __m512i s = _mm512_and_si512(_mm512_castps_si512(sign), _mm512_set1_epi32(INT32_MIN));
    return _mm512_castsi512_ps(_mm512_or_si512(_mm512_castps_si512(Abs(magnitude)), s));
  }
  // The reduce intrinsics fold all 16 lanes into one value.
  static float ReduceMax(Reg a) { return _mm512_reduce_max_ps(a); }
  static float ReduceAdd(Reg a) { return _mm512_reduce_add_ps(a); }
};

float Max(const float* row, int n) { return vector_math::MaxRow<Avx512>(row, n); }
float ExpShiftedSum(float* row, int n, float shift) {
  return vector_math::ExpShiftedSumRow<Avx512>(row, n, shift);
}
void Scale(float* row, int n, float factor) { vector_math::ScaleRow<Avx512>(row, n, factor); }
void Gelu(const float* in, float* out, long n) { vector_math::GeluRow<Avx512>(in, out, n); }
void Silu(const float* in, float* out, long n) { vector_math::SiluRow<Avx512>(in, out, n); }
void Gate(const float* a, const float* b, float* out, int n) {
  vector_math::GateRow<Avx512>(a, b, out, n);
}
void MultiplyAdd(const float* a, const float* b, float* acc, int n) {
  vector_math::MultiplyAddRow<Avx512>(a, b, acc, n);
}

}  // namespace

// As in the AVX2 file, the extern declaration gives the const table external linkage, so
// vector_math.cpp can reach it.
extern const VectorMath kAvx512VectorMath;
const VectorMath kAvx512VectorMath = {Max, ExpShiftedSum, Scale, Gelu, Silu, Gate, MultiplyAdd};

}  // namespace qwen3_asr
