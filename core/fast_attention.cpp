// The attention operations of core/fast_ops.h: MLX's scaled dot-product attention and its
// relative-position form, as one CPU primitive over the attention kernel.
#include <mlx/primitives.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "core/cpu_primitive.h"
#include "core/fast_ops.h"
#include "core/kernels/attention.h"
#include "core/layers.h"

namespace qwen3_asr {

namespace mx = mlx::core;

namespace {

// The problem of the Attention primitive's inputs (below) and output.
AttentionProblem ProblemOf(const std::vector<mx::array>& held, mx::array& result, float scale,
                           AttentionMask kind, bool relative) {
  // Callers fix the input order: q, k and v first; a mask at index 3 when the kind needs one; for
  // the relative form, the position queries and positions as the last two.
  const mx::array& q = held[0];
  const mx::array& k = held[1];
  const mx::array& v = held[2];
  AttentionProblem p;
  p.batch = q.shape(0);
  p.heads = q.shape(1);
  // kv_heads may be smaller than heads; IsFastAttention only lets through a count that divides
  // heads.
  p.kv_heads = k.shape(1);
  p.queries = q.shape(2);
  p.keys = k.shape(2);
  p.head_dim = q.shape(3);
  p.value_dim = v.shape(3);
  p.scale = scale;
  // The pointers are taken inside the dispatched task, once the inputs have been evaluated, and
  // read as float32. That holds because both entry points widen half inputs first.
  p.q = q.data<float>();
  p.k = k.data<float>();
  p.v = v.data<float>();
  for (int axis = 0; axis < 4; ++axis) {
    p.q_strides[axis] = q.strides()[axis];
    p.k_strides[axis] = k.strides()[axis];
    p.v_strides[axis] = v.strides()[axis];
  }
  p.mask_kind = kind;
  // Causal and none masks carry no array, so only these two kinds read held[3].
  if (kind == AttentionMask::kBoolean || kind == AttentionMask::kAdditive) {
    const mx::array& mask = held[3];
    p.mask = mask.data<void>();
    for (int axis = 0; axis < 4; ++axis) p.mask_strides[axis] = mask.strides()[axis];
  }
  if (relative) {
    const mx::array& position_q = held[held.size() - 2];
    const mx::array& positions = held[held.size() - 1];
    p.position_q = position_q.data<float>();
    p.positions = positions.data<float>();
    // P, the number of position rows, which the entry point has checked is at least L_q + L_k - 1.
    p.position_rows = positions.shape(2);
    for (int axis = 0; axis < 4; ++axis) {
      p.position_q_strides[axis] = position_q.strides()[axis];
      p.positions_strides[axis] = positions.strides()[axis];
    }
  }
  p.out = result.data<float>();
  return p;
}

// Inputs: queries, keys, values; for a boolean or additive mask, the mask broadcast to
// [B, H, L_q, L_k]; for the relative-position term, the position queries and the positions
// broadcast to [B, H, P, D]. Every input is read through its strides, so the head-split views
// that the models pass (transposes of [B, L, H, D]) are not copied first.
class Attention : public CpuPrimitive {
 public:
  Attention(mx::Stream stream, float scale, AttentionMask mask, bool relative)
      : CpuPrimitive(stream), scale_(scale), mask_(mask), relative_(relative) {}

  // Only the settings are captured; the task rebuilds the problem from the held inputs each time
  // it runs.
  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    DispatchCpuTask(stream(), inputs, out,
                    [scale = scale_, kind = mask_, relative = relative_](
                        const std::vector<mx::array>& held, mx::array& result) {
                      Attend(ProblemOf(held, result, scale, kind, relative));
                    });
  }

  const char* name() const override {
    return relative_ ? "RelativeScaledDotProductAttention" : "ScaledDotProductAttention";
  }
  bool is_equivalent(const mx::Primitive& other) const override {
    const auto& o = static_cast<const Attention&>(other);
    // Equal when scale, mask kind and the relative flag match; pointers and shapes come from the
    // inputs, not from the primitive.
    return scale_ == o.scale_ && mask_ == o.mask_ && relative_ == o.relative_;
  }

