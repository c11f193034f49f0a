#include "core/layers.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <mlx/primitives.h>

#include "core/cpu_primitive.h"
#include "core/fast_ops.h"
#include "core/kernels/thread_pool.h"
#include "core/kernels/vector_math.h"
#include "core/mlx_runtime.h"

namespace qwen3_asr {

namespace mx = mlx::core;

namespace {

using ArrayFunction = std::function<std::vector<mx::array>(const std::vector<mx::array>&)>;

// Every compiled graph of the speech core is made here. Shapeless graphs are traced once per
// input type and reused for every shape, so changing sequence lengths never recompile.
ArrayFunction CompileShapeless(std::vector<mx::array> (*graph)(const std::vector<mx::array>&)) {
  PrepareArrayRuntime();
  return mx::compile(graph, /*shapeless=*/true);
}

// Constants take the type of x so that half-precision inputs stay half precision.
std::vector<mx::array> GeluGraph(const std::vector<mx::array>& inputs) {
  const auto& x = inputs[0];
  auto t = mx::divide(x, mx::array(1.4142135f, x.dtype()));  // sqrt(2)
  t = mx::erf(t);
  t = mx::add(mx::array(1.0f, x.dtype()), t);
  t = mx::multiply(x, t);
  return {mx::divide(t, mx::array(2.0f, x.dtype()))};
}

// Exact GELU or SiLU of a float32 array in one pass over the values. With graph compilation
// off, the graphs above and below run as separate passes that each allocate and write an array
// of the input's size; on the audio encoder's first convolution output (92 million values for a
// minute of audio) GELU's five took about five seconds. Here the values go through the vector
// kernels (core/kernels/vector_math.h: the same formulas; erf within a few units in the last
// place, MLX's sigmoid), in blocks spread over the process's thread pool.
class Float32Activation : public CpuPrimitive {
 public:
  using Kernel = void (*)(const float* in, float* out, long n);

  Float32Activation(mx::Stream stream, Kernel kernel, const char* name)
      : CpuPrimitive(stream), kernel_(kernel), name_(name) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    const mx::array& x = inputs[0];
    if (x.dtype() != mx::float32 || !IsWholeContiguous(x)) {
      throw std::logic_error(std::string(name_) + " needs a contiguous float32 array");
    }
    DonateIfPossible(x, out);
    DispatchCpuTask(stream(), inputs, out,
                    [size = static_cast<std::int64_t>(x.size()), kernel = kernel_](
                        const std::vector<mx::array>& held, mx::array& y) {
      const float* in = held[0].data<float>();
      float* result = y.data<float>();
      ParallelRanges(size, 1 << 16, [&](std::int64_t first, std::int64_t last) {
        kernel(in + first, result + first, last - first);
      });
    });
  }

  const char* name() const override { return name_; }
  bool is_equivalent(const mx::Primitive& other) const override {
    return kernel_ == static_cast<const Float32Activation&>(other).kernel_;
  }

 private:
  Kernel kernel_;
  const char* name_;
};

mx::array Activate(const mx::array& x, Float32Activation::Kernel kernel, const char* name) {
  return mx::array(
      x.shape(), mx::float32,
      std::make_shared<Float32Activation>(mx::default_stream(mx::default_device()), kernel, name),
      {mx::contiguous(x)});
}

// a * sigmoid(b) over the two halves of the last axis of a contiguous float32 array, a row at a
// time through the vector kernels, blocks of rows spread over the thread pool.
class Float32GatedLinearUnit : public CpuPrimitive {
 public:
  explicit Float32GatedLinearUnit(mx::Stream stream) : CpuPrimitive(stream) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    const mx::array& x = inputs[0];
    if (x.dtype() != mx::float32 || !IsWholeContiguous(x)) {
      throw std::logic_error("GatedLinearUnit needs a contiguous float32 array");
    }
    DispatchCpuTask(stream(), inputs, out,
                    [half = out.shape(-1)](const std::vector<mx::array>& held, mx::array& y) {
      const float* in = held[0].data<float>();
      float* result = y.data<float>();
      const auto gate = HostVectorMath().gate;
      const std::int64_t rows = half > 0 ? static_cast<std::int64_t>(y.size()) / half : 0;
      const std::int64_t step = std::max<std::int64_t>(1, (1 << 15) / std::max(half, 1));
      ParallelRanges(rows, step, [&](std::int64_t first, std::int64_t last) {
        for (std::int64_t r = first; r < last; ++r) {
          gate(in + 2 * r * half, in + (2 * r + 1) * half, result + r * half, half);
        }
      });
    });
  }

  const char* name() const override { return "Float32GatedLinearUnit"; }
  bool is_equivalent(const mx::Primitive&) const override { return true; }
};

std::vector<mx::array> SiluGraph(const std::vector<mx::array>& inputs) {
  return {mx::multiply(inputs[0], mx::sigmoid(inputs[0]))};
}

