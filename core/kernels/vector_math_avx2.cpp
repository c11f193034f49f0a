// The VectorMath kernels in AVX2 with FMA, 8 values a step. The target applies to this file
// alone, and nothing here runs unless HostVectorMath() chose it from the processor's feature bits.
#include <cstdint>

#include "core/kernels/vector_math.h"

#pragma GCC target("avx2,fma,f16c")
#include <immintrin.h>

#include "core/kernels/vector_math_impl.h"

namespace qwen3_asr {

namespace {

// The operations vector_math_impl.h expects, on eight floats; a mask is a full register whose
// lanes are all ones or all zeros, and blendv and the masked loads and stores read each lane's top
// bit.
struct Avx2 {
  using Reg = __m256;
  using Mask = __m256;
  static constexpr int kWidth = 8;
  static Reg Set(float v) { return _mm256_set1_ps(v); }
  static Reg Load(const float* p) { return _mm256_loadu_ps(p); }
  static void Store(float* p, Reg v) { _mm256_storeu_ps(p, v); }
  // Lane k is set when count > k, so count 3 sets lanes 0 to 2; 8 or more sets all of them, and 0
  // or less sets none.
  static __m256i LaneBits(int count) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(count), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  }
  static Mask Lanes(int count) { return _mm256_castsi256_ps(LaneBits(count)); }
  // The masked load leaves unselected lanes zero without reading their memory; Select then puts
  // fill there, because MaxRow needs -infinity rather than 0 past the row's end.
  static Reg LoadPartial(const float* p, int count, float fill) {
    return Select(Lanes(count), _mm256_maskload_ps(p, LaneBits(count)), Set(fill));
  }
  // Only the first count floats are written; the memory after them is left as it was.
  static void StorePartial(float* p, int count, Reg v) { _mm256_maskstore_ps(p, LaneBits(count), v); }
  static Reg Add(Reg a, Reg b) { return _mm256_add_ps(a, b); }
  static Reg Sub(Reg a, Reg b) { return _mm256_sub_ps(a, b); }
  static Reg Mul(Reg a, Reg b) { return _mm256_mul_ps(a, b); }
  static Reg Div(Reg a, Reg b) { return _mm256_div_ps(a, b); }
  static Reg Fma(Reg a, Reg b, Reg c) { return _mm256_fmadd_ps(a, b, c); }
  // When either input is NaN the instruction returns its second operand, which is why MaxRow
  // passes the accumulator second.
  static Reg Max(Reg a, Reg b) { return _mm256_max_ps(a, b); }
  static Reg Floor(Reg a) { return _mm256_floor_ps(a); }
  // whole is already an integer from Floor, so the conversion is exact, and the bias of 127 goes
  // into the exponent field as in Scalar, without its clamp. Inputs in [-88, 88] give whole in
  // [-127, 127], and Exp overwrites every lane outside that range.
  static Reg PowerOfTwo(Reg whole) {
    const __m256i e = _mm256_slli_epi32(
        _mm256_add_epi32(_mm256_cvtps_epi32(whole), _mm256_set1_epi32(127)), 23);
    return _mm256_castsi256_ps(e);
  }
  // An unordered compare of a value with itself holds only for NaN; Greater and Less are ordered,
  // so they are false when either side is NaN.
  static Mask IsNan(Reg a) { return _mm256_cmp_ps(a, a, _CMP_UNORD_Q); }
  static Mask Greater(Reg a, Reg b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
  static Mask Less(Reg a, Reg b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
  // blendv takes its second source where the mask's top bit is set, so the arguments are swapped
  // to give a where m holds.
  static Reg Select(Mask m, Reg a, Reg b) { return _mm256_blendv_ps(b, a, m); }
  static Reg Abs(Reg a) {
    return _mm256_castsi256_ps(
        _mm256_and_si256(_mm256_castps_si256(a), _mm256_set1_epi32(0x7fffffff)));
  }
  // Abs(magnitude) clears the sign bit, the INT32_MIN mask keeps only sign's, and OR joins the
  // two.
  static Reg CopySign(Reg magnitude, Reg sign) {
    const __m256i s = _mm256_and_si256(_mm256_castps_si256(sign), _mm256_set1_epi32(INT32_MIN));
    return _mm256_castsi256_ps(_mm256_or_si256(_mm256_castps_si256(Abs(magnitude)), s));
  }
  // Folds 8 lanes into 4, then 2, then 1; ReduceAdd below sums in the same tree.
  static float ReduceMax(Reg a) {
    __m128 m = _mm_max_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ss(m, _mm_movehdup_ps(m));
    return _mm_cvtss_f32(m);
  }
  static float ReduceAdd(Reg a) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
  }
};

float Max(const float* row, int n) { return vector_math::MaxRow<Avx2>(row, n); }
float ExpShiftedSum(float* row, int n, float shift) {
  return vector_math::ExpShiftedSumRow<Avx2>(row, n, shift);
}
void Scale(float* row, int n, float factor) { vector_math::ScaleRow<Avx2>(row, n, factor); }
void Gelu(const float* in, float* out, long n) { vector_math::GeluRow<Avx2>(in, out, n); }
void Silu(const float* in, float* out, long n) { vector_math::SiluRow<Avx2>(in, out, n); }
void Gate(const float* a, const float* b, float* out, int n) {
  vector_math::GateRow<Avx2>(a, b, out, n);
}
void MultiplyAdd(const float* a, const float* b, float* acc, int n) {
  vector_math::MultiplyAddRow<Avx2>(a, b, acc, n);
}

}  // namespace

// This extern declaration gives the const table external linkage, so the declaration in
// vector_math.cpp finds it.
extern const VectorMath kAvx2VectorMath;
const VectorMath kAvx2VectorMath = {Max, ExpShiftedSum, Scale, Gelu, Silu, Gate, MultiplyAdd};

}  // namespace qwen3_asr
