/*
 * Runs the audio side of the MOSS network and joins it with the prompt for the decoder.
 * ChunkFeatures cuts one chunk's samples into 30-second log-mel windows and counts each window's
 * audio tokens. EncodeAudio turns those windows into audio rows through two convolutions, the
 * encoder layers and the adaptor. InputEmbeddings splices those rows into the embedded prompt at
 * its placeholder runs. WindowTokenCount's counts must match both the frames each window keeps and
 * the placeholders in the prompt; otherwise EncodeAudio or InputEmbeddings throws.
 */
#include "models/moss/model.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "core/encoder_layer.h"
#include "core/layers.h"
#include "core/log_mel.h"
#include "models/moss/loader.h"

namespace moss {

namespace mx = mlx::core;

namespace {

constexpr float kLayerNormEps = 1e-5f;
const std::string kDecoderPrefix = "model.language_model";
const std::string kEncoderPrefix = "model.whisper_encoder";
const std::string kEmbeddingTable = kDecoderPrefix + ".embed_tokens.weight";

}  // namespace

// This is the ceiling of samples / (320 x merge). With merge 4, 1 sample and 1280 samples each
// give 1 token, 1281 give 2, and a full window of 480000 gives 375.
int WindowTokenCount(int samples, int merge_size) {
  return (samples - 1) / (kSamplesPerEncoderFrame * merge_size) + 1;
}

// Each whole window counts a full window's tokens and the remainder its partial count. E.g.
// 1,000,000 samples with merge 4 are 2 windows (750 tokens) plus 40000 samples (32 tokens), 782 in
// all.
int AudioTokenCount(std::int64_t count, int merge_size) {
  const std::int64_t whole = count / kWindowSamples;
  const int rest = static_cast<int>(count % kWindowSamples);
  const std::int64_t tokens = whole * WindowTokenCount(kWindowSamples, merge_size) +
                              (rest > 0 ? WindowTokenCount(rest, merge_size) : 0);
  // Clamped to the largest int, so a huge count does not wrap on the narrowing cast.
  return static_cast<int>(std::min<std::int64_t>(tokens, std::numeric_limits<int>::max()));
}

MossSttDiarize::MossSttDiarize(const std::filesystem::path& model_dir)
    : MossSttDiarize(qwen3_asr::ReadJson(model_dir / "config.json"), model_dir) {}

// Member order matters. checkpoint_ is built before decoder_, which is handed the checkpoint.
// config_ is read in the body because its check needs vocabulary_size() from the loaded embedding
// table.
MossSttDiarize::MossSttDiarize(const nlohmann::json& config, const std::filesystem::path& model_dir)
    : checkpoint_(LoadMossWeights(model_dir, config), config),
      decoder_(checkpoint_, kDecoderPrefix, ReadTextConfig(config)) {
  config_ = ReadMossConfig(config, vocabulary_size());
  // An absent key counts as tied. The loader drops lm_head.weight, so only the tied embedding can
  // serve as the output layer.
  if (!config.value("tie_word_embeddings", true)) {
    throw std::runtime_error("untied output embeddings are not supported");
  }
}

std::int64_t MossSttDiarize::vocabulary_size() const {
  return checkpoint_.Weight(kEmbeddingTable).shape(0);
}

mx::array MossSttDiarize::Conv1d(const mx::array& x, const std::string& stem, int stride) const {
  // Padding of 1 with the 3-wide kernel keeps the frame count at stride 1 and halves it at stride
  // 2, so 3000 mel frames become 1500.
  auto y = mx::conv1d(x, checkpoint_.Weight(stem + ".weight"), stride, /*padding=*/1,
                      /*dilation=*/1, /*groups=*/1);
  return y + checkpoint_.Weight(stem + ".bias");
}

mx::array MossSttDiarize::WhisperEncoderLayer(const mx::array& x, int layer) const {
  return qwen3_asr::WhisperEncoderLayer(
      checkpoint_, x, kEncoderPrefix + ".layers." + std::to_string(layer),
      config_.encoder_attention_heads);
}

mx::array MossSttDiarize::EncodeAudio(const mx::array& features,
                                      const std::vector<int>& window_tokens,
                                      int windows_per_group) const {
  const int windows = static_cast<int>(window_tokens.size());
  // The rank, the window count and the mel width are checked before any graph is built, so a
  // mismatch surfaces as std::invalid_argument.
  if (features.ndim() != 3 || features.shape(0) != windows || windows < 1 ||
      features.shape(2) != config_.num_mel_bins) {
    throw std::invalid_argument("audio features must be [windows, frames, " +
                                std::to_string(config_.num_mel_bins) + "], one per window count");
  }
  if (windows_per_group < 1) throw std::invalid_argument("windows_per_group must be at least 1");
  const int merge = config_.audio_merge_size;
  // The features are cast to the first kernel's stored type, so the convolution inputs agree in
  // type.
  const mx::Dtype conv_type = checkpoint_.Weight(kEncoderPrefix + ".conv1.weight").dtype();
  const mx::array& positions = checkpoint_.Weight(kEncoderPrefix + ".embed_positions.weight");

  // Each window keeps the frames of its own audio tokens; a group is evaluated before the next
  // one is built, so only one group's attention scores are alive at a time.
  std::vector<mx::array> pieces;
  // Groups cover windows [first, last); with 10 windows and 4 per group, they are 0-3, 4-7 and
  // 8-9.
  for (int first = 0; first < windows; first += windows_per_group) {
    const int last = std::min(windows, first + windows_per_group);
    auto x = mx::slice(features, {first, 0, 0}, {last, features.shape(1), features.shape(2)});
    x = mx::astype(x, conv_type);
    x = qwen3_asr::Gelu(Conv1d(x, kEncoderPrefix + ".conv1", 1));
    x = qwen3_asr::Gelu(Conv1d(x, kEncoderPrefix + ".conv2", 2));
    const int frames = x.shape(1);
    const int width = x.shape(2);
    // The frame count after conv2 sets how many position rows are needed; a shorter table is
    // refused rather than sliced past its end.
    if (positions.shape(0) < frames) {
      throw std::runtime_error("model.whisper_encoder.embed_positions.weight has " +
                               std::to_string(positions.shape(0)) + " rows, fewer than " +
                               std::to_string(frames) + " encoder frames");
    }
    x = x + mx::slice(positions, {0, 0}, {frames, width});
    for (int layer = 0; layer < config_.encoder_layers; ++layer) x = WhisperEncoderLayer(x, layer);
    x = checkpoint_.LayerNorm(x, kEncoderPrefix + ".layer_norm", kLayerNormEps);

    std::vector<mx::array> group;
    for (int j = first; j < last; ++j) {
      // Each window keeps only its first tokens x merge frames, dropping frames that cover only
      // zero fill. For example, 375 tokens with merge 4 keep all 1500 frames.
      const int kept = window_tokens[static_cast<std::size_t>(j)] * merge;
      if (window_tokens[static_cast<std::size_t>(j)] < 1 || kept > frames) {
        throw std::invalid_argument("window " + std::to_string(j) + " asks for " +
                                    std::to_string(kept) + " of its " + std::to_string(frames) +
                                    " encoder frames");
      }
      group.push_back(mx::slice(x, {j - first, 0, 0}, {j - first + 1, kept, width}));
    }
    mx::eval(group);
    pieces.insert(pieces.end(), group.begin(), group.end());
  }

  // Kept frames of all windows are joined along the frame axis. Each window keeps a multiple of
  // merge frames, so no merged token mixes two windows.
  auto merged = pieces.size() == 1 ? pieces.front() : mx::concatenate(pieces, 1);
  const int frames = merged.shape(1);
  // Consecutive groups of merge frames become one row of merge x width values; e.g. 1500 frames of
  // width W with merge 4 become 375 rows of width 4W.
  merged = mx::reshape(merged, {1, frames / merge, merge * merged.shape(2)});
  auto y = checkpoint_.Linear(merged, "model.vq_adaptor.layers.0");
  y = checkpoint_.Linear(qwen3_asr::Silu(y), "model.vq_adaptor.layers.2");
  y = checkpoint_.LayerNorm(y, "model.vq_adaptor.layers.3", config_.rms_norm_eps);
  y = mx::reshape(y, {frames / merge, y.shape(-1)});
  // The type the decoder's embeddings come in: the stored type of a plain table, the type of
  // the dequantized rows of a quantized one.
  const mx::Dtype embedding_type = decoder_.EmbedTokens(mx::zeros({1, 1}, mx::int32)).dtype();
  return mx::astype(y, embedding_type);
}

ChunkAudio MossSttDiarize::ChunkFeatures(const float* samples, int count) const {
  if (count < 1) throw std::invalid_argument("audio must contain at least one sample");
  // features starts as a scalar and is replaced by the stacked windows below.
  ChunkAudio audio{mx::array(0.0f), {}, 0};
  std::vector<mx::array> windows;
  // Windows start every 480000 samples, and the last takes the remainder. For example, 1,000,000
  // samples give 480000, 480000 and 40000, and the short one is zero-filled to a full window's
  // features.
  for (int start = 0; start < count; start += kWindowSamples) {
    const int length = std::min(kWindowSamples, count - start);
    windows.push_back(
        qwen3_asr::WhisperWindowFeatures(samples + start, length, config_.num_mel_bins));
    audio.window_tokens.push_back(WindowTokenCount(length, config_.audio_merge_size));
    audio.total_tokens += audio.window_tokens.back();
  }
  audio.features = mx::stack(windows);
  return audio;
}

mx::array MossSttDiarize::InputEmbeddings(const std::vector<std::int32_t>& ids,
                                          const mx::array& audio) const {
  const std::int32_t placeholder = config_.audio_token_id;
  const auto placeholders = std::count(ids.begin(), ids.end(), placeholder);
  // Each placeholder id takes exactly one audio row; a different count would misalign audio and
  // prompt.
  if (audio.ndim() != 2 || placeholders != audio.shape(0)) {
    throw std::runtime_error("audio features and audio tokens do not match");
  }
  const int length = static_cast<int>(ids.size());
  // The whole prompt is embedded once, placeholders included; the placeholders' rows are then
  // replaced by audio rows.
  auto embedded = decoder_.EmbedTokens(mx::array(ids.data(), {1, length}, mx::int32));
  const int hidden = embedded.shape(2);
  auto text = mx::reshape(embedded, {length, hidden});

  // Text pieces come from the embedded ids, placeholder runs from the audio rows in order.
  std::vector<mx::array> pieces;
  int row = 0;
  int piece_start = 0;
  // For example, ids [a, P, P, b] give text rows [0,1), audio rows [0,2) and text rows [3,4). row
  // advances by each run's length, so several runs take consecutive audio rows.
  for (int i = 0; i < length;) {
    if (ids[static_cast<std::size_t>(i)] != placeholder) {
      ++i;
      continue;
    }
    int run_end = i;
    while (run_end < length && ids[static_cast<std::size_t>(run_end)] == placeholder) ++run_end;
    if (i > piece_start) pieces.push_back(mx::slice(text, {piece_start, 0}, {i, hidden}));
    pieces.push_back(mx::slice(audio, {row, 0}, {row + run_end - i, audio.shape(1)}));
    row += run_end - i;
    piece_start = i = run_end;
  }
  if (length > piece_start) pieces.push_back(mx::slice(text, {piece_start, 0}, {length, hidden}));
  auto joined = pieces.size() == 1 ? pieces.front() : mx::concatenate(pieces, 0);
  auto input = mx::expand_dims(joined, 0);
  mx::eval(input);
  return input;
}

}  // namespace moss