std::vector<mx::array> ReluGraph(const std::vector<mx::array>& inputs) {
  return {mx::maximum(inputs[0], mx::array(0.0f, inputs[0].dtype()))};
}

// op over x widened to float32, rounded once to x's type.
mx::array InFloat32(const mx::array& x, mx::array (*op)(const mx::array&)) {
  return mx::astype(op(mx::astype(x, mx::float32)), x.dtype());
}

}  // namespace

mx::array Gelu(const mx::array& x) {
  if (x.dtype() == mx::float32) return Activate(x, HostVectorMath().gelu, "Float32Gelu");
  if (IsHalf(x.dtype())) return InFloat32(x, Gelu);
  static const ArrayFunction compiled = CompileShapeless(GeluGraph);
  return compiled({x})[0];
}

mx::array Silu(const mx::array& x) {
  if (x.dtype() == mx::float32) return Activate(x, HostVectorMath().silu, "Float32Silu");
  if (IsHalf(x.dtype())) return InFloat32(x, Silu);
  static const ArrayFunction compiled = CompileShapeless(SiluGraph);
  return compiled({x})[0];
}

mx::array GatedLinearUnit(const mx::array& x) {
  if (x.ndim() < 1 || x.shape(-1) % 2 != 0) {
    throw std::invalid_argument("GatedLinearUnit needs an even last axis");
  }
  mx::Shape shape = x.shape();
  shape.back() /= 2;
  if (x.dtype() == mx::float32) {
    return mx::array(std::move(shape), mx::float32,
                     std::make_shared<Float32GatedLinearUnit>(
                         mx::default_stream(mx::default_device())),
                     {mx::contiguous(x)});
  }
  if (IsHalf(x.dtype())) return InFloat32(x, GatedLinearUnit);
  const auto halves = mx::split(x, 2, /*axis=*/-1);
  return mx::multiply(halves[0], mx::sigmoid(halves[1]));
}

mx::array Relu(const mx::array& x) {
  static const ArrayFunction compiled = CompileShapeless(ReluGraph);
  return compiled({x})[0];
}

mx::array RelativeShift(const mx::array& scores) {
  const int batch = scores.shape(0);
  const int heads = scores.shape(1);
  const int queries = scores.shape(2);
  const int positions = scores.shape(3);
  // [B, H, T, P + 1] with a zero column in front, read as P + 1 rows of T: dropping the first row
  // moves every query row left by one more place than the row below it.
  auto shifted = mx::pad(scores, /*axes=*/{3}, /*low_pad_size=*/{1}, /*high_pad_size=*/{0},
                         mx::array(0, scores.dtype()));
  shifted = mx::reshape(shifted, {batch, heads, positions + 1, queries});
  shifted = mx::slice(shifted, {0, 0, 1, 0}, {batch, heads, positions + 1, queries});
  return mx::reshape(shifted, {batch, heads, queries, positions});
}

mx::array RelativePositionTable(int frames, int width, mx::Dtype type) {
  // ln 10000 in single precision: the frequencies fall from 1 to 1/10000 across the width.
  constexpr float kLogTenThousand = 9.2103405f;
  const int rows = std::max(2 * frames - 1, 1);
  const float factor = kLogTenThousand / static_cast<float>(width);
  std::vector<float> table(static_cast<std::size_t>(rows) * width);
  for (int r = 0; r < rows; ++r) {
    const auto position = static_cast<float>(frames - 1 - r);
    for (int j = 0; j + 1 < width; j += 2) {
      const float frequency = std::exp(-static_cast<float>(j) * factor);
      const float angle = position * frequency;
      table[static_cast<std::size_t>(r) * width + j] = std::sin(angle);
      table[static_cast<std::size_t>(r) * width + j + 1] = std::cos(angle);
    }
  }
  return mx::astype(mx::array(table.data(), {1, rows, width}, mx::float32), type);
}

LstmCell LstmStep(const mx::array& x_proj, const std::optional<LstmCell>& previous,
                  const mx::array& w_hh) {
  // A zero state contributes nothing, so the first step skips the recurrent product.
  const auto gates = previous ? Addmm(x_proj, previous->h, mx::transpose(w_hh),
                                      /*alpha=*/1.0f, /*beta=*/1.0f)
                              : x_proj;
  const auto parts = mx::split(gates, /*num_splits=*/4, /*axis=*/-1);
  const auto input_gate = mx::sigmoid(parts[0]);
  const auto forget_gate = mx::sigmoid(parts[1]);
  const auto candidate = mx::tanh(parts[2]);
  const auto output_gate = mx::sigmoid(parts[3]);
  auto c = mx::multiply(input_gate, candidate);
  if (previous) c = mx::add(mx::multiply(forget_gate, previous->c), c);
  auto h = mx::multiply(output_gate, mx::tanh(c));
  return LstmCell{std::move(h), std::move(c)};
}

}  // namespace qwen3_asr
