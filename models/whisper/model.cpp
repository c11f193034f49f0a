/*
 * Runs a Whisper network on MLX. Construction reads the configuration, builds the Hann window and
 * mel filter bank, prepares the weights and checks the shapes that later calls index without
 * checking. Encode turns samples into log-mel frames, passes them through two GELU convolutions
 * plus positions and pre-norm blocks, and applies a final norm. Decode takes tokens at an offset,
 * runs them through every decoder block against the encoded window, and returns the next-token
 * logits of the last token. Each block keeps per-layer caches: self-attention keys and values grow
 * with every call, while cross keys and values are built on the first call and reused for every
 * later call with the same caches.
 */
#include "models/whisper/model.h"

#include <cmath>
#include <bit>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "app_port/mel.h"
#include "core/fast_ops.h"
#include "core/layers.h"
#include "core/log_mel.h"
#include "models/whisper/loader.h"

namespace whisper {

namespace mx = mlx::core;

namespace {

constexpr int kFftSize = 400;
// One-sided bins of the 400-point FFT, 201, which are the rows of the filter bank.
constexpr int kBins = kFftSize / 2 + 1;
constexpr int kWindowFrames = 1500;

// [B, T, D] -> [B, heads, T, D / heads].
mx::array SplitHeads(const mx::array& x, int heads) {
  const int b = x.shape(0);
  const int t = x.shape(1);
  const int d = x.shape(2);
  // Needs d to be divisible by heads. The configuration enforces this for the encoder and the
  // constructor enforces it for the decoder.
  return mx::transpose(mx::reshape(x, {b, t, heads, d / heads}), {0, 2, 1, 3});
}

// The periodic Hann window of 400 samples, 0.5 (1 - cos(c n / 400)), in float32. The angle
// constant c is 0x40C90FDA, one unit in the last place below the float nearest 2π, as the
// reference front end computes it.
mx::array HannWindow() {
  const float c = std::bit_cast<float>(std::uint32_t{0x40C90FDA});
  const auto n = mx::astype(mx::arange(0, kFftSize, mx::int32), mx::float32);
  const auto angle = mx::divide(mx::multiply(mx::array(c), n), mx::array(float{kFftSize}));
  return mx::multiply(mx::array(0.5f), mx::subtract(mx::array(1.0f), mx::cos(angle)));
}

std::string ShapeText(const mx::array& a) {
  std::string text = "[";
  for (int i = 0; i < static_cast<int>(a.ndim()); ++i) {
    // For example, "[1500, 384]".
    text += (i ? ", " : "") + std::to_string(a.shape(i));
  }
  return text + "]";
}

std::string BlockPrefix(const char* stack, int index) {
  return std::string(stack) + ".blocks." + std::to_string(index);
}

// Without stored encoder positions, a sinusoidal table of n_audio_ctx × n_audio_state is made in
// conv1's type, so adding it keeps the encoder in that type. That is why conv1 must exist even
// then.
qwen3_asr::WeightMap PrepareWeights(qwen3_asr::WeightMap weights, const WhisperConfig& config,
                                    bool widen_half_precision) {
  const std::string positions = "encoder.positional_embedding";
  if (!weights.count(positions)) {
    const auto conv1 = weights.find("encoder.conv1.weight");
    if (conv1 == weights.end()) {
      throw std::runtime_error("checkpoint is missing encoder.conv1.weight");
    }
    weights.insert_or_assign(positions,
                             mx::astype(SinusoidalPositions(config.n_audio_ctx,
                                                            config.n_audio_state),
                                        conv1->second.dtype()));
  }
  // On this CPU MLX computes half precision in scalar code while float32 products run in
  // OpenBLAS (bench/whisper_bench.cpp: the encoder eight times faster). The layers' weights and
  // the token table keep their type: the products read them as stored, a decoding step in half
  // the bytes.
  if (widen_half_precision) {
    weights = qwen3_asr::WidenAllButProductWeights(std::move(weights), nlohmann::json::object());
  }
  return weights;
}

}  // namespace

// filter_bank_ and weights_ read config_ in their initialisers, so config_ must stay initialised
// before them.
WhisperModel::WhisperModel(const std::filesystem::path& directory, bool widen_half_precision)
    : config_(WhisperConfig::Read(directory)),
      window_(HannWindow()),
      filter_bank_(mx::array(app_port::SlaneyMelFilterBank(kFftSize, config_.n_mels).data(),
                             {kBins, config_.n_mels}, mx::float32)),
      weights_(PrepareWeights(LoadWhisperWeights(directory), config_, widen_half_precision),
               nlohmann::json::object()) {
  // Computed once here, so each LogMel reuses evaluated arrays instead of rebuilding them.
  mx::eval(window_, filter_bank_);

  // Shapes the network relies on without reading them from the configuration: a 30-second
  // window needs 1500 encoder positions, every decoder position needs a row, and the tied
  // output projection gives one logit per embedding row.
  const auto& encoder_positions = Weight("encoder.positional_embedding");
  // Encode slices only frames × width from this table, so extra rows or columns are allowed.
  if (encoder_positions.ndim() != 2 || encoder_positions.shape(0) < kWindowFrames ||
      encoder_positions.shape(1) < config_.n_audio_state) {
    throw std::runtime_error("encoder.positional_embedding must be at least [1500, " +
                             std::to_string(config_.n_audio_state) + "], got " +
                             ShapeText(encoder_positions));
  }
  const auto& embedding = Weight("decoder.token_embedding.weight");
  const auto& decoder_positions = Weight("decoder.positional_embedding");
  if (embedding.ndim() != 2 || embedding.shape(0) != config_.n_vocab) {
    throw std::runtime_error("decoder.token_embedding.weight must have n_vocab (" +
                             std::to_string(config_.n_vocab) + ") rows, got " +
                             ShapeText(embedding));
  }
  // SplitHeads divides the decoder width by n_text_head.
  if (embedding.shape(1) % config_.n_text_head != 0) {
    throw std::runtime_error("config.json n_text_head must divide the decoder width (" +
                             std::to_string(embedding.shape(1)) + "), got " +
                             std::to_string(config_.n_text_head));
  }
  // Decode takes rows offset through offset + n − 1, so offset + n must stay within n_text_ctx.
  if (decoder_positions.ndim() != 2 || decoder_positions.shape(0) < config_.n_text_ctx) {
    throw std::runtime_error("decoder.positional_embedding must have n_text_ctx (" +
                             std::to_string(config_.n_text_ctx) + ") rows, got " +
                             ShapeText(decoder_positions));
  }
}

const mx::array& WhisperModel::Weight(const std::string& name) const {
  return weights_.Weight(name);
}

mx::array WhisperModel::Linear(const mx::array& x, const std::string& name) const {
  return weights_.Linear(x, name);
}

mx::array WhisperModel::LayerNorm(const mx::array& x, const std::string& name) const {
  return weights_.LayerNorm(x, name, 1e-5f);
}

// x is channels-last [batch, frames, channels], as MLX convolutions expect. The bias adds one
// value per output channel.
mx::array WhisperModel::Conv1d(const mx::array& x, const std::string& name, int stride) const {
  const auto& weight = Weight(name + ".weight");
  const auto& bias = Weight(name + ".bias");
  return mx::add(mx::conv1d(x, weight, stride, /*padding=*/1, /*dilation=*/1, /*groups=*/1),
                 bias);
}

mx::array WhisperModel::Attention(const mx::array& x, const mx::array& keys,
                                  const mx::array& values, const std::string& name, int heads,
                                  const std::optional<mx::array>& mask) const {
  const int b = x.shape(0);
  const int t = x.shape(1);
  const int d = x.shape(2);
  const auto q = SplitHeads(Linear(x, name + ".query"), heads);
  // The scale comes from x's own width; for example, d 512 with 8 heads gives 64^-0.5 = 0.125.
  const float scale = std::pow(static_cast<float>(d / heads), -0.5f);
  const auto o = qwen3_asr::ScaledDotProductAttention(q, keys, values, scale,
                                                      /*mask_mode=*/"", mask);
  return Linear(mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {b, t, d}), name + ".out");
}

