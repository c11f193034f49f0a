/*
 * Sends matmul, addmm, 1-D and 2-D convolution, layer and RMS norm, and softmax either to custom
 * CPU primitives or back to MLX's own operation. Each public function first asks its IsFast check;
 * when that fails, it returns the MLX call with the same arguments. Half-precision convolution and
 * normalization inputs are cast to float32, run through the float32 primitive and cast back once.
 * The matrix product keeps half inputs and passes element types to the product kernel. Each
 * primitive records its settings for is_equivalent and, on evaluation, binds the held inputs' data
 * pointers into a kernel problem inside a task dispatched on its stream.
 */
#include "core/fast_ops.h"

#include <mlx/primitives.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/cpu_primitive.h"
#include "core/kernels/convolution.h"
#include "core/kernels/half_product.h"
#include "core/kernels/normalization.h"

namespace qwen3_asr {

namespace mx = mlx::core;

namespace {

// Inputs: x [N, L, C] and the weight [C, K, 1], both contiguous.
class DepthwiseConv1d : public CpuPrimitive {
 public:
  // Holds only stride, padding and dilation; batch, length, channels and kernel are read from the
  // inputs at each evaluation.
  DepthwiseConv1d(mx::Stream stream, int stride, int padding, int dilation)
      : CpuPrimitive(stream), stride_(stride), padding_(padding), dilation_(dilation) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    // Contiguity is required because the kernel problem carries no strides; the entry point passes
    // mx::contiguous inputs.
    RequireContiguous(*this, inputs);
    DepthwiseConvolution p;
    p.batch = inputs[0].shape(0);
    p.length = inputs[0].shape(1);
    p.channels = inputs[0].shape(2);
    p.kernel = inputs[1].shape(1);
    p.stride = stride_;
    p.padding = padding_;
    p.dilation = dilation_;
    // p is copied into the task, and the mutable lambda fills its pointers only when the task
    // runs, after the inputs are evaluated.
    DispatchCpuTask(stream(), inputs, out,
                    [p](const std::vector<mx::array>& held, mx::array& result) mutable {
                      p.x = held[0].data<float>();
                      p.weight = held[1].data<float>();
                      p.out = result.data<float>();
                      ConvolveDepthwise(p);
                    });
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

// Inputs: x [N, H, W, C] and the weight, both contiguous float32.
class FloatConv2d : public CpuPrimitive {
 public:
  // Keeps the whole problem from Conv2dShape; the task reuses its shape fields, and only the
  // pointers change.
  FloatConv2d(mx::Stream stream, Convolution2d shape)
      : CpuPrimitive(stream), shape_(shape) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    RequireContiguous(*this, inputs);
    DispatchCpuTask(stream(), inputs, out,
                    [p = shape_](const std::vector<mx::array>& held, mx::array& result) mutable {
                      p.x = held[0].data<float>();
                      p.weight = held[1].data<float>();
                      p.out = result.data<float>();
                      Convolve2d(p);
                    });
  }

  const char* name() const override { return "Conv2d"; }
  bool is_equivalent(const mx::Primitive& other) const override {
    // Equivalence compares stride, padding, dilation and the depthwise flag; the sizes come from
    // the inputs.
    const auto& o = static_cast<const FloatConv2d&>(other).shape_;
    const auto& p = shape_;
    return p.stride[0] == o.stride[0] && p.stride[1] == o.stride[1] &&
           p.padding[0] == o.padding[0] && p.padding[1] == o.padding[1] &&
           p.dilation[0] == o.dilation[0] && p.dilation[1] == o.dilation[1] &&
           p.depthwise == o.depthwise;
  }

