/*
 * Builds small seeded model checkpoints for tests and compares arrays numerically. RandomArray
 * draws normal values from a key made from a seed, so one seed always yields one tensor.
 * TensorMaker wraps it with a counter, so each call takes the next seed, casts to the maker's type
 * and evaluates before storing by name. The Write functions put a Tensors map on disk as one or
 * several safetensors files plus JSON. QuantizeStems rewrites named linear weights in place and
 * returns the config entry to write with them, while the comparison helpers flatten to float32 and
 * report a shape mismatch or NaN as infinity.
 */
#include "tests/support/model_dir.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>

namespace test_support {

namespace mx = mlx::core;

// Values are drawn in float32 and cast afterwards, so a seed gives the same numbers, up to
// rounding, in every dtype. eval computes them now, not lazily at a later use.
mx::array RandomArray(const mx::Shape& shape, std::uint64_t seed, float scale, mx::Dtype dtype) {
  auto values = mx::astype(mx::random::normal(shape, mx::float32, 0.0f, scale, mx::random::key(seed)),
                           dtype);
  mx::eval(values);
  return values;
}

std::vector<float> FloatValues(const mx::array& values) {
  auto flat = mx::flatten(mx::astype(values, mx::float32));
  mx::eval(flat);
  // The copy reads flat's buffer directly, which is only filled because eval ran on the line
  // above.
  return std::vector<float>(flat.data<float>(), flat.data<float>() + flat.size());
}

float MaxAbsDifference(const mx::array& a, const mx::array& b) {
  // The shape check must come first because the loop indexes y with x's positions.
  if (a.shape() != b.shape()) return INFINITY;
  const std::vector<float> x = FloatValues(a);
  const std::vector<float> y = FloatValues(b);
  float worst = 0.0f;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const float difference = std::abs(x[i] - y[i]);
    if (std::isnan(difference)) return INFINITY;  // std::max would pass over it
    worst = std::max(worst, difference);
  }
  return worst;
}

float RelativeDifference(const std::vector<float>& actual, const std::vector<float>& expected) {
  if (actual.size() != expected.size()) return INFINITY;
  float scale = 0.0f;
  float worst = 0.0f;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    const float difference = std::abs(actual[i] - expected[i]);
    if (std::isnan(difference)) return INFINITY;
    worst = std::max(worst, difference);
    scale = std::max(scale, std::abs(expected[i]));
  }
  // Dividing by the largest |expected| makes the result relative to the data's size: expected {2,
  // -4} and actual {2.1, -4} give 0.1 / 4 = 0.025. When expected is all zeros the divisor is 1, so
  // the result is the plain absolute difference.
  return worst / (scale > 0.0f ? scale : 1.0f);
}

void TensorMaker::Weight(const std::string& name, const mx::Shape& shape, int fan_in) {
  // For fan_in 64 the spread is 1 / 8 = 0.125.
  Add(name, shape, 1.0f / std::sqrt(static_cast<float>(fan_in)), 0.0f);
}

void TensorMaker::Small(const std::string& name, const mx::Shape& shape) {
  Add(name, shape, 0.1f, 0.0f);
}

void TensorMaker::NearOne(const std::string& name, const mx::Shape& shape) {
  Add(name, shape, 0.1f, 1.0f);
}

void TensorMaker::Scaled(const std::string& name, const mx::Shape& shape, float scale) {
  Add(name, shape, scale, 0.0f);
}

void TensorMaker::Positive(const std::string& name, const mx::Shape& shape) {
  // Taking the absolute value of a spread-0.2 normal and adding 0.5 keeps every value at 0.5 or
  // above. NextSeed is still drawn here, so it advances the same counter as Add.
  Put(name, mx::add(mx::abs(RandomArray(shape, NextSeed(), 0.2f)), mx::array(0.5f)));
}

void TensorMaker::Linear(const std::string& stem, int out, int in, bool bias) {
  Weight(stem + ".weight", {out, in}, in);
  if (bias) Small(stem + ".bias", {out});
}

void TensorMaker::Norm(const std::string& stem, int width) {
  NearOne(stem + ".weight", {width});
  Small(stem + ".bias", {width});
}

void TensorMaker::Put(const std::string& name, const mx::array& values) {
  mx::array typed = mx::astype(values, dtype_);
  mx::eval(typed);
  // A repeated name replaces the earlier tensor, but the seed it used stays consumed, so later
  // tensors still get the following seeds.
  tensors_.insert_or_assign(name, typed);
}

