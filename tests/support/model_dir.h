#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include <mlx/mlx.h>
#include <nlohmann/json.hpp>

namespace test_support {

using Tensors = std::unordered_map<std::string, mlx::core::array>;

// Seeded normal values times `scale`, evaluated, in the given type.
mlx::core::array RandomArray(const mlx::core::Shape& shape, std::uint64_t seed, float scale = 0.02f,
                             mlx::core::Dtype dtype = mlx::core::float32);

// The values of an array as float32, in row-major order (evaluates it).
std::vector<float> FloatValues(const mlx::core::array& values);

// The largest absolute difference of two arrays, compared as float32; infinity when their shapes
// differ or a value is NaN (evaluates both).
float MaxAbsDifference(const mlx::core::array& a, const mlx::core::array& b);

// The largest absolute difference over the largest magnitude of `expected` (1 when that is 0);
// infinity when the sizes differ or a value is NaN.
float RelativeDifference(const std::vector<float>& actual, const std::vector<float>& expected);

// Seeded tensors of a tiny model, made one after another: the n-th tensor draws from seed
// `seed * 100003 + n`, so a fixture that makes the same tensors in the same order gets the same
// values. Every tensor is evaluated and stored in `dtype`.
class TensorMaker {
 public:
  TensorMaker(std::uint64_t seed, mlx::core::Dtype dtype) : seed_(seed), dtype_(dtype) {}

  // Weights scaled by 1 / sqrt(fan_in) keep every layer's output near unit size.
  void Weight(const std::string& name, const mlx::core::Shape& shape, int fan_in);
  // Normal values of spread 0.1 (biases, offsets), around 0 or around 1 (norm scales).
  void Small(const std::string& name, const mlx::core::Shape& shape);
  void NearOne(const std::string& name, const mlx::core::Shape& shape);
  // Normal values of the given spread around 0.
  void Scaled(const std::string& name, const mlx::core::Shape& shape, float scale);
  // Values of at least 0.5 (variances).
  void Positive(const std::string& name, const mlx::core::Shape& shape);
  // stem.weight [out, in] and, when asked, stem.bias [out].
  void Linear(const std::string& stem, int out, int in, bool bias);
  // stem.weight near one and stem.bias near zero, each [width].
  void Norm(const std::string& stem, int width);
  // Stores values under a name, in the maker's type.
  void Put(const std::string& name, const mlx::core::array& values);

  Tensors Take() { return std::move(tensors_); }

 private:
  std::uint64_t NextSeed() { return seed_ * 100003 + counter_++; }
  void Add(const std::string& name, const mlx::core::Shape& shape, float scale, float offset);

  std::uint64_t seed_;
  mlx::core::Dtype dtype_;
  std::uint64_t counter_ = 0;
  Tensors tensors_;
};

// Adds the tensors of one Whisper-style encoder layer under `prefix`: the two layer norms (weights
// near one), the q/k/v/out projections [width, width] times `projection_scale` (the key without a
// bias, so both forms of a linear layer are exercised) and fc1/fc2 through `ffn`. Seeds are
// drawn from `next`, which is advanced past them; values in `dtype`.
void AddWhisperEncoderLayer(Tensors& tensors, const std::string& prefix, int width, int ffn,
                            float projection_scale, std::uint64_t& next,
                            mlx::core::Dtype dtype = mlx::core::float32);

// Writes tensors into exactly that file, whatever its extension (created with its folders).
void WriteSafetensors(const std::filesystem::path& file, const Tensors& tensors);

// Writes tensors as `shards` files "model-0000i-of-0000n.safetensors", splitting the names in
// sorted order as evenly as possible.
void WriteShardedSafetensors(const std::filesystem::path& dir, const Tensors& tensors, int shards);

// Writes a JSON value compactly into a file.
void WriteJson(const std::filesystem::path& file, const nlohmann::json& value);

// Replaces stem + ".weight" of every stem by MLX's quantized codes and adds stem + ".scales" and,
// in the affine mode, stem + ".biases", as a quantized checkpoint stores them. The returned
// object is the "quantization" entry that config.json must then carry ("mode" is written only
// for modes other than "affine").
nlohmann::json QuantizeStems(Tensors& tensors, const std::vector<std::string>& stems,
                             int group_size = 64, int bits = 4,
                             const std::string& mode = "affine");

}  // namespace test_support
