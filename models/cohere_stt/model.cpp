#include "models/cohere_stt/model.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "app_port/mel.h"
#include "core/fast_ops.h"
#include "models/cohere_stt/features.h"
#include "models/cohere_stt/loader.h"
#include "models/cohere_stt/positions.h"

namespace cohere_stt {
namespace {

namespace mx = mlx::core;

constexpr float kNormEps = 1e-5f;
constexpr int kFftSize = 512;

// No band for a count of zero or less: the encoder then fails on its first shape check.
mx::array MelFilters(int bands) {
  std::vector<float> table = app_port::SlaneyMelFilterBank(kFftSize, bands);
  return mx::array(table.data(), {kFftSize / 2 + 1, std::max(bands, 0)}, mx::float32);
}

// The constant tables are evaluated with the weights, so that no graph built at load is left
// for a later thread to evaluate.
qwen3_asr::Checkpoint LoadCheckpoint(const std::filesystem::path& dir, const CohereConfig& config,
                                     const std::vector<mx::array>& tables) {
  qwen3_asr::WeightMap weights = LoadWeights(dir, config);
  mx::eval(tables);
  // The configuration has no quantization (refused earlier), so every tensor is a plain one.
  return qwen3_asr::Checkpoint(std::move(weights), nlohmann::json::object());
}

}  // namespace

mx::array SplitHeads(const mx::array& x, int heads) {
  const int batch = x.shape(0);
  const int width = x.shape(2);
  return mx::transpose(mx::reshape(x, {batch, -1, heads, width / heads}), {0, 2, 1, 3});
}

CohereModel::CohereModel(const std::filesystem::path& model_dir)
    : config_(LoadConfig(model_dir)),
      window_(AnalysisWindow()),
      mel_filters_(MelFilters(config_.feat_in)),
      relative_position_table_(RelativePositionTable(config_.pos_emb_max_len, config_.d_model)),
      decoder_position_table_(
          DecoderPositionTable(config_.max_sequence_length, config_.hidden_size)),
      weights_(LoadCheckpoint(
          model_dir, config_,
          {window_, mel_filters_, relative_position_table_, decoder_position_table_})) {}

const mx::array& CohereModel::Weight(const std::string& name) const {
  return weights_.Weight(name);
}

mx::array CohereModel::Linear(const mx::array& x, const std::string& stem) const {
  return weights_.Linear(x, stem);
}

mx::array CohereModel::LayerNorm(const mx::array& x, const std::string& stem) const {
  return weights_.LayerNorm(x, stem, kNormEps);
}

mx::array CohereModel::Conv1d(const mx::array& x, const std::string& stem, int padding,
                              int groups) const {
  return mx::add(
      qwen3_asr::Conv1d(x, Weight(stem + ".weight"), /*stride=*/1, padding, /*dilation=*/1, groups),
      Weight(stem + ".bias"));
}

mx::array CohereModel::Conv2d(const mx::array& x, const std::string& stem, int stride, int padding,
                              int groups) const {
  return mx::add(qwen3_asr::Conv2d(x, Weight(stem + ".weight"), {stride, stride},
                                   {padding, padding}, /*dilation=*/{1, 1}, groups),
                 Weight(stem + ".bias"));
}

mx::array CohereModel::Features(const std::vector<float>& samples) const {
  return NormalizeBands(LogMel(samples, window_, mel_filters_));
}

}  // namespace cohere_stt