 private:
  float scale_;
  AttentionMask mask_;
  bool relative_;
};

// Casts to float32, used to widen half-precision arrays before they reach the kernel.
mx::array Widened(const mx::array& a) { return mx::astype(a, mx::float32); }

mx::array AttentionArray(std::vector<mx::array> inputs, float scale, AttentionMask kind,
                         bool relative) {
  const mx::array& q = inputs[0];
  // The output is [B, H, L_q, D_v], always float32: batch, heads and query count come from q, the
  // value width from v.
  mx::Shape shape = {q.shape(0), q.shape(1), q.shape(2), inputs[2].shape(3)};
  return mx::array(
      std::move(shape), mx::float32,
      std::make_shared<Attention>(mx::default_stream(mx::default_device()), scale, kind, relative),
      std::move(inputs));
}

}  // namespace

bool IsFastAttention(const mx::array& queries, const mx::array& keys, const mx::array& values,
                     const std::string& mask_mode, const std::optional<mx::array>& mask) {
  const mx::Dtype type = queries.dtype();
  if (type != mx::float32 && !IsHalf(type)) return false;
  for (const mx::array* a : {&queries, &keys, &values}) {
    if (a->dtype() != type || a->ndim() != 4) return false;
  }
  const int heads = queries.shape(1);
  const int kv_heads = keys.shape(1);
  // Shapes must agree as [B, H, L_q, D], [B, H_kv, L_k, D] and [B, H_kv, L_k, D_v]. For example, 8
  // query heads over 2 key heads pass, 8 over 3 fail, and 0 key heads fail before the modulo.
  if (keys.shape(0) != queries.shape(0) || values.shape(0) != queries.shape(0) ||
      values.shape(1) != kv_heads || values.shape(2) != keys.shape(2) ||
      keys.shape(3) != queries.shape(3) || kv_heads == 0 || heads % kv_heads != 0) {
    return false;
  }
  // MLX applies a given mask in the "" mode too.
  if (!mask) return mask_mode == "" || mask_mode == "causal";
  // With a mask, mode "causal" or any mode other than "" and "array" falls back, so the causal
  // kind below never also carries a mask.
  if (mask_mode != "" && mask_mode != "array") return false;
  const mx::Shape scores = {queries.shape(0), heads, queries.shape(2), keys.shape(2)};
  // The mask must be bool or of the queries' type and must broadcast to the score shape; for
  // example, [1, 1, L_q, L_k] passes.
  return (mask->dtype() == mx::bool_ || mask->dtype() == type) && Broadcasts(mask->shape(), scores);
}

mx::array ScaledDotProductAttention(const mx::array& queries, const mx::array& keys,
                                    const mx::array& values, float scale,
                                    const std::string& mask_mode,
                                    const std::optional<mx::array>& mask) {
  if (!IsFastAttention(queries, keys, values, mask_mode, mask)) {
    return mx::fast::scaled_dot_product_attention(queries, keys, values, scale, mask_mode, mask);
  }
  // Half inputs recurse with float32 copies, which take the float32 branch below on the second
  // call.
  if (queries.dtype() != mx::float32) {
    // Widened, attended in float32 and rounded once.
    std::optional<mx::array> wide_mask;
    // A bool mask stays bool; only an additive mask is widened, since its type must match the
    // widened queries.
    if (mask) wide_mask = mask->dtype() == mx::bool_ ? *mask : Widened(*mask);
    return mx::astype(ScaledDotProductAttention(Widened(queries), Widened(keys), Widened(values),
                                                scale, mask_mode, wide_mask),
                      queries.dtype());
  }
  AttentionMask kind = AttentionMask::kNone;
  std::vector<mx::array> inputs = {queries, keys, values};
  if (mask_mode == "causal") {
    kind = AttentionMask::kCausal;
  } else if (mask) {
    kind = mask->dtype() == mx::bool_ ? AttentionMask::kBoolean : AttentionMask::kAdditive;
    // Broadcast to the full score shape so the kernel can index the mask on all four axes through
    // its strides.
    inputs.push_back(mx::broadcast_to(
        *mask, {queries.shape(0), queries.shape(1), queries.shape(2), keys.shape(2)}));
  }
  return AttentionArray(std::move(inputs), scale, kind, /*relative=*/false);
}