 private:
  Convolution2d shape_;
};

// Input: x, contiguous float32; the softmax of each row of its last axis.
class Float32Softmax : public CpuPrimitive {
 public:
  explicit Float32Softmax(mx::Stream stream) : CpuPrimitive(stream) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    RequireContiguous(*this, inputs);
    DonateIfPossible(inputs[0], out);
    DispatchCpuTask(stream(), inputs, out,
                    [](const std::vector<mx::array>& held, mx::array& result) {
                      const mx::array& x = held[0];
                      const int width = x.shape(-1);
                      // The row count is the element count divided by the last axis. A zero-width
                      // last axis, e.g. shape [2, 3, 0], gives zero rows instead of a division by
                      // zero.
                      SoftmaxRows(x.data<float>(), result.data<float>(),
                                  width > 0 ? static_cast<long>(x.size() / width) : 0, width);
                    });
  }

  const char* name() const override { return "Float32Softmax"; }
  // There are no settings, so any two Float32Softmax nodes are equivalent.
  bool is_equivalent(const mx::Primitive&) const override { return true; }
};

// Inputs: x, then the weight and the bias where given, all contiguous.
class Norm : public CpuPrimitive {
 public:
  // center is true for LayerNorm and false for RmsNorm. weighted and biased record which optional
  // inputs follow x, since the input list alone does not say.
  Norm(mx::Stream stream, bool center, bool weighted, bool biased, float eps)
      : CpuPrimitive(stream), center_(center), weighted_(weighted), biased_(biased), eps_(eps) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    RequireContiguous(*this, inputs);
    DonateIfPossible(inputs[0], out);
    Normalization p;
    p.center = center_;
    p.width = inputs[0].shape(-1);
    // Rows of the last axis: e.g. [2, 5, 64] gives 10 rows of width 64, and zero width gives zero
    // rows.
    p.rows = p.width > 0 ? static_cast<long>(inputs[0].size() / p.width) : 0;
    p.eps = eps_;
    DispatchCpuTask(stream(), inputs, out,
                    [p, weighted = weighted_, biased = biased_](const std::vector<mx::array>& held,
                                                                mx::array& result) mutable {
                      p.x = held[0].data<float>();
                      // The bias sits at index 2 after a weight or at index 1 without one, so next
                      // advances only past a weight.
                      std::size_t next = 1;
                      if (weighted) p.weight = held[next++].data<float>();
                      if (biased) p.bias = held[next].data<float>();
                      p.out = result.data<float>();
                      NormalizeRows(p);
                    });
  }

  const char* name() const override { return center_ ? "LayerNorm" : "RmsNorm"; }
  bool is_equivalent(const mx::Primitive& other) const override {
    const auto& o = static_cast<const Norm&>(other);
    return center_ == o.center_ && weighted_ == o.weighted_ && biased_ == o.biased_ &&
           eps_ == o.eps_;
  }

 private:
  bool center_;
  bool weighted_;
  bool biased_;
  float eps_;
};

// Builds the Norm node; IsFastNorm has already checked the types and widths.
mx::array Normalized(const mx::array& x, const std::optional<mx::array>& weight,
                     const std::optional<mx::array>& bias, float eps, bool center) {
  // Half x recurses with float32 x, weight and bias; an absent weight or bias stays absent.
  if (x.dtype() != mx::float32) {
    // Widened, normalized in float32 and rounded once.
    const auto wide = [](const std::optional<mx::array>& a) -> std::optional<mx::array> {
      if (!a) return std::nullopt;
      return mx::astype(*a, mx::float32);
    };
    return mx::astype(Normalized(mx::astype(x, mx::float32), wide(weight), wide(bias), eps, center),
                      x.dtype());
  }
  // Contiguous copies meet the Norm primitive's contiguity requirement; the output keeps x's
  // shape, in float32.
  std::vector<mx::array> inputs = {mx::contiguous(x)};
  if (weight) inputs.push_back(mx::contiguous(*weight));
  if (bias) inputs.push_back(mx::contiguous(*bias));
  return mx::array(x.shape(), mx::float32,
                   std::make_shared<Norm>(mx::default_stream(mx::default_device()), center,
                                          weight.has_value(), bias.has_value(), eps),
                   std::move(inputs));
}

