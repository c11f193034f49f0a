#pragma once

// The arithmetic of the VectorMath kernels, written once over a vector type V that provides
// the operations below (see vector_math.cpp for one float, vector_math_x86.cpp for AVX2 and
// AVX-512). Internal to array_kernels.

namespace qwen3_asr::vector_math {

// exp(x) as MLX computes it: 2^(x log2 e) split into an integer part (placed in the exponent
// bits) and a fraction in [-1/2, 1/2] (Cephes's polynomial); 0 below -88, infinity above 88,
// NaN stays NaN.
template <typename V>
inline typename V::Reg Exp(typename V::Reg in) {
  using R = typename V::Reg;
  R x = V::Mul(in, V::Set(1.442695f));
  const R whole = V::Floor(V::Add(x, V::Set(0.5f)));
  const R fraction = V::Sub(x, whole);
  x = V::Set(1.535336188319500e-4f);
  x = V::Fma(x, fraction, V::Set(1.339887440266574e-3f));
  x = V::Fma(x, fraction, V::Set(9.618437357674640e-3f));
  x = V::Fma(x, fraction, V::Set(5.550332471162809e-2f));
  x = V::Fma(x, fraction, V::Set(2.402264791363012e-1f));
  x = V::Fma(x, fraction, V::Set(6.931472028550421e-1f));
  x = V::Fma(x, fraction, V::Set(1.0f));
  R result = V::Mul(V::PowerOfTwo(whole), x);
  result = V::Select(V::IsNan(in), in, result);
  result = V::Select(V::Greater(in, V::Set(88.0f)), V::Set(__builtin_inff()), result);
  return V::Select(V::Less(in, V::Set(-88.0f)), V::Set(0.0f), result);
}

// erf(x) within a few units in the last place of float: an odd polynomial below 0.9, and
// 1 - exp(-x^2) Q(1 / (1 + x/2)) above (least-squares fits of erf(x)/x in x^2 and of
// erfc(x) exp(x^2), relative error near 1e-9 before rounding).
template <typename V>
inline typename V::Reg Erf(typename V::Reg in) {
  using R = typename V::Reg;
  const R a = V::Abs(in);
  const R s = V::Mul(a, a);
  R p = V::Set(8.617009182e-05f);
  p = V::Fma(p, s, V::Set(-8.199439771e-04f));
  p = V::Fma(p, s, V::Set(5.205892767e-03f));
  p = V::Fma(p, s, V::Set(-2.686130437e-02f));
  p = V::Fma(p, s, V::Set(1.128372901e-01f));
  p = V::Fma(p, s, V::Set(-3.761263587e-01f));
  p = V::Fma(p, s, V::Set(1.128379167e+00f));
  const R small = V::Mul(a, p);
  const R t = V::Div(V::Set(1.0f), V::Fma(a, V::Set(0.5f), V::Set(1.0f)));
  R q = V::Set(1.199615373e-01f);
  q = V::Fma(q, t, V::Set(-4.734167634e-01f));
  q = V::Fma(q, t, V::Set(5.666644218e-01f));
  q = V::Fma(q, t, V::Set(-1.064650830e-01f));
  q = V::Fma(q, t, V::Set(3.492226254e-01f));
  q = V::Fma(q, t, V::Set(2.592694525e-01f));
  q = V::Fma(q, t, V::Set(2.849800360e-01f));
  q = V::Fma(q, t, V::Set(-1.587911267e-04f));
  const R large = V::Sub(V::Set(1.0f), V::Mul(Exp<V>(V::Sub(V::Set(0.0f), s)), q));
  R result = V::Select(V::Less(a, V::Set(0.9f)), small, large);
  // Beyond 4 erf rounds to 1; NaN stays NaN (the comparisons above are false for it).
  result = V::Select(V::Greater(a, V::Set(4.0f)), V::Set(1.0f), result);
  result = V::Select(V::IsNan(in), in, result);
  return V::CopySign(result, in);
}

template <typename V>
inline typename V::Reg Gelu(typename V::Reg x) {
  const auto e = Erf<V>(V::Div(x, V::Set(1.4142135f)));
  return V::Div(V::Mul(x, V::Add(V::Set(1.0f), e)), V::Set(2.0f));
}

// MLX's sigmoid: y = 1 / (1 + exp(|x|)), then y below zero, 1 - y above.
template <typename V>
inline typename V::Reg Sigmoid(typename V::Reg x) {
  const auto y = V::Div(V::Set(1.0f), V::Add(V::Set(1.0f), Exp<V>(V::Abs(x))));
  return V::Select(V::Less(x, V::Set(0.0f)), y, V::Sub(V::Set(1.0f), y));
}

template <typename V>
inline typename V::Reg Silu(typename V::Reg x) {
  return V::Mul(x, Sigmoid<V>(x));
}

}  // namespace qwen3_asr::vector_math