mx::array RelativeScaledDotProductAttention(const mx::array& queries,
                                            const mx::array& position_queries,
                                            const mx::array& keys, const mx::array& values,
                                            const mx::array& positions, float scale) {
  // These checks run before any fallback, so malformed shapes throw even where MLX's composition
  // would be used.
  if (queries.ndim() != 4 || keys.ndim() != 4 || positions.ndim() != 4) {
    throw std::invalid_argument("relative attention needs queries, keys and positions of 4 axes");
  }
  if (position_queries.shape() != queries.shape()) {
    throw std::invalid_argument("position queries must have the queries' shape");
  }
  const int batch = queries.shape(0);
  const int heads = queries.shape(1);
  // The rows needed to cover every query-key distance. For example, L_q 4 and L_k 6 give 9 rows.
  const int rows = queries.shape(2) + keys.shape(2) - 1;
  if ((positions.shape(0) != 1 && positions.shape(0) != batch) ||
      (positions.shape(1) != 1 && positions.shape(1) != heads) ||
      positions.shape(3) != queries.shape(3) || positions.shape(2) < rows) {
    throw std::invalid_argument(
        "positions must be [1 or batch, 1 or heads, at least " + std::to_string(rows) + ", " +
        std::to_string(queries.shape(3)) + "], got [" + std::to_string(positions.shape(0)) + ", " +
        std::to_string(positions.shape(1)) + ", " + std::to_string(positions.shape(2)) + ", " +
        std::to_string(positions.shape(3)) + "]");
  }
  const mx::Dtype type = queries.dtype();
  // Mismatched types, or shapes the kernel rejects, take the composed path below.
  if (!IsFastAttention(queries, keys, values, "", {}) || position_queries.dtype() != type ||
      positions.dtype() != type) {
    // MLX's composition: the shifted position scores [B, H, L_q, P] whole, as an additive mask.
    mx::array terms = RelativeShift(mx::matmul(position_queries, mx::swapaxes(positions, 2, 3)));
    // Cuts the shifted scores to [B, H, L_q, L_k], the shape the additive mask must have.
    terms = mx::slice(terms, {0, 0, 0, 0}, {batch, heads, queries.shape(2), keys.shape(2)});
    // MLX scales only q k^T and adds the mask afterwards, so R is multiplied by scale here to give
    // scale (q k^T + R). The scale array takes the queries' type.
    return mx::fast::scaled_dot_product_attention(queries, keys, values, scale, "array",
                                                  mx::multiply(terms, mx::array(scale, type)));
  }
  // Reached only when all five arrays share one half type; each is widened and the result cast
  // back.
  if (type != mx::float32) {
    // Widened, attended in float32 and rounded once.
    return mx::astype(RelativeScaledDotProductAttention(Widened(queries), Widened(position_queries),
                                                        Widened(keys), Widened(values),
                                                        Widened(positions), scale),
                      type);
  }
  // positions may have 1 on the batch or head axis; this spreads it to [B, H, P, D] so the kernel
  // can read every batch-head pair through strides.
  const mx::array spread =
      mx::broadcast_to(positions, {batch, heads, positions.shape(2), positions.shape(3)});
  // The mask kind is none: the relative term takes the place of any mask on this path.
  return AttentionArray({queries, keys, values, position_queries, spread}, scale,
                        AttentionMask::kNone, /*relative=*/true);
}

}  // namespace qwen3_asr
