/*
 * Builds the plain VectorMath table, one float at a time, and hands callers the table for their
 * processor's level. Scalar supplies the operations that the shared row templates in
 * vector_math_impl.h expect, with a width of 1. Each row loop therefore runs its whole-register
 * loop once per value and never reaches its partial tail. The AVX2 and AVX-512 tables are defined
 * in their own files. The accessors here return those tables only when the host's feature bits
 * allow, and HostVectorMath() follows ProductKernelLevel().
 */
#include "core/kernels/vector_math.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/kernels/cpu_features.h"
#include "core/kernels/vector_math_impl.h"

namespace qwen3_asr {

// A const at namespace scope has internal linkage unless it is declared extern, so these
// declarations and the matching ones in the AVX files join this file to the tables defined there.
extern const VectorMath kAvx2VectorMath;
extern const VectorMath kAvx512VectorMath;

namespace {

// One value at a time, with the same operations as the vector kernels (a fused multiply-add
// rounds once here too), so every level gives the same values.
struct Scalar {
  using Reg = float;
  using Mask = bool;
  static constexpr int kWidth = 1;
  static Reg Set(float v) { return v; }
  static Reg Load(const float* p) { return *p; }
  static void Store(float* p, Reg v) { *p = v; }
  static Mask Lanes(int count) { return count > 0; }
  static Reg LoadPartial(const float* p, int count, float fill) { return count > 0 ? *p : fill; }
  static void StorePartial(float* p, int count, Reg v) {
    if (count > 0) *p = v;
  }
  static Reg Add(Reg a, Reg b) { return a + b; }
  static Reg Sub(Reg a, Reg b) { return a - b; }
  static Reg Mul(Reg a, Reg b) { return a * b; }
  static Reg Div(Reg a, Reg b) { return a / b; }
  static Reg Fma(Reg a, Reg b, Reg c) { return std::fma(a, b, c); }
  static Reg Max(Reg a, Reg b) { return a > b ? a : b; }
  static Reg Floor(Reg a) { return std::floor(a); }
  static Reg PowerOfTwo(Reg whole) {
    // Out-of-range and NaN exponents are replaced by the callers' selections afterwards.
    const float clamped = std::fmax(std::fmin(whole, 128.0f), -127.0f);
    // The bias of 127 is shifted into the exponent field to build 2^whole exactly: whole = 3 gives
    // 130 << 23, the bits of 8.0f. The clamp keeps the field in [0, 255], so -127 yields the bits
    // of +0 and 128 those of infinity, and fmin turns a NaN into 128 before the integer cast.
    const auto bits = static_cast<std::uint32_t>(static_cast<std::int32_t>(clamped) + 127) << 23;
    float value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
  }
  static Mask IsNan(Reg a) { return std::isnan(a); }
  static Mask Greater(Reg a, Reg b) { return a > b; }
  static Mask Less(Reg a, Reg b) { return a < b; }
  static Reg Select(Mask m, Reg a, Reg b) { return m ? a : b; }
  static Reg Abs(Reg a) { return std::fabs(a); }
  static Reg CopySign(Reg magnitude, Reg sign) { return std::copysign(magnitude, sign); }
  static float ReduceMax(Reg a) { return a; }
  static float ReduceAdd(Reg a) { return a; }
};

// Each wrapper instantiates one row template with Scalar; their addresses fill the table below.
float Max(const float* row, int n) { return vector_math::MaxRow<Scalar>(row, n); }
float ExpShiftedSum(float* row, int n, float shift) {
  return vector_math::ExpShiftedSumRow<Scalar>(row, n, shift);
}
void Scale(float* row, int n, float factor) { vector_math::ScaleRow<Scalar>(row, n, factor); }
void Gelu(const float* in, float* out, long n) { vector_math::GeluRow<Scalar>(in, out, n); }
void Silu(const float* in, float* out, long n) { vector_math::SiluRow<Scalar>(in, out, n); }
void Gate(const float* a, const float* b, float* out, int n) {
  vector_math::GateRow<Scalar>(a, b, out, n);
}
void MultiplyAdd(const float* a, const float* b, float* acc, int n) {
  vector_math::MultiplyAddRow<Scalar>(a, b, acc, n);
}

// The initializers follow VectorMath's field order; a swap of two with the same signature, such as
// gelu and silu, would still compile.
const VectorMath kGenericVectorMath = {Max, ExpShiftedSum, Scale, Gelu, Silu, Gate, MultiplyAdd};

}  // namespace

const VectorMath& GenericVectorMath() { return kGenericVectorMath; }

// These two check BestKernelLevel(HostCpuFeatures()) on every call, so they report what the
// processor can run.
const VectorMath* Avx2VectorMath() {
  return BestKernelLevel(HostCpuFeatures()) >= KernelLevel::kAvx2 ? &kAvx2VectorMath : nullptr;
}

const VectorMath* Avx512VectorMath() {
  return BestKernelLevel(HostCpuFeatures()) >= KernelLevel::kAvx512 ? &kAvx512VectorMath
                                                                      : nullptr;
}

// Each listed level returns its own table; kGeneric breaks out of the switch to the plain table,
// which also answers any other value.
const VectorMath& HostVectorMath() {
  switch (ProductKernelLevel()) {
    case KernelLevel::kAvx512:
      return kAvx512VectorMath;
    case KernelLevel::kAvx2:
      return kAvx2VectorMath;
    case KernelLevel::kGeneric:
      break;
  }
  return kGenericVectorMath;
}

}  // namespace qwen3_asr