namespace qwen3_asr::vector_math {

// The row loops over whole registers, then one partial register for the rest.

template <typename V>
inline float MaxRow(const float* row, int n) {
  using R = typename V::Reg;
  R acc = V::Set(-__builtin_inff());
  int i = 0;
  // max(x, acc) keeps acc when x is NaN.
  for (; i + V::kWidth <= n; i += V::kWidth) acc = V::Max(V::Load(row + i), acc);
  if (i < n) acc = V::Max(V::LoadPartial(row + i, n - i, -__builtin_inff()), acc);
  return V::ReduceMax(acc);
}

template <typename V>
inline float ExpShiftedSumRow(float* row, int n, float shift) {
  using R = typename V::Reg;
  const R by = V::Set(shift);
  R sum = V::Set(0.0f);
  int i = 0;
  for (; i + V::kWidth <= n; i += V::kWidth) {
    const R e = Exp<V>(V::Sub(V::Load(row + i), by));
    V::Store(row + i, e);
    sum = V::Add(sum, e);
  }
  if (i < n) {
    const int rest = n - i;
    const R e = Exp<V>(V::Sub(V::LoadPartial(row + i, rest, 0.0f), by));
    V::StorePartial(row + i, rest, e);
    sum = V::Add(sum, V::Select(V::Lanes(rest), e, V::Set(0.0f)));
  }
  return V::ReduceAdd(sum);
}

template <typename V>
inline void ScaleRow(float* row, int n, float factor) {
  const auto by = V::Set(factor);
  int i = 0;
  for (; i + V::kWidth <= n; i += V::kWidth) V::Store(row + i, V::Mul(V::Load(row + i), by));
  if (i < n) V::StorePartial(row + i, n - i, V::Mul(V::LoadPartial(row + i, n - i, 0.0f), by));
}

template <typename V, typename V::Reg (*F)(typename V::Reg)>
inline void MapRow(const float* in, float* out, long n) {
  long i = 0;
  for (; i + V::kWidth <= n; i += V::kWidth) V::Store(out + i, F(V::Load(in + i)));
  if (i < n) {
    const int rest = static_cast<int>(n - i);
    V::StorePartial(out + i, rest, F(V::LoadPartial(in + i, rest, 0.0f)));
  }
}

template <typename V>
inline void GeluRow(const float* in, float* out, long n) {
  MapRow<V, Gelu<V>>(in, out, n);
}

template <typename V>
inline void SiluRow(const float* in, float* out, long n) {
  MapRow<V, Silu<V>>(in, out, n);
}

template <typename V>
inline void GateRow(const float* a, const float* b, float* out, int n) {
  int i = 0;
  for (; i + V::kWidth <= n; i += V::kWidth) {
    V::Store(out + i, V::Mul(V::Load(a + i), Sigmoid<V>(V::Load(b + i))));
  }
  if (i < n) {
    const int rest = n - i;
    V::StorePartial(out + i, rest, V::Mul(V::LoadPartial(a + i, rest, 0.0f),
                                          Sigmoid<V>(V::LoadPartial(b + i, rest, 0.0f))));
  }
}

template <typename V>
inline void MultiplyAddRow(const float* a, const float* b, float* acc, int n) {
  int i = 0;
  for (; i + V::kWidth <= n; i += V::kWidth) {
    V::Store(acc + i, V::Fma(V::Load(a + i), V::Load(b + i), V::Load(acc + i)));
  }
  if (i < n) {
    const int rest = n - i;
    V::StorePartial(acc + i, rest,
                    V::Fma(V::LoadPartial(a + i, rest, 0.0f), V::LoadPartial(b + i, rest, 0.0f),
                           V::LoadPartial(acc + i, rest, 0.0f)));
  }
}

}  // namespace qwen3_asr::vector_math
