// The audio tower of Qwen3ASR: chunked convolutions, per-chunk positions, windowed attention.
#include "core/qwen3_asr_model.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <vector>

#include "core/audio_tokens.h"
#include "core/encoder_layer.h"
#include "core/fast_ops.h"
#include "core/layers.h"

namespace qwen3_asr {

namespace mx = mlx::core;

namespace {

constexpr float kLayerNormEps = 1e-5f;

// Sinusoidal positions [length, width], sines first; every chunk starts again at position 0.
mx::array SinusoidalPositions(int length, int width) {
  const int half = width / 2;
  // -ln(10000) / (half - 1), as a float.
  const float step = static_cast<float>(-9.210340371976184 / static_cast<double>(half - 1));
  auto inv = mx::exp(mx::multiply(mx::array(step), mx::arange(half, mx::float32)));
  auto angles = mx::multiply(mx::reshape(mx::arange(length, mx::float32), {length, 1}),
                             mx::reshape(inv, {1, half}));
  return mx::concatenate({mx::sin(angles), mx::cos(angles)}, 1);
}

// Frames of chunk j: min(chunk, frames - j * chunk), for every chunk that starts inside.
std::vector<int> ChunkLengths(int frames, int chunk) {
  std::vector<int> lengths;
  for (int start = 0; start < frames; start += chunk)
    lengths.push_back(std::min(chunk, frames - start));
  return lengths;
}

int KeptCount(int chunk_frames, AudioLayout layout) {
  return layout == AudioLayout::kReference ? ConvOutputFrames(chunk_frames)
                                           : AppTokenCount(chunk_frames);
}

}  // namespace

mx::array Qwen3ASR::Conv2d(const mx::array& x, const std::string& stem) const {
  auto y = qwen3_asr::Conv2d(x, checkpoint_.Weight(stem + ".weight"), /*stride=*/{2, 2},
                             /*padding=*/{1, 1}, /*dilation=*/{1, 1}, /*groups=*/1);
  return y + checkpoint_.Weight(stem + ".bias");
}

mx::array Qwen3ASR::AudioEncoderLayer(const mx::array& x, int index) const {
  // Every position of a window sees every position of the same window.
  return WhisperEncoderLayer(checkpoint_, x, "audio_tower.layers." + std::to_string(index),
                             encoder_attention_heads_);
}

mx::array Qwen3ASR::EncodeAudio(const mx::array& mel, AudioLayout layout) const {
  const int n_mels = mel.shape(0);
  const int frames = mel.shape(-1);
  const int chunk = 2 * n_window_;
  const std::vector<int> lengths = ChunkLengths(frames, chunk);
  const int longest = lengths.empty() ? 0 : *std::max_element(lengths.begin(), lengths.end());

  // All chunks go through the convolutions as one image batch [N, n_mels, Lmax, 1]: mel bins
  // as height, frames as width, one channel; a short last chunk is zero-padded.
  std::vector<mx::array> chunks;
  for (std::size_t j = 0; j < lengths.size(); ++j) {
    const int start = static_cast<int>(j) * chunk;
    auto piece = mx::slice(mel, {0, start}, {n_mels, start + lengths[j]});
    if (lengths[j] < longest) piece = mx::pad(piece, {{0, 0}, {0, longest - lengths[j]}});
    chunks.push_back(piece);
  }
  auto x = mx::expand_dims(mx::stack(chunks), -1);
  x = Gelu(Conv2d(x, "audio_tower.conv2d1"));
  x = Gelu(Conv2d(x, "audio_tower.conv2d2"));
  x = Gelu(Conv2d(x, "audio_tower.conv2d3"));  // [N, F', T', Ch]

  // Features per time step, channel-major: index = channel * F' + frequency.
  const int count = x.shape(0);
  const int steps = x.shape(2);
  x = mx::reshape(mx::transpose(x, {0, 2, 3, 1}), {count, steps, -1});
  x = checkpoint_.Linear(x, "audio_tower.conv_out");
  x = x + SinusoidalPositions(steps, d_model_);

  // Each chunk keeps its own count of tokens, never more than the convolutions produced.
  std::vector<mx::array> kept;
  std::vector<int> nominal;
  int total = 0;
  for (int j = 0; j < count; ++j) {
    nominal.push_back(KeptCount(lengths[j], layout));
    const int keep = std::min(steps, nominal.back());
    kept.push_back(mx::reshape(mx::slice(x, {j, 0, 0}, {j + 1, keep, d_model_}), {keep, d_model_}));
    total += keep;
  }
  auto rows = kept.size() == 1 ? kept.front() : mx::concatenate(kept, 0);

  // Attention windows of g chunks each. A window spans its chunks' nominal counts, cut at the
  // end of the rows: in the kTavuApp layout a short last chunk counts more tokens than it has.
  const int per_window = std::max(1, n_window_infer_ / chunk);
  std::vector<std::int32_t> window_sizes;
  int start = 0;
  for (int first = 0; first < count; first += per_window) {
    int nominal_size = 0;
    for (int j = first; j < std::min(first + per_window, count); ++j) nominal_size += nominal[j];
    const int end = std::min(total, start + nominal_size);
    if (end > start) window_sizes.push_back(end - start);
    start = end;
  }
  if (start < total) window_sizes.push_back(total - start);

  auto encoded = EncodeWindows(rows, window_sizes);
  auto out = checkpoint_.LayerNorm(encoded, "audio_tower.ln_post", kLayerNormEps);
  out = Gelu(checkpoint_.Linear(out, "audio_tower.proj1"));
  return checkpoint_.Linear(out, "audio_tower.proj2");
}

mx::array Qwen3ASR::EncodeWindows(const mx::array& rows,
                                  const std::vector<std::int32_t>& window_sizes) const {
  std::vector<int> starts;
  int start = 0;
  for (int size : window_sizes) {
    starts.push_back(start);
    start += size;
  }
  // Windows of one length share one batched pass through the layers, shortest length first.
  std::map<int, std::vector<int>> windows_by_length;
  for (std::size_t w = 0; w < window_sizes.size(); ++w) {
    windows_by_length[window_sizes[w]].push_back(static_cast<int>(w));
  }
  std::vector<std::optional<mx::array>> outputs(window_sizes.size());
  for (const auto& [length, windows] : windows_by_length) {
    std::vector<mx::array> batch;
    for (int w : windows)
      batch.push_back(mx::slice(rows, {starts[w], 0}, {starts[w] + length, d_model_}));
    auto x = mx::stack(batch);
    for (int i = 0; i < encoder_layers_; ++i) x = AudioEncoderLayer(x, i);
    for (std::size_t r = 0; r < windows.size(); ++r) {
      const int row = static_cast<int>(r);
      outputs[windows[r]] =
          mx::reshape(mx::slice(x, {row, 0, 0}, {row + 1, length, d_model_}), {length, d_model_});
    }
  }
  std::vector<mx::array> ordered;
  for (auto& output : outputs) ordered.push_back(std::move(*output));
  return ordered.size() == 1 ? ordered.front() : mx::concatenate(ordered, 0);
}

}  // namespace qwen3_asr
