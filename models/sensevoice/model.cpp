// The SAN-M encoder and the CTC head: query frames, position encoding, three groups of layers.
#include "models/sensevoice/model.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "app_port/activations.h"
#include "core/fast_ops.h"
#include "core/transcription_types.h"

namespace sensevoice {
namespace {

namespace mx = mlx::core;

constexpr float kNormEpsilon = 1e-5f;
// The event-and-emotion queries and the two text-normalisation queries of the embedding table.
constexpr int kEventQuery = 1;
constexpr int kEmotionQuery = 2;
constexpr int kWithItnQuery = 14;
constexpr int kWithoutItnQuery = 15;

mx::array Ids(std::initializer_list<int> ids) {
  return mx::array(std::vector<int>(ids).data(), {1, static_cast<int>(ids.size())}, mx::int32);
}

// Sines then cosines of positions 1 ... frames: [frames, 2 * half].
mx::array SinusoidalPositions(int frames, int half) {
  const double increment = -std::log(10000.0) / (std::max(half, 2) - 1);
  const mx::array inverse = mx::exp(mx::multiply(mx::arange(std::max(half, 1), mx::float32),
                                                 mx::array(static_cast<float>(increment))));
  const mx::array positions = mx::arange(1, frames + 1, mx::float32);
  const mx::array angles = mx::multiply(mx::expand_dims(positions, 1), mx::expand_dims(inverse, 0));
  return mx::concatenate({mx::sin(angles), mx::cos(angles)}, /*axis=*/1);
}

}  // namespace

mx::array SenseVoiceModel::LogProbabilities(const mx::array& features, int language_query,
                                            bool use_itn, const std::atomic<bool>* cancel) const {
  // A long pass stops within one layer of a cancel; evaluating layer by layer computes the same.
  const auto layer_done = [cancel](const mx::array& x) {
    if (cancel == nullptr) return;
    mx::eval(x);
    if (cancel->load()) throw qwen3_asr::TranscriptionCancelled();
  };
  const mx::array language = checkpoint.Embed(Ids({language_query}), "embed");
  const mx::array event_emotion = checkpoint.Embed(Ids({kEventQuery, kEmotionQuery}), "embed");
  const mx::array itn =
      checkpoint.Embed(Ids({use_itn ? kWithItnQuery : kWithoutItnQuery}), "embed");
  mx::array x =
      mx::concatenate({language, event_emotion, itn, mx::expand_dims(features, 0)}, /*axis=*/1);
  // The frames are input_size wide, yet the scale is that of the model width.
  x = mx::multiply(
      x, mx::array(static_cast<float>(std::sqrt(static_cast<double>(output_size))), x.dtype()));
  const int frames = x.shape(1);
  x = mx::add(x, mx::astype(SinusoidalPositions(frames, input_size / 2), x.dtype()));

  x = EncoderLayer(x, "encoder.encoders0.0", /*residual=*/input_size == output_size);
  layer_done(x);
  for (int i = 0; i + 1 < num_blocks; ++i) {
    x = EncoderLayer(x, "encoder.encoders." + std::to_string(i), /*residual=*/true);
    layer_done(x);
  }
  x = checkpoint.LayerNorm(x, "encoder.after_norm", kNormEpsilon);
  for (int i = 0; i < tp_blocks; ++i) {
    x = EncoderLayer(x, "encoder.tp_encoders." + std::to_string(i), /*residual=*/true);
    layer_done(x);
  }
  x = checkpoint.LayerNorm(x, "encoder.tp_norm", kNormEpsilon);

  const mx::array logits = checkpoint.Linear(x, "ctc.ctc_lo");
  const mx::array log_probs =
      mx::subtract(logits, mx::logsumexp(logits, /*axis=*/-1, /*keepdims=*/true));
  return mx::squeeze(log_probs, 0);
}

mx::array SenseVoiceModel::EncoderLayer(const mx::array& x, const std::string& prefix,
                                        bool residual) const {
  const int frames = x.shape(1);
  const int width = output_size;
  const int head_width = width / attention_heads;
  const std::string attention = prefix + ".self_attn";

  const mx::array h = checkpoint.LayerNorm(x, prefix + ".norm1", kNormEpsilon);
  const std::vector<mx::array> qkv =
      mx::split(checkpoint.Linear(h, attention + ".linear_q_k_v"), 3, /*axis=*/-1);
  const mx::array& v = qkv[2];

  // The memory block: a depthwise convolution over time on the values, with sanm_shift frames
  // of its window moved from the future to the past.
  const int left = (kernel_size - 1) / 2 + sanm_shift;
  const int right = kernel_size - 1 - left;
  const mx::array padded = mx::pad(v, {{0, 0}, {left, right}, {0, 0}});
  const mx::array& stored = checkpoint.Weight(attention + ".fsmn_block.weight");  // [D, 1, K]
  const mx::array kernel = mx::astype(mx::transpose(stored, {0, 2, 1}), v.dtype());
  const mx::array memory = mx::add(
      qwen3_asr::Conv1d(padded, kernel, /*stride=*/1, /*padding=*/0, /*dilation=*/1, width), v);

  auto heads = [&](const mx::array& t) {
    return mx::transpose(mx::reshape(t, {1, frames, attention_heads, head_width}), {0, 2, 1, 3});
  };
  const float scale = 1.0f / std::sqrt(static_cast<float>(head_width));
  mx::array attended =
      qwen3_asr::ScaledDotProductAttention(heads(qkv[0]), heads(qkv[1]), heads(v), scale);
  attended = mx::reshape(mx::transpose(attended, {0, 2, 1, 3}), {1, frames, width});
  attended = mx::add(checkpoint.Linear(attended, attention + ".linear_out"), memory);

  const mx::array y = residual ? mx::add(x, attended) : attended;
  const mx::array z = checkpoint.LayerNorm(y, prefix + ".norm2", kNormEpsilon);
  const mx::array hidden = app_port::Relu(checkpoint.Linear(z, prefix + ".feed_forward.w_1"));
  return mx::add(y, checkpoint.Linear(hidden, prefix + ".feed_forward.w_2"));
}

}  // namespace sensevoice
