#include "tests/support/model_dir.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace test_support {

namespace mx = mlx::core;

mx::array RandomArray(const mx::Shape& shape, std::uint64_t seed, float scale, mx::Dtype dtype) {
  auto values = mx::astype(mx::random::normal(shape, mx::float32, 0.0f, scale, mx::random::key(seed)),
                           dtype);
  mx::eval(values);
  return values;
}

void WriteSafetensors(const std::filesystem::path& file, const Tensors& tensors) {
  std::filesystem::create_directories(file.parent_path());
  mx::save_safetensors(file.string(), tensors);
}

void WriteShardedSafetensors(const std::filesystem::path& dir, const Tensors& tensors, int shards) {
  std::vector<std::string> names;
  for (const auto& [name, value] : tensors) names.push_back(name);
  std::sort(names.begin(), names.end());
  for (int shard = 0; shard < shards; ++shard) {
    Tensors part;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (static_cast<int>(i * shards / names.size()) == shard) part.emplace(names[i], tensors.at(names[i]));
    }
    char file[64];
    std::snprintf(file, sizeof file, "model-%05d-of-%05d.safetensors", shard + 1, shards);
    WriteSafetensors(dir / file, part);
  }
}

void WriteJson(const std::filesystem::path& file, const nlohmann::json& value) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out << value.dump();
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

nlohmann::json QuantizeStems(Tensors& tensors, const std::vector<std::string>& stems, int group_size,
                             int bits) {
  for (const auto& stem : stems) {
    auto packed = mx::quantize(tensors.at(stem + ".weight"), group_size, bits, "affine");
    mx::eval(packed);
    tensors.insert_or_assign(stem + ".weight", packed[0]);
    tensors.insert_or_assign(stem + ".scales", packed[1]);
    tensors.insert_or_assign(stem + ".biases", packed[2]);
  }
  return {{"group_size", group_size}, {"bits", bits}};
}

}  // namespace test_support