// Any type other than bfloat16 or float16 is reported as float32.
ElementType ElementTypeOf(mx::Dtype type) {
  if (type == mx::bfloat16) return ElementType::kBfloat16;
  if (type == mx::float16) return ElementType::kFloat16;
  return ElementType::kFloat32;
}

// Inputs: a [batch..., m, k], b [batch..., k, n] and, for addmm, c [batch..., m, n], all of one
// batch shape (broadcast views), read through their strides; one product per batch entry.
class HalfMatmul : public CpuPrimitive {
 public:
  HalfMatmul(mx::Stream stream, float alpha, float beta)
      : CpuPrimitive(stream), alpha_(alpha), beta_(beta) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    DispatchCpuTask(stream(), inputs, out,
                    [alpha = alpha_, beta = beta_](const std::vector<mx::array>& held,
                                                   mx::array& out) {
      // The last two output axes are m and n, k is a's last axis, and the batch axes come before
      // them.
      const int axes = out.ndim();
      const int m = out.shape(axes - 2);
      const int n = out.shape(axes - 1);
      const int k = held[0].shape(axes - 1);
      // The number of batch entries: e.g. out [2, 3, m, n] gives 6. An empty matrix gives 0, which
      // avoids dividing by zero.
      const std::int64_t entries = m * n > 0 ? out.size() / (static_cast<std::int64_t>(m) * n) : 0;
      // Turns a flat entry index into batch coordinates, last batch axis fastest, and offsets the
      // array by its own strides; with batch [2, 3], entry 4 is (1, 1). Every input was broadcast
      // to out's batch shape, so out's sizes index them all.
      auto view = [&](const mx::array& a, std::int64_t entry) {
        std::int64_t offset = 0;
        for (int axis = axes - 3; axis >= 0; --axis) {
          offset += (entry % out.shape(axis)) * a.strides()[axis];
          entry /= out.shape(axis);
        }
        // Offsets are counted in elements, hence the itemsize factor. The row and column strides
        // go to the kernel, so transposed views need no copy.
        return MatrixView{static_cast<const char*>(a.data<void>()) + offset * a.itemsize(),
                          ElementTypeOf(a.dtype()),
                          static_cast<std::int64_t>(a.strides()[axes - 2]),
                          static_cast<std::int64_t>(a.strides()[axes - 1])};
      };
      for (std::int64_t entry = 0; entry < entries; ++entry) {
        MatrixProduct p;
        p.m = m;
        p.n = n;
        p.k = k;
        p.a = view(held[0], entry);
        p.b = view(held[1], entry);
        // A third input exists only for Addmm, and only then are c and beta set.
        if (held.size() > 2) {
          p.has_c = true;
          p.c = view(held[2], entry);
          p.beta = beta;
        }
        p.alpha = alpha;
        p.out_type = ElementTypeOf(out.dtype());
        // out is written densely, each entry's m x n block right after the previous one.
        p.out = out.data<char>() + entry * m * n * out.itemsize();
        MultiplyMatrices(p);
      }
    });
  }

  const char* name() const override { return "HalfMatmul"; }
  bool is_equivalent(const mx::Primitive& other) const override {
    const auto& o = static_cast<const HalfMatmul&>(other);
    return alpha_ == o.alpha_ && beta_ == o.beta_;
  }

 private:
  float alpha_;
  float beta_;
};

// The batch shape of a and b broadcast together, or none where they do not broadcast.
std::optional<mx::Shape> ProductBatch(const mx::array& a, const mx::array& b) {
  // The batch shape is every axis but the last two; callers check that both arrays have at least
  // two axes.
  const mx::Shape a_batch(a.shape().begin(), a.shape().end() - 2);
  const mx::Shape b_batch(b.shape().begin(), b.shape().end() - 2);
  const mx::Shape& longer = a_batch.size() >= b_batch.size() ? a_batch : b_batch;
  const mx::Shape& shorter = a_batch.size() >= b_batch.size() ? b_batch : a_batch;
  mx::Shape batch = longer;
  // Shapes align on the right. For example, batches [2, 1, 3] and [4, 3] skip 1 axis; the 1
  // becomes 4 and 3 matches 3, giving [2, 4, 3]. [2] against [3] does not broadcast.
  const auto skip = longer.size() - shorter.size();
  for (std::size_t i = 0; i < shorter.size(); ++i) {
    int& size = batch[skip + i];
    if (shorter[i] == size || shorter[i] == 1) continue;
    if (size != 1) return std::nullopt;
    size = shorter[i];
  }
  return batch;
}

