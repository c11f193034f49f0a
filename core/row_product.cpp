/*
 * Multiplies float32 rows by a stored weight, either dense or 4-bit affine quantized, as a custom
 * MLX CPU primitive. Each public builder checks its inputs with the matching Is… predicate and
 * throws std::invalid_argument when they do not fit. It then calls Product, which makes every
 * operand contiguous and returns a lazy float32 array whose primitive is WeightTimesRows. When MLX
 * evaluates that array, eval_cpu sends a task to the stream, and the task wraps the raw buffers in
 * DenseWeight or AffineWeight for MultiplyByWeight. A group size of zero marks the dense form.
 */
#include "core/row_product.h"

#include <memory>
#include <stdexcept>

#include <mlx/primitives.h>

#include "core/cpu_primitive.h"
#include "core/kernels/weight_product.h"

namespace qwen3_asr {

namespace mx = mlx::core;

namespace {

bool IsWeightType(mx::Dtype type) {
  return type == mx::float32 || type == mx::bfloat16 || type == mx::float16;
}

// Any other type falls to float32; both callers pass only dtypes that IsWeightType accepted.
ElementType ElementTypeOf(mx::Dtype type) {
  if (type == mx::bfloat16) return ElementType::kBfloat16;
  if (type == mx::float16) return ElementType::kFloat16;
  return ElementType::kFloat32;
}

// out [rows of x, out] = x times the transposed weight, on the stream's worker like every CPU
// primitive; the work itself spreads over the process's thread pool. Inputs: x and the weight,
// or x, codes, scales and maybe biases for a 4-bit affine weight (group_size > 0).
class WeightTimesRows : public CpuPrimitive {
 public:
  WeightTimesRows(mx::Stream stream, int group_size)
      : CpuPrimitive(stream), group_size_(group_size) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    RequireContiguous(*this, inputs);
    DispatchCpuTask(
        stream(), inputs, out,
        [group_size = group_size_](const std::vector<mx::array>& held, mx::array& result) {
          const mx::array& x = held[0];
          const int columns = x.shape(-1);
          // Flattens all leading axes into rows: x [2, 3, 1024] gives m = 6 and 1024 columns.
          const int m = static_cast<int>(x.size() / columns);
          if (group_size == 0) {
            const mx::array& w = held[1];
            // The weight is [out, in], so its first axis gives the output width.
            DenseWeight weight{w.data<void>(), ElementTypeOf(w.dtype()), w.shape(0), w.shape(1)};
            MultiplyByWeight(x.data<float>(), m, weight, result.data<float>());
          } else {
            const mx::array& scales = held[2];
            AffineWeight weight;
            weight.codes = held[1].data<std::uint32_t>();
            weight.scales = scales.data<void>();
            // Biases, when present, are the fourth input, in the order QuantizedWeightProduct
            // builds.
            weight.biases = held.size() > 3 ? held[3].data<void>() : nullptr;
            weight.scale_type = ElementTypeOf(scales.dtype());
            weight.rows = held[1].shape(0);
            weight.columns = columns;
            weight.group_size = group_size;
            MultiplyByWeight(x.data<float>(), m, weight, result.data<float>());
          }
        });
  }

  const char* name() const override { return "WeightTimesRows"; }
  // Equivalence compares only the group size.
  bool is_equivalent(const mx::Primitive& other) const override {
    return group_size_ == static_cast<const WeightTimesRows&>(other).group_size_;
  }

 private:
  int group_size_;
};

mx::array Product(const mx::array& x, int out_width, int group_size,
                  std::vector<mx::array> operands) {
  mx::Shape shape = x.shape();
  // Replaces only the last axis: x [2, 3, 1024] with an output width of 4096 gives [2, 3, 4096].
  shape.back() = out_width;
  // Strided or broadcast views are copied first; contiguous arrays pass through unchanged.
  for (auto& operand : operands) operand = mx::contiguous(operand);
  // Nothing is computed here; the array is evaluated later on the default device's default stream.
  return mx::array(std::move(shape), mx::float32,
                   std::make_shared<WeightTimesRows>(mx::default_stream(mx::default_device()),
                                                     group_size),
                   std::move(operands));
}

}  // namespace

bool IsWeightProduct(const mx::array& x, const mx::array& weight) {
  // The width check together with weight.shape(1) > 0 also refuses an empty row width.
  return x.dtype() == mx::float32 && IsWeightType(weight.dtype()) && weight.ndim() == 2 &&
         x.ndim() >= 1 && x.shape(-1) == weight.shape(1) && weight.shape(1) > 0;
}

mx::array WeightProduct(const mx::array& x, const mx::array& weight) {
  if (!IsWeightProduct(x, weight)) {
    throw std::invalid_argument(
        "WeightProduct needs float32 rows and a 2-D float32, bfloat16 or float16 weight of their "
        "width");
  }
  return Product(x, weight.shape(0), /*group_size=*/0, {x, weight});
}

bool IsQuantizedWeightProduct(const mx::array& x, const mx::array& codes, const mx::array& scales,
                              const std::optional<mx::array>& biases, int group_size, int bits,
                              const std::string& mode) {
  if (x.dtype() != mx::float32 || bits != 4 || mode != "affine" || !IsAffineGroupSize(group_size)) {
    return false;
  }
  if (x.ndim() < 1 || codes.dtype() != mx::uint32 || codes.ndim() != 2 || scales.ndim() != 2 ||
      !IsWeightType(scales.dtype())) {
    return false;
  }
  const int columns = x.shape(-1);
  // Each uint32 packs eight 4-bit codes, so 1024 columns need 128 code columns, and with a group
  // size of 64 the scales need 16 columns.
  if (columns <= 0 || columns % group_size != 0 || codes.shape(1) * 8 != columns ||
      scales.shape(0) != codes.shape(0) || scales.shape(1) != columns / group_size) {
    return false;
  }
  // MLX's affine mode always has biases; without them mx::quantized_matmul refuses the weight.
  return biases && biases->shape() == scales.shape() && biases->dtype() == scales.dtype();
}

mx::array QuantizedWeightProduct(const mx::array& x, const mx::array& codes,
                                 const mx::array& scales, const std::optional<mx::array>& biases,
                                 int group_size) {
  if (!IsQuantizedWeightProduct(x, codes, scales, biases, group_size, /*bits=*/4, "affine")) {
    throw std::invalid_argument(
        "QuantizedWeightProduct needs float32 rows and a 4-bit affine weight of their width");
  }
  std::vector<mx::array> operands = {x, codes, scales};
  if (biases) operands.push_back(*biases);
  return Product(x, codes.shape(0), group_size, std::move(operands));
}

bool IsRowProduct(const mx::array& x, const mx::array& weight) {
  // x.size() equal to the width means exactly one row: x [1, 1024] passes, while [2, 1024] does
  // not.
  return IsWeightProduct(x, weight) && weight.dtype() == mx::float32 &&
         static_cast<std::int64_t>(x.size()) == weight.shape(1);
}

mx::array RowProduct(const mx::array& x, const mx::array& weight) {
  if (!IsRowProduct(x, weight)) {
    throw std::invalid_argument("RowProduct needs one float32 row and a float32 matrix");
  }
  return WeightProduct(x, weight);
}

}  // namespace qwen3_asr