// A pre-norm block: each sub-layer reads a normalised copy and adds its output to the unnormalised
// stream. Encoder attention has no mask, so every frame sees all frames.
mx::array WhisperModel::EncoderLayer(const mx::array& x, int index) const {
  const std::string p = BlockPrefix("encoder", index);
  const auto h = LayerNorm(x, p + ".attn_ln");
  const auto k = SplitHeads(Linear(h, p + ".attn.key"), config_.n_audio_head);
  const auto v = SplitHeads(Linear(h, p + ".attn.value"), config_.n_audio_head);
  const auto y = mx::add(x, Attention(h, k, v, p + ".attn", config_.n_audio_head, std::nullopt));
  const auto m = LayerNorm(y, p + ".mlp_ln");
  return mx::add(y, Linear(qwen3_asr::Gelu(Linear(m, p + ".mlp1")), p + ".mlp2"));
}

mx::array WhisperModel::LogMel(const std::vector<float>& samples) const {
  const auto x = mx::array(samples.data(), {static_cast<int>(samples.size())}, mx::float32);
  return mx::expand_dims(qwen3_asr::WhisperLogMel(x, window_, filter_bank_), 0);
}

mx::array WhisperModel::Encode(const std::vector<float>& samples) const {
  const auto& conv1 = Weight("encoder.conv1.weight");
  // The log-mel is cast to conv1's type so the convolutions run in the weights' precision.
  auto x = mx::astype(LogMel(samples), conv1.dtype());
  x = qwen3_asr::Gelu(Conv1d(x, "encoder.conv1", /*stride=*/1));
  x = qwen3_asr::Gelu(Conv1d(x, "encoder.conv2", /*stride=*/2));
  const int frames = x.shape(1);
  const int width = x.shape(2);
  // Frame t receives position row t, for the first frames rows and width columns only.
  x = mx::add(x, mx::slice(Weight("encoder.positional_embedding"), {0, 0}, {frames, width}));
  for (int i = 0; i < config_.n_audio_layer; ++i) {
    x = EncoderLayer(x, i);
    // Evaluating after each block bounds the lazy graph to one layer instead of the whole encoder.
    mx::eval(x);
  }
  return LayerNorm(x, "encoder.ln_post");
}