mx::array HalfProduct(const mx::array& a, const mx::array& b, const std::optional<mx::array>& c,
                      float alpha, float beta) {
  // Dereferenced without a check: callers reach here only after IsFastMatmul has confirmed the
  // batches broadcast.
  mx::Shape a_shape = *ProductBatch(a, b);
  mx::Shape b_shape = a_shape;
  mx::Shape out_shape = a_shape;
  a_shape.insert(a_shape.end(), {a.shape(-2), a.shape(-1)});
  b_shape.insert(b_shape.end(), {b.shape(-2), b.shape(-1)});
  out_shape.insert(out_shape.end(), {a.shape(-2), b.shape(-1)});
  // Both operands, and c when given, are broadcast to the full batch so HalfMatmul can index all
  // three with out's batch shape.
  std::vector<mx::array> inputs = {mx::broadcast_to(a, a_shape), mx::broadcast_to(b, b_shape)};
  if (c) inputs.push_back(mx::broadcast_to(*c, out_shape));
  // The output keeps a's half type.
  return mx::array(std::move(out_shape), a.dtype(),
                   std::make_shared<HalfMatmul>(mx::default_stream(mx::default_device()), alpha,
                                                beta),
                   std::move(inputs));
}

}  // namespace

bool IsFastMatmul(const mx::array& a, const mx::array& b) {
  // Both operands must share one half type and a matching inner dimension; float32 is left to
  // mx::matmul.
  return IsHalf(a.dtype()) && b.dtype() == a.dtype() && a.ndim() >= 2 && b.ndim() >= 2 &&
         a.shape(-1) == b.shape(-2) && ProductBatch(a, b).has_value();
}

mx::array Matmul(const mx::array& a, const mx::array& b) {
  if (!IsFastMatmul(a, b)) return mx::matmul(a, b);
  return HalfProduct(a, b, std::nullopt, 1.0f, 0.0f);
}

mx::array Addmm(const mx::array& c, const mx::array& a, const mx::array& b, float alpha,
                float beta) {
  // c must share the operands' type and broadcast to the product shape; otherwise MLX's addmm
  // takes the call.
  if (!IsFastMatmul(a, b) || c.dtype() != a.dtype()) return mx::addmm(c, a, b, alpha, beta);
  mx::Shape out_shape = *ProductBatch(a, b);
  out_shape.insert(out_shape.end(), {a.shape(-2), b.shape(-1)});
  if (!Broadcasts(c.shape(), out_shape)) return mx::addmm(c, a, b, alpha, beta);
  return HalfProduct(a, b, c, alpha, beta);
}

namespace {

// Depthwise here means float32 input, groups equal to the channel count, and a weight [C, K, 1]
// holding one filter per channel.
bool IsDepthwiseConv1d(const mx::array& x, const mx::array& weight, int stride, int padding,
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
  // The dilated kernel must fit the padded input. Dilation 2 and kernel 3 span 5, so length 3 with
  // padding 1 (3 + 2 = 5) passes and padding 0 fails. int64 keeps the products from overflowing.
  const std::int64_t span = static_cast<std::int64_t>(dilation) * (weight.shape(1) - 1) + 1;
  return static_cast<std::int64_t>(x.shape(1)) + 2 * static_cast<std::int64_t>(padding) >= span;
}

// A half-precision convolution of kernel 1 without stride or padding: a product per frame.
bool IsHalfPointwiseConv1d(const mx::array& x, const mx::array& weight, int stride, int padding,
                           int groups) {
  return IsHalf(x.dtype()) && weight.dtype() == x.dtype() && x.ndim() == 3 &&
         weight.ndim() == 3 && groups == 1 && weight.shape(1) == 1 &&
         weight.shape(2) == x.shape(2) && stride == 1 && padding == 0;
}

}  // namespace

