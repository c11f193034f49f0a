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

// The largest absolute difference of two arrays compared as float32; infinity when a value is
// NaN, and a test failure and infinity when the shapes differ.
float MaxAbsDifference(const mlx::core::array& a, const mlx::core::array& b);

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
