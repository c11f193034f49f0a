#include "models/sortformer/activations.h"

#include <functional>
#include <vector>

#include "core/mlx_runtime.h"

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

// Shapeless graphs are traced once per input type and serve every sequence length. The runtime
// is prepared first: on this platform that leaves the graph unfused rather than generating code.
ArrayFunction CompileShapeless(std::vector<mx::array> (*graph)(const std::vector<mx::array>&)) {
  qwen3_asr::PrepareArrayRuntime();
  return mx::compile(graph, /*shapeless=*/true);
}

}  // namespace

mx::array Relu(const mx::array& x) {
  static const ArrayFunction compiled = CompileShapeless(ReluGraph);
  return compiled({x})[0];
}

mx::array Silu(const mx::array& x) {
  static const ArrayFunction compiled = CompileShapeless(SiluGraph);
  return compiled({x})[0];
}

}  // namespace sortformer