void TensorMaker::Add(const std::string& name, const mx::Shape& shape, float scale, float offset) {
  mx::array values = RandomArray(shape, NextSeed(), scale);
  // NearOne passes offset 1, which centres its values on one instead of zero.
  if (offset != 0.0f) values = mx::add(values, mx::array(offset));
  Put(name, values);
}

void WriteSafetensors(const std::filesystem::path& file, const Tensors& tensors) {
  std::filesystem::create_directories(file.parent_path());
  // MLX appends ".safetensors" to any other name; such files are written aside and renamed.
  if (file.extension() == ".safetensors") {
    mx::save_safetensors(file.string(), tensors);
    return;
  }
  // The temporary name already ends in ".safetensors", so MLX writes it as given; the rename then
  // moves it to the exact requested path.
  const auto aside = file.string() + ".writing.safetensors";
  mx::save_safetensors(aside, tensors);
  std::filesystem::rename(aside, file);
}

void WriteShardedSafetensors(const std::filesystem::path& dir, const Tensors& tensors, int shards) {
  std::vector<std::string> names;
  for (const auto& [name, value] : tensors) names.push_back(name);
  // Sorting makes shard contents independent of the unordered map's iteration order.
  std::sort(names.begin(), names.end());
  for (int shard = 0; shard < shards; ++shard) {
    Tensors part;
    for (std::size_t i = 0; i < names.size(); ++i) {
      // The integer division spreads names evenly: 5 names over 2 shards map i = 0..4 to 0, 0, 0,
      // 1, 1. With no tensors, every shard is still written, empty.
      if (static_cast<int>(i * shards / names.size()) == shard) part.emplace(names[i], tensors.at(names[i]));
    }
    char file[64];
    // Numbers are one-based and zero-padded, so shard 0 of 2 becomes
    // "model-00001-of-00002.safetensors".
    std::snprintf(file, sizeof file, "model-%05d-of-%05d.safetensors", shard + 1, shards);
    WriteSafetensors(dir / file, part);
  }
}

void WriteJson(const std::filesystem::path& file, const nlohmann::json& value) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out << value.dump();
  // Checking the stream after the write turns an open or write failure into an exception instead
  // of a silently short file.
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

nlohmann::json QuantizeStems(Tensors& tensors, const std::vector<std::string>& stems, int group_size,
                             int bits, const std::string& mode) {
  for (const auto& stem : stems) {
    // tensors.at throws std::out_of_range when a stem has no ".weight" entry.
    auto packed = mx::quantize(tensors.at(stem + ".weight"), group_size, bits, mode);
    mx::eval(packed);
    tensors.insert_or_assign(stem + ".weight", packed[0]);
    tensors.insert_or_assign(stem + ".scales", packed[1]);
    // A third array, present only in modes that produce one, becomes stem.biases.
    if (packed.size() > 2) tensors.insert_or_assign(stem + ".biases", packed[2]);
  }
  nlohmann::json settings{{"group_size", group_size}, {"bits", bits}};
  if (mode != "affine") settings["mode"] = mode;
  return settings;
}

// Each tensor takes the next seed from `next` in a fixed order, so the same starting value
// rebuilds the same layer. emplace leaves an already present name unchanged.
void AddWhisperEncoderLayer(Tensors& t, const std::string& s, int d, int ffn,
                            float projection_scale, std::uint64_t& next, mx::Dtype dtype) {
  auto random = [&](const mx::Shape& shape, float scale) {
    return RandomArray(shape, next++, scale, dtype);
  };
  for (const char* norm : {".self_attn_layer_norm", ".final_layer_norm"}) {
    // The norm weights are built as ones plus spread-0.1 noise in float32 and only then cast to
    // dtype.
    t.emplace(s + norm + ".weight",
              mx::astype(mx::ones({d}, mx::float32) + RandomArray({d}, next++, 0.1f), dtype));
    t.emplace(s + norm + ".bias", random({d}, 0.1f));
  }
  for (const char* proj :
       {".self_attn.q_proj", ".self_attn.k_proj", ".self_attn.v_proj", ".self_attn.out_proj"}) {
    t.emplace(s + proj + ".weight", random({d, d}, projection_scale));
  }
  for (const char* proj : {".self_attn.q_proj", ".self_attn.v_proj", ".self_attn.out_proj"}) {
    t.emplace(s + proj + ".bias", random({d}, 0.1f));
  }
  t.emplace(s + ".fc1.weight", random({ffn, d}, 0.1f));
  t.emplace(s + ".fc1.bias", random({ffn}, 0.1f));
  t.emplace(s + ".fc2.weight", random({d, ffn}, 0.1f));
  t.emplace(s + ".fc2.bias", random({d}, 0.1f));
}

}  // namespace test_support
