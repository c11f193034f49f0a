#include "core/fast_ops.h"

#include <cstdint>
#include <memory>
#include <stdexcept>

#include <mlx/allocator.h>
#include <mlx/backend/cpu/encoder.h>
#include <mlx/primitives.h>

#include "core/kernels/attention.h"
#include "core/kernels/convolution.h"

namespace qwen3_asr {

namespace mx = mlx::core;

namespace {

// Inputs: queries, keys, values and, for a boolean or additive mask, the mask broadcast to
// [B, H, L_q, L_k]. Every input is read through its strides, so the head-split views that the
// models pass (transposes of [B, L, H, D]) are not copied first.
class Attention : public mx::UnaryPrimitive {
 public:
  Attention(mx::Stream stream, float scale, AttentionMask mask)
      : UnaryPrimitive(stream), scale_(scale), mask_(mask) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    out.set_data(mx::allocator::malloc(out.nbytes()));
    auto& encoder = mx::cpu::get_command_encoder(stream());
    for (const auto& input : inputs) encoder.set_input_array(input);
    encoder.set_output_array(out);
    std::vector<mx::array> held;
    for (const auto& input : inputs) held.push_back(mx::array::unsafe_weak_copy(input));
    encoder.dispatch([held = std::move(held), out = mx::array::unsafe_weak_copy(out),
                      scale = scale_, kind = mask_]() mutable {
      const mx::array& q = held[0];
      const mx::array& k = held[1];
      const mx::array& v = held[2];
      AttentionProblem p;
      p.batch = q.shape(0);
      p.heads = q.shape(1);
      p.kv_heads = k.shape(1);
      p.queries = q.shape(2);
      p.keys = k.shape(2);
      p.head_dim = q.shape(3);
      p.value_dim = v.shape(3);
      p.scale = scale;
      p.q = q.data<float>();
      p.k = k.data<float>();
      p.v = v.data<float>();
      for (int axis = 0; axis < 4; ++axis) {
        p.q_strides[axis] = q.strides()[axis];
        p.k_strides[axis] = k.strides()[axis];
        p.v_strides[axis] = v.strides()[axis];
      }
      p.mask_kind = kind;
      if (held.size() > 3) {
        const mx::array& mask = held[3];
        p.mask = mask.data<void>();
        for (int axis = 0; axis < 4; ++axis) p.mask_strides[axis] = mask.strides()[axis];
      }
      p.out = out.data<float>();
      Attend(p);
    });
  }

  void eval_gpu(const std::vector<mx::array>&, mx::array&) override {
    throw std::logic_error("ScaledDotProductAttention runs on the CPU only");
  }

  const char* name() const override { return "ScaledDotProductAttention"; }
  bool is_equivalent(const mx::Primitive& other) const override {
    const auto& o = static_cast<const Attention&>(other);
    return scale_ == o.scale_ && mask_ == o.mask_;
  }

 private:
  float scale_;
  AttentionMask mask_;
};

// Inputs: x [N, L, C] and the weight [C, K, 1], both contiguous.
class DepthwiseConv1d : public mx::UnaryPrimitive {
 public:
  DepthwiseConv1d(mx::Stream stream, int stride, int padding, int dilation)
      : UnaryPrimitive(stream), stride_(stride), padding_(padding), dilation_(dilation) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    for (const auto& input : inputs) {
      if (!input.flags().row_contiguous || input.data_size() != input.size()) {
        throw std::logic_error("DepthwiseConv1d needs contiguous arrays");
      }
    }
    out.set_data(mx::allocator::malloc(out.nbytes()));
    auto& encoder = mx::cpu::get_command_encoder(stream());
    for (const auto& input : inputs) encoder.set_input_array(input);
    encoder.set_output_array(out);
    DepthwiseConvolution p;
    p.batch = inputs[0].shape(0);
    p.length = inputs[0].shape(1);
    p.channels = inputs[0].shape(2);
    p.kernel = inputs[1].shape(1);
    p.stride = stride_;
    p.padding = padding_;
    p.dilation = dilation_;
    encoder.dispatch([p, x = mx::array::unsafe_weak_copy(inputs[0]),
                      w = mx::array::unsafe_weak_copy(inputs[1]),
                      out = mx::array::unsafe_weak_copy(out)]() mutable {
      p.x = x.data<float>();
      p.weight = w.data<float>();
      p.out = out.data<float>();
      ConvolveDepthwise(p);
    });
  }

  void eval_gpu(const std::vector<mx::array>&, mx::array&) override {
    throw std::logic_error("Conv1d runs on the CPU only");
  }