bool IsFastConv1d(const mx::array& x, const mx::array& weight, int stride, int padding,
                  int dilation, int groups) {
  return IsDepthwiseConv1d(x, weight, stride, padding, dilation, groups) ||
         IsHalfPointwiseConv1d(x, weight, stride, padding, groups);
}

mx::array Conv1d(const mx::array& x, const mx::array& weight, int stride, int padding,
                 int dilation, int groups) {
  if (IsHalfPointwiseConv1d(x, weight, stride, padding, groups)) {
    // Weight [O, 1, C] becomes [C, O], so x [N, L, C] times it gives [N, L, O], the convolution's
    // output, through the half-precision Matmul.
    return Matmul(x, mx::transpose(mx::reshape(weight, {weight.shape(0), weight.shape(2)})));
  }
  if (!IsDepthwiseConv1d(x, weight, stride, padding, dilation, groups)) {
    return mx::conv1d(x, weight, stride, padding, dilation, groups);
  }
  // A partial problem used only to compute the output length before any input is evaluated.
  DepthwiseConvolution shape;
  shape.length = x.shape(1);
  shape.kernel = weight.shape(1);
  shape.stride = stride;
  shape.padding = padding;
  shape.dilation = dilation;
  // The output is [N, L_out, C] in float32, with contiguous copies of x and the weight as inputs.
  return mx::array({x.shape(0), shape.OutputLength(), x.shape(2)}, mx::float32,
                   std::make_shared<DepthwiseConv1d>(mx::default_stream(mx::default_device()),
                                                     stride, padding, dilation),
                   {mx::contiguous(x), mx::contiguous(weight)});
}

namespace {

// The problem of a convolution Conv2d takes, or none.
std::optional<Convolution2d> Conv2dShape(const mx::array& x, const mx::array& weight,
                                         std::pair<int, int> stride, std::pair<int, int> padding,
                                         std::pair<int, int> dilation, int groups) {
  // Returns the filled problem only when the kernel can take it, so IsFastConv2d and Conv2d share
  // one test.
  const mx::Dtype type = x.dtype();
  if ((type != mx::float32 && !IsHalf(type)) || weight.dtype() != type || x.ndim() != 4 ||
      weight.ndim() != 4) {
    return std::nullopt;
  }
  Convolution2d p;
  p.batch = x.shape(0);
  p.height = x.shape(1);
  p.width = x.shape(2);
  p.channels = x.shape(3);
  p.out_channels = weight.shape(0);
  p.kernel_h = weight.shape(1);
  p.kernel_w = weight.shape(2);
  p.stride[0] = stride.first;
  p.stride[1] = stride.second;
  p.padding[0] = padding.first;
  p.padding[1] = padding.second;
  p.dilation[0] = dilation.first;
  p.dilation[1] = dilation.second;
  // Depthwise needs groups equal to C and above 1, one output channel per input channel, and one
  // input channel per filter. Groups 1 with C filter channels is an ordinary convolution, so C 1
  // with groups 1 counts as ordinary, not depthwise.
  p.depthwise = groups == p.channels && groups > 1 && p.out_channels == p.channels &&
                weight.shape(3) == 1;
  const bool ordinary = groups == 1 && weight.shape(3) == p.channels;
  if (!ordinary && !p.depthwise) return std::nullopt;
  for (int axis = 0; axis < 2; ++axis) {
    // A stride or dilation below 1, or a negative padding, goes to MLX.
    if (p.stride[axis] < 1 || p.dilation[axis] < 1 || p.padding[axis] < 0) return std::nullopt;
  }
  // Kernel and output sizes must be positive, and the dilated kernel must fit the padded height
  // and width. For example, height 4, padding 0, kernel 3 and dilation 2 need 5 rows and fail.
  if (p.kernel_h < 1 || p.kernel_w < 1 || p.OutputHeight() < 1 || p.OutputWidth() < 1 ||
      p.height + 2 * p.padding[0] < p.dilation[0] * (p.kernel_h - 1) + 1 ||
      p.width + 2 * p.padding[1] < p.dilation[1] * (p.kernel_w - 1) + 1) {
    return std::nullopt;
  }
  return p;
}

}  // namespace

