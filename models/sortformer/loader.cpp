#include "models/sortformer/loader.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/checkpoint.h"

namespace sortformer {
namespace {

namespace mx = mlx::core;

bool Contains(std::string_view name, std::string_view part) {
  return name.find(part) != std::string_view::npos;
}

// The names a checkpoint of this configuration must hold, no more and no fewer.
std::set<std::string> ExpectedKeys(const Config& config) {
  std::set<std::string> keys;
  auto add = [&keys](const std::string& stem, bool bias) {
    keys.insert(stem + ".weight");
    if (bias) keys.insert(stem + ".bias");
  };
  for (const char* layer : {"layers_0", "layers_2", "layers_3", "layers_5", "layers_6", "linear"}) {
    add(std::string("fc_encoder.subsampling.") + layer, /*bias=*/true);
  }
  for (int i = 0; i < config.num_hidden_layers; ++i) {
    const std::string p = "fc_encoder.layers." + std::to_string(i);
    for (const char* norm :
         {"norm_feed_forward1", "norm_self_att", "norm_conv", "norm_feed_forward2", "norm_out"}) {
      add(p + "." + norm, /*bias=*/true);
    }
    for (const char* ff : {".feed_forward1", ".feed_forward2"}) {
      add(p + ff + ".linear1", /*bias=*/true);
      add(p + ff + ".linear2", /*bias=*/true);
    }
    for (const char* proj : {"q_proj", "k_proj", "v_proj", "o_proj"}) {
      add(p + ".self_attn." + proj, config.attention_bias);
    }
    add(p + ".self_attn.relative_k_proj", /*bias=*/false);
    keys.insert(p + ".self_attn.bias_u");
    keys.insert(p + ".self_attn.bias_v");
    for (const char* conv :
         {".conv.pointwise_conv1", ".conv.depthwise_conv", ".conv.pointwise_conv2", ".conv.norm"}) {
      add(p + conv, /*bias=*/true);
    }
    keys.insert(p + ".conv.norm.running_mean");
    keys.insert(p + ".conv.norm.running_var");
  }
  keys.insert("tf_encoder.embed_positions.weight");
  for (int j = 0; j < config.encoder_layers; ++j) {
    const std::string q = "tf_encoder.layers." + std::to_string(j);
    add(q + ".self_attn.q_proj", /*bias=*/true);
    add(q + ".self_attn.v_proj", /*bias=*/true);
    add(q + ".self_attn.out_proj", /*bias=*/true);
    add(q + ".self_attn.k_proj", config.k_proj_bias);
    for (const char* stem : {".self_attn_layer_norm", ".fc1", ".fc2", ".final_layer_norm"}) {
      add(q + stem, /*bias=*/true);
    }
  }
  // hidden_to_spks is never run, but it belongs to every published checkpoint.
  for (const char* stem :
       {"encoder_proj", "first_hidden_to_hidden", "single_hidden_to_spks", "hidden_to_spks"}) {
    add(std::string("sortformer_modules.") + stem, /*bias=*/true);
  }
  return keys;
}

// Every tensor of the directory's weight files; a later file (in path order) wins a name.
Weights ReadWeightFiles(const std::filesystem::path& dir) {
  auto files = qwen3_asr::FilesWithExtension(dir, ".safetensors");
  std::sort(files.begin(), files.end());
  Weights merged;
  for (const auto& file : files) {
    for (auto& [name, tensor] : qwen3_asr::LoadSafetensorsFile(file)) {
      merged.insert_or_assign(name, std::move(tensor));
    }
  }
  return merged;
}

// Older exports number the subsampling layers with a dot ("subsampling.layers.0"); the network
// addresses them as "subsampling.layers_0".
std::string RewrittenName(std::string name) {
  if (Contains(name, "fc_encoder.subsampling.layers.")) {
    const std::size_t at = name.find("subsampling.layers.");
    name.replace(at, std::string_view("subsampling.layers.").size(), "subsampling.layers_");
  }
  return name;
}

// Checkpoints store convolutions channels-first; MLX convolves channels-last. The copy is made
// once here so that no feed pays for a strided weight.
mx::array ChannelsLast(const std::string& name, const mx::array& tensor) {
  if (Contains(name, "subsampling") && Contains(name, "weight") && !Contains(name, "linear")) {
    if (tensor.ndim() == 4) return mx::contiguous(mx::transpose(tensor, {0, 2, 3, 1}));
  }
  if (Contains(name, "weight") &&
      (Contains(name, "pointwise_conv1") || Contains(name, "pointwise_conv2") ||
       Contains(name, "depthwise_conv")) &&
      tensor.ndim() == 3) {
    return mx::contiguous(mx::transpose(tensor, {0, 2, 1}));
  }
  return tensor;
}

}  // namespace

Weights LoadCheckpoint(const std::filesystem::path& dir, const Config& config) {
  Weights merged = ReadWeightFiles(dir);
  const bool rewrite = std::none_of(merged.begin(), merged.end(), [](const auto& item) {
    return Contains(item.first, "subsampling.layers_");
  });

  Weights weights;
  for (const auto& [stored_name, tensor] : merged) {
    if (Contains(stored_name, "num_batches_tracked")) continue;
    const std::string name = rewrite ? RewrittenName(stored_name) : stored_name;
    weights.insert_or_assign(name, ChannelsLast(name, tensor));
  }

  const std::set<std::string> expected = ExpectedKeys(config);
  for (const auto& [name, tensor] : weights) {
    if (!expected.contains(name)) {
      throw std::runtime_error("unexpected Sortformer checkpoint key " + name);
    }
  }
  for (const auto& name : expected) {
    if (!weights.contains(name))
      throw std::runtime_error("Sortformer checkpoint is missing " + name);
  }

  // The transformer adds one table row per encoder position; a shorter table would be read
  // past its end.
  const mx::array& positions = weights.at("tf_encoder.embed_positions.weight");
  if (positions.ndim() != 2) {
    throw std::runtime_error("Sortformer tf_encoder.embed_positions.weight must have two axes");
  }
  if (positions.shape(0) < config.max_source_positions) {
    throw std::runtime_error(
        "Sortformer tf_encoder.embed_positions.weight has " + std::to_string(positions.shape(0)) +
        " rows, fewer than max_source_positions " + std::to_string(config.max_source_positions));
  }

  std::vector<mx::array> all;
  all.reserve(weights.size());
  for (const auto& [name, tensor] : weights) all.push_back(tensor);
  mx::eval(all);
  return weights;
}

}  // namespace sortformer