  const char* name() const override { return "DepthwiseConv1d"; }
  bool is_equivalent(const mx::Primitive& other) const override {
    const auto& o = static_cast<const DepthwiseConv1d&>(other);
    return stride_ == o.stride_ && padding_ == o.padding_ && dilation_ == o.dilation_;
  }

 private:
  int stride_;
  int padding_;
  int dilation_;
};

bool Broadcasts(const mx::Shape& from, const mx::Shape& to) {
  if (from.size() > to.size()) return false;
  const auto skip = to.size() - from.size();
  for (std::size_t i = 0; i < from.size(); ++i) {
    if (from[i] != 1 && from[i] != to[skip + i]) return false;
  }
  return true;
}

}  // namespace

bool IsFastAttention(const mx::array& queries, const mx::array& keys, const mx::array& values,
                     const std::string& mask_mode, const std::optional<mx::array>& mask) {
  for (const mx::array* a : {&queries, &keys, &values}) {
    if (a->dtype() != mx::float32 || a->ndim() != 4) return false;
  }
  const int heads = queries.shape(1);
  const int kv_heads = keys.shape(1);
  if (keys.shape(0) != queries.shape(0) || values.shape(0) != queries.shape(0) ||
      values.shape(1) != kv_heads || values.shape(2) != keys.shape(2) ||
      keys.shape(3) != queries.shape(3) || kv_heads == 0 || heads % kv_heads != 0) {
    return false;
  }
  // MLX applies a given mask in the "" mode too.
  if (!mask) return mask_mode == "" || mask_mode == "causal";
  if (mask_mode != "" && mask_mode != "array") return false;
  const mx::Shape scores = {queries.shape(0), heads, queries.shape(2), keys.shape(2)};
  return (mask->dtype() == mx::bool_ || mask->dtype() == mx::float32) &&
         Broadcasts(mask->shape(), scores);
}

mx::array ScaledDotProductAttention(const mx::array& queries, const mx::array& keys,
                                    const mx::array& values, float scale,
                                    const std::string& mask_mode,
                                    const std::optional<mx::array>& mask) {
  if (!IsFastAttention(queries, keys, values, mask_mode, mask)) {
    return mx::fast::scaled_dot_product_attention(queries, keys, values, scale, mask_mode, mask);
  }
  AttentionMask kind = AttentionMask::kNone;
  std::vector<mx::array> inputs = {queries, keys, values};
  if (mask_mode == "causal") {
    kind = AttentionMask::kCausal;
  } else if (mask) {
    kind = mask->dtype() == mx::bool_ ? AttentionMask::kBoolean : AttentionMask::kAdditive;
    inputs.push_back(mx::broadcast_to(
        *mask, {queries.shape(0), queries.shape(1), queries.shape(2), keys.shape(2)}));
  }
  return mx::array({queries.shape(0), queries.shape(1), queries.shape(2), values.shape(3)},
                   mx::float32,
                   std::make_shared<Attention>(mx::default_stream(mx::default_device()), scale,
                                               kind),
                   std::move(inputs));
}

bool IsFastConv1d(const mx::array& x, const mx::array& weight, int stride, int padding,
                  int dilation, int groups) {
  if (x.dtype() != mx::float32 || weight.dtype() != mx::float32 || x.ndim() != 3 ||
      weight.ndim() != 3) {
    return false;
  }
  const int channels = x.shape(2);
  if (groups != channels || weight.shape(0) != channels || weight.shape(2) != 1 || stride < 1 ||
      dilation < 1 || padding < 0 || weight.shape(1) < 1) {
    return false;
  }
  const std::int64_t span = static_cast<std::int64_t>(dilation) * (weight.shape(1) - 1) + 1;
  return static_cast<std::int64_t>(x.shape(1)) + 2 * static_cast<std::int64_t>(padding) >= span;
}

mx::array Conv1d(const mx::array& x, const mx::array& weight, int stride, int padding,
                 int dilation, int groups) {
  if (!IsFastConv1d(x, weight, stride, padding, dilation, groups)) {
    return mx::conv1d(x, weight, stride, padding, dilation, groups);
  }
  DepthwiseConvolution shape;
  shape.length = x.shape(1);
  shape.kernel = weight.shape(1);
  shape.stride = stride;
  shape.padding = padding;
  shape.dilation = dilation;
  return mx::array({x.shape(0), shape.OutputLength(), x.shape(2)}, mx::float32,
                   std::make_shared<DepthwiseConv1d>(mx::default_stream(mx::default_device()),
                                                     stride, padding, dilation),
                   {mx::contiguous(x), mx::contiguous(weight)});
}

}  // namespace qwen3_asr