bool IsFastConv2d(const mx::array& x, const mx::array& weight, std::pair<int, int> stride,
                  std::pair<int, int> padding, std::pair<int, int> dilation, int groups) {
  return Conv2dShape(x, weight, stride, padding, dilation, groups).has_value();
}

mx::array Conv2d(const mx::array& x, const mx::array& weight, std::pair<int, int> stride,
                 std::pair<int, int> padding, std::pair<int, int> dilation, int groups) {
  const auto shape = Conv2dShape(x, weight, stride, padding, dilation, groups);
  if (!shape) return mx::conv2d(x, weight, stride, padding, dilation, groups);
  // Half x recurses with float32 copies and reaches the primitive on the second call; Conv2dShape
  // accepts both types, so the same problem applies.
  if (x.dtype() != mx::float32) {
    // Widened, convolved in float32 and rounded once.
    return mx::astype(Conv2d(mx::astype(x, mx::float32), mx::astype(weight, mx::float32), stride,
                             padding, dilation, groups),
                      x.dtype());
  }
  // The output is [N, H_out, W_out, out_channels] in float32, sized by the problem's own
  // calculation.
  return mx::array({shape->batch, shape->OutputHeight(), shape->OutputWidth(),
                    shape->out_channels},
                   mx::float32,
                   std::make_shared<FloatConv2d>(mx::default_stream(mx::default_device()), *shape),
                   {mx::contiguous(x), mx::contiguous(weight)});
}

bool IsFastNorm(const mx::array& x, const std::optional<mx::array>& weight,
                const std::optional<mx::array>& bias) {
  // x must be float32 or half with at least one axis; a given weight or bias must share its type
  // and be 1-D with the last axis's width.
  if ((x.dtype() != mx::float32 && !IsHalf(x.dtype())) || x.ndim() < 1) return false;
  for (const auto* a : {&weight, &bias}) {
    if (*a && ((*a)->dtype() != x.dtype() || (*a)->ndim() != 1 ||
               (*a)->shape(0) != x.shape(-1))) {
      return false;
    }
  }
  return true;
}

mx::array LayerNorm(const mx::array& x, const std::optional<mx::array>& weight,
                    const std::optional<mx::array>& bias, float eps) {
  if (!IsFastNorm(x, weight, bias)) return mx::fast::layer_norm(x, weight, bias, eps);
  return Normalized(x, weight, bias, eps, /*center=*/true);
}

mx::array RmsNorm(const mx::array& x, const std::optional<mx::array>& weight, float eps) {
  // RMS norm passes no bias, so only the weight is checked.
  if (!IsFastNorm(x, weight, {})) return mx::fast::rms_norm(x, weight, eps);
  return Normalized(x, weight, {}, eps, /*center=*/false);
}

bool IsFastSoftmax(const mx::array& x, int axis) {
  // Only the last axis of a float32 array qualifies; -1 and ndim - 1 both name it.
  return x.dtype() == mx::float32 && x.ndim() >= 1 &&
         (axis == -1 || axis == static_cast<int>(x.ndim()) - 1);
}

mx::array Softmax(const mx::array& x, int axis, bool precise) {
  if (!IsFastSoftmax(x, axis)) return mx::softmax(x, axis, precise);
  // A contiguous copy lets the primitive read rows densely. The result keeps x's shape, and
  // precise is not passed on.
  return mx::array(x.shape(), mx::float32,
                   std::make_shared<Float32Softmax>(mx::default_stream(mx::default_device())),
                   {mx::contiguous(x)});
}

}  // namespace qwen3_asr
