#include "models/sortformer/activations.h"

#include <functional>
#include <vector>

namespace sortformer {
namespace {

namespace mx = mlx::core;

using ArrayFunction = std::function<std::vector<mx::array>(const std::vector<mx::array>&)>;

// The zero takes the type of x so that half-precision inputs stay half precision.
std::vector<mx::array> ReluGraph(const std::vector<mx::array>& inputs) {
  return {mx::maximum(inputs[0], mx::array(0.0f, inputs[0].dtype()))};
}

std::vector<mx::array> SiluGraph(const std::vector<mx::array>& inputs) {
  return {mx::multiply(inputs[0], mx::sigmoid(inputs[0]))};
}

}  // namespace

// Shapeless graphs are traced once per input type and serve every sequence length.
mx::array Relu(const mx::array& x) {
  static const ArrayFunction compiled = mx::compile(ReluGraph, /*shapeless=*/true);
  return compiled({x})[0];
}

mx::array Silu(const mx::array& x) {
  static const ArrayFunction compiled = mx::compile(SiluGraph, /*shapeless=*/true);
  return compiled({x})[0];
}

}  // namespace sortformer
