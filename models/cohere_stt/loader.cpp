#include "models/cohere_stt/loader.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/checkpoint.h"

namespace cohere_stt {
namespace {

namespace mx = mlx::core;

const std::string kSubsampling = "encoder.subsampling.conv";
const std::string kDottedSubsampling = "encoder.subsampling.conv.";
const std::string kTokenTable = "decoder.embedding.token_embedding.weight";
const std::string kLmHead = "lm_head.weight";

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

bool Skipped(const std::string& name) {
  return StartsWith(name, "preprocessor.") ||
         StartsWith(name, "decoder.embedding.position_embedding") ||
         (name.size() > 20 && EndsWith(name, ".num_batches_tracked"));
}

// "encoder.subsampling.conv.3.weight" -> "encoder.subsampling.conv3.weight".
std::string Renamed(const std::string& name) {
  if (!StartsWith(name, kDottedSubsampling)) return name;
  return kSubsampling + name.substr(kDottedSubsampling.size());
}

// A checkpoint stores convolutions channels-first; MLX wants the input channels last. Each test
// recognises the channels-first shape only, so a weight that is already channels-last passes
// through.
mx::array ChannelsLast(const std::string& name, const mx::array& tensor) {
  if (!EndsWith(name, ".weight")) return tensor;
  if (tensor.ndim() == 4 && StartsWith(name, kSubsampling)) {
    // The pointwise stages have 1 x 1 kernels, the others 3 x 3.
    const bool pointwise =
        name == "encoder.subsampling.conv3.weight" || name == "encoder.subsampling.conv6.weight";
    const int kernel = pointwise ? 1 : 3;
    if (tensor.shape(1) != kernel && tensor.shape(2) == kernel && tensor.shape(3) == kernel) {
      return mx::transpose(tensor, {0, 2, 3, 1});  // [out, in, kh, kw] -> [out, kh, kw, in]
    }
    return tensor;
  }
  if (tensor.ndim() == 3 && Contains(name, ".conv.")) {
    if (Contains(name, "depthwise_conv")) {
      // [channels, 1, kernel] -> [channels, kernel, 1]
      if (tensor.shape(1) == 1 && tensor.shape(2) > 1) return mx::transpose(tensor, {0, 2, 1});
    } else if (tensor.shape(2) == 1 && tensor.shape(1) >= 2) {
      return mx::transpose(tensor, {0, 2, 1});  // [out, in, 1] -> [out, 1, in]
    }
  }
  return tensor;
}

// The checkpoint fuses each decoder layer's cross-attention query, key and value projections;
// the decoder projects the encoder output to keys and values once, and the queries per token.
void SplitCrossAttention(qwen3_asr::WeightMap& weights, const CohereConfig& config) {
  const int hidden = config.hidden_size;
  for (int layer = 0; layer < config.num_layers; ++layer) {
    const std::string prefix = "decoder.core.layers." + std::to_string(layer) + ".second_sub_layer";
    for (const std::string suffix : {".weight", ".bias"}) {
      const std::string fused = prefix + ".qkv_proj" + suffix;
      const auto found = weights.find(fused);
      if (found == weights.end()) throw std::runtime_error("checkpoint is missing " + fused);
      const mx::array& tensor = found->second;
      mx::array query = tensor;
      mx::array key_value = tensor;
      if (tensor.ndim() == 2) {
        query = mx::slice(tensor, {0, 0}, {hidden, tensor.shape(1)});
        key_value = mx::slice(tensor, {hidden, 0}, {3 * hidden, tensor.shape(1)});
      } else {
        query = mx::slice(tensor, {0}, {hidden});
        key_value = mx::slice(tensor, {hidden}, {3 * hidden});
      }
      weights.insert_or_assign(prefix + ".query_proj" + suffix, std::move(query));
      weights.insert_or_assign(prefix + ".key_value_proj" + suffix, std::move(key_value));
      weights.erase(fused);
    }
  }
}

// A sampled id indexes the token table, whose gather does not check bounds: the vocabulary
// projection may not score more ids than the table holds.
void CheckVocabulary(const qwen3_asr::WeightMap& weights) {
  const auto head = weights.find(kLmHead);
  const auto table = weights.find(kTokenTable);
  if (head == weights.end() || table == weights.end()) return;
  const int head_rows = head->second.ndim() == 0 ? 1 : head->second.shape(0);
  const int table_rows = table->second.ndim() == 0 ? 1 : table->second.shape(0);
  if (head_rows > table_rows) {
    throw std::runtime_error(kLmHead + " has " + std::to_string(head_rows) + " rows but " +
                             kTokenTable + " has only " + std::to_string(table_rows));
  }
}

}  // namespace

qwen3_asr::WeightMap LoadWeights(const std::filesystem::path& dir, const CohereConfig& config) {
  auto files = qwen3_asr::FilesWithExtension(dir, ".safetensors");
  if (files.empty()) throw std::runtime_error("no Cohere weights in " + dir.string());
  qwen3_asr::WeightMap weights;
  for (const auto& file : files) {
    for (auto& [stored, tensor] : qwen3_asr::LoadSafetensorsFile(file)) {
      if (Skipped(stored)) continue;
      const std::string name = Renamed(stored);
      weights.insert_or_assign(name, ChannelsLast(name, tensor));
    }
  }
  SplitCrossAttention(weights, config);
  CheckVocabulary(weights);
  return weights;
}

}  // namespace cohere_stt