mx::array WhisperModel::Decode(const mx::array& tokens, int offset, const mx::array& encoded,
                               std::vector<DecoderLayerCache>& caches) const {
  const int n = tokens.shape(1);
  // For example, a 4-token prompt at offset 0 takes positions 0–3, and the next single token comes
  // at offset 4.
  const auto positions = mx::arange(offset, offset + n, mx::int32);
  const auto& embedding = Weight("decoder.token_embedding.weight");
  auto x = mx::take(embedding, tokens, /*axis=*/0);
  x = mx::add(x, mx::expand_dims(mx::take(Weight("decoder.positional_embedding"), positions,
                                          /*axis=*/0),
                                 0));
  // Every cached key precedes a single new token, so only a prompt needs the causal mask.
  std::optional<mx::array> mask;
  if (n >= 2) {
    // Rows are the new tokens and columns are all keys, cached ones included. For offset 2 and n
    // 2, row 0 (position 2) allows keys 0–2 and row 1 allows keys 0–3.
    const int total = offset + n;
    const auto keys = mx::reshape(mx::arange(0, total, mx::int32), {1, total});
    const auto allowed = mx::less_equal(keys, mx::reshape(positions, {n, 1}));
    mask = mx::where(allowed, mx::zeros({n, total}, x.dtype()),
                     mx::full({n, total}, mx::astype(mx::array(-1e9f), x.dtype())));
  }
  for (int i = 0; i < config_.n_text_layer; ++i) {
    // caches needs one entry per decoder block; at() throws std::out_of_range when there are
    // fewer.
    x = DecoderLayer(x, i, encoded, mask, caches.at(static_cast<std::size_t>(i)));
  }
  x = LayerNorm(x, "decoder.ln");
  const int width = x.shape(2);
  // Only the last token's state is kept. The slice reads batch element 0, and the reshape to
  // [width] holds only for batch 1.
  const auto last = mx::reshape(mx::slice(x, {0, n - 1, 0}, {1, n, width}), {width});
  return weights_.TiedProjection(last, "decoder.token_embedding");
}

mx::array WhisperModel::DecoderLayer(const mx::array& x, int index, const mx::array& encoded,
                                     const std::optional<mx::array>& mask,
                                     DecoderLayerCache& cache) const {
  const std::string p = BlockPrefix("decoder", index);
  const int heads = config_.n_text_head;
  const auto h = LayerNorm(x, p + ".attn_ln");
  auto k = SplitHeads(Linear(h, p + ".attn.key"), heads);
  auto v = SplitHeads(Linear(h, p + ".attn.value"), heads);
  // On the first call the cache is empty. Later calls append the new keys along the time axis,
  // which is axis 2 after SplitHeads.
  if (cache.self_keys) {
    k = mx::concatenate({*cache.self_keys, k}, /*axis=*/2);
    v = mx::concatenate({*cache.self_values, v}, /*axis=*/2);
  }
  // The stored keys include this call's tokens, so the next call's single token attends to them.
  cache.self_keys = k;
  cache.self_values = v;
  auto y = mx::add(x, Attention(h, k, v, p + ".attn", heads, mask));

  // The cross keys and values are laid out head by head once per window: as views of the
  // projection, every step's attention would gather them again (1500 positions, every head).
  if (!cache.cross_keys) {
    // Built only while empty, so decoding a new window needs fresh caches; reusing them would
    // attend to the previous window's encoding.
    cache.cross_keys = mx::contiguous(SplitHeads(Linear(encoded, p + ".cross_attn.key"), heads));
    cache.cross_values =
        mx::contiguous(SplitHeads(Linear(encoded, p + ".cross_attn.value"), heads));
  }
  const auto c = LayerNorm(y, p + ".cross_attn_ln");
  y = mx::add(y, Attention(c, *cache.cross_keys, *cache.cross_values, p + ".cross_attn", heads,
                           std::nullopt));
  const auto m = LayerNorm(y, p + ".mlp_ln");
  return mx::add(y, Linear(qwen3_asr::Gelu(Linear(m, p + ".mlp1")), p + ".mlp2"));
}

}  // namespace whisper
