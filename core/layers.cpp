#include "core/layers.h"

#include <functional>
#include <vector>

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

std::vector<mx::array> SiluGraph(const std::vector<mx::array>& inputs) {
  return {mx::multiply(inputs[0], mx::sigmoid(inputs[0]))};
}

}  // namespace

mx::array Gelu(const mx::array& x) {
  static const ArrayFunction compiled = CompileShapeless(GeluGraph);
  return compiled({x})[0];
}

mx::array Silu(const mx::array& x) {
  static const ArrayFunction compiled = CompileShapeless(SiluGraph);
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

LstmCell LstmStep(const mx::array& x_proj, const std::optional<LstmCell>& previous,
                  const mx::array& w_hh) {
  // A zero state contributes nothing, so the first step skips the recurrent product.
  const auto gates = previous ? mx::addmm(x_proj, previous->h, mx::transpose(w_hh),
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
