#include "core/row_product.h"

#include <memory>
#include <stdexcept>

#include <mlx/allocator.h>
#include <mlx/backend/cpu/encoder.h>
#include <mlx/primitives.h>

// The CBLAS entry point, bound to OpenBLAS by the programs' link order (see array_runtime).
// The enumerations are passed as their CBLAS values.
extern "C" void cblas_sgemv(int order, int trans, int rows, int columns, float alpha,
                            const float* matrix, int leading, const float* vector, int vector_step,
                            float beta, float* result, int result_step);

namespace qwen3_asr {

namespace mx = mlx::core;

namespace {

constexpr int kCblasRowMajor = 101;
constexpr int kCblasNoTrans = 111;

// out [out] = weight [out, in] times x [in], on the stream's worker like every CPU primitive.
class WeightTimesRow : public mx::UnaryPrimitive {
 public:
  explicit WeightTimesRow(mx::Stream stream) : UnaryPrimitive(stream) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    const mx::array& x = inputs[0];
    const mx::array& weight = inputs[1];
    if (!x.flags().row_contiguous || !weight.flags().row_contiguous) {
      throw std::logic_error("RowProduct needs row-contiguous arrays");
    }
    out.set_data(mx::allocator::malloc(out.nbytes()));
    auto& encoder = mx::cpu::get_command_encoder(stream());
    encoder.set_input_array(x);
    encoder.set_input_array(weight);
    encoder.set_output_array(out);
    const int rows = weight.shape(0);
    const int columns = weight.shape(1);
    encoder.dispatch([x = mx::array::unsafe_weak_copy(x),
                      weight = mx::array::unsafe_weak_copy(weight),
                      out = mx::array::unsafe_weak_copy(out), rows, columns]() mutable {
      cblas_sgemv(kCblasRowMajor, kCblasNoTrans, rows, columns, 1.0f, weight.data<float>(), columns,
                  x.data<float>(), 1, 0.0f, out.data<float>(), 1);
    });
  }

  void eval_gpu(const std::vector<mx::array>&, mx::array&) override {
    throw std::logic_error("RowProduct runs on the CPU only");
  }

  const char* name() const override { return "WeightTimesRow"; }
  bool is_equivalent(const mx::Primitive&) const override { return true; }
};

}  // namespace

bool IsRowProduct(const mx::array& x, const mx::array& weight) {
  return x.dtype() == mx::float32 && weight.dtype() == mx::float32 && weight.ndim() == 2 &&
         x.ndim() >= 1 && x.shape(-1) == weight.shape(1) &&
         static_cast<std::int64_t>(x.size()) == weight.shape(1);
}

mx::array RowProduct(const mx::array& x, const mx::array& weight) {
  if (!IsRowProduct(x, weight)) {
    throw std::invalid_argument("RowProduct needs one float32 row and a float32 matrix");
  }
  mx::Shape shape = x.shape();
  shape.back() = weight.shape(0);
  // A strided view is copied into one row first; a contiguous row passes through unchanged.
  return mx::array(std::move(shape), mx::float32,
                   std::make_shared<WeightTimesRow>(mx::default_stream(mx::default_device())),
                   {mx::contiguous(x), mx::contiguous(weight)});
}

}  // namespace qwen3_asr
