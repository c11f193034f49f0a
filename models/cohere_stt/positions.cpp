/*
 * Builds sinusoidal position tables as MLX arrays. Sinusoids turns a column of float positions
 * into interleaved sine and cosine pairs at geometrically spaced frequencies. The two table
 * builders feed it either a descending column of relative offsets or an ascending column of
 * absolute positions.
 */
#include "models/cohere_stt/positions.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace cohere_stt {
namespace {

namespace mx = mlx::core;

// ln(10000) in single precision.
constexpr float kLogTimescale = 9.2103405f;

}  // namespace

mx::array Sinusoids(const mx::array& positions, int width) {
  const int half = width / 2;
  // The even exponents 0, 2, …, 2·half − 2 as floats; width 4 gives [0, 2].
  const mx::array exponents = mx::astype(mx::arange(0, 2 * half, 2, mx::int32), mx::float32);
  const mx::array coefficient(-kLogTimescale / static_cast<float>(width));
  const mx::array angles =
      mx::multiply(positions, mx::exp(mx::multiply(exponents, coefficient)));  // [P, half]
  const int rows = positions.shape(0);
  // Stacking on a new last axis gives [P, half, 2], so the flattening reshape interleaves each
  // sine with its cosine.
  return mx::reshape(mx::stack({mx::sin(angles), mx::cos(angles)}, /*axis=*/-1), {rows, width});
}

mx::array RelativePositionTable(int n, int width) {
  if (n < 1) {
    throw std::length_error("relative position table needs at least one position, got " +
                            std::to_string(n));
  }
  // Counts down from n − 1 and stops before −n, so n = 3 gives 2, 1, 0, −1, −2: that is 2n − 1
  // rows.
  const mx::array column = mx::reshape(
      mx::arange(static_cast<double>(n - 1), static_cast<double>(-n), -1.0, mx::float32),
      {2 * n - 1, 1});
  return mx::expand_dims(Sinusoids(column, width), 0);
}

mx::array DecoderPositionTable(int positions, int width) {
  const mx::array column =
      mx::reshape(mx::astype(mx::arange(0, positions, 1, mx::int32), mx::float32), {positions, 1});
  const float scale = static_cast<float>(std::sqrt(static_cast<double>(width)));
  return mx::divide(Sinusoids(column, width), mx::array(scale));
}

}  // namespace cohere_stt
