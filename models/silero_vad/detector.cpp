#include "models/silero_vad/detector.h"

#include <algorithm>
#include <stdexcept>

#include "models/silero_vad/model.h"

namespace silero_vad {

namespace mx = mlx::core;

namespace {

// Chunks whose windows go through the network together: enough to keep every pool thread busy
// with the windows' encoders, few enough that a block's windows and gate inputs stay small.
constexpr std::size_t kBlockChunks = 256;

}  // namespace

SileroVAD::SileroVAD(const std::filesystem::path& dir)
    : config_(ReadConfig(dir)),
      tensors_(LoadBranchTensors(dir)),
      weights_(BindWeights(tensors_, config_)) {
  default_timestamp_options = config_.default_timestamp_options;
  // Every weight is resident before the first chunk; requests never read weight files.
  std::vector<mx::array> all;
  for (const auto& [name, tensor] : tensors_) all.push_back(tensor);
  network_arrays_ = NetworkArrays(weights_);
  all.insert(all.end(), network_arrays_.begin(), network_arrays_.end());
  mx::eval(all);
  network_ = BindNetwork(weights_, config_);
}

float SileroVAD::Feed(const float* chunk, StreamState& state) const {
  return FeedChunks(chunk, 1, state).front();
}

void SileroVAD::RunChunks(const float* samples, std::size_t chunks, const float* context,
                          std::optional<mx::array>& h, std::optional<mx::array>& c,
                          float* probabilities) const {
  // Each window is the 64 samples before its chunk, then the chunk: the windows overlap, and the
  // first one starts with `context`. They go through the network a block at a time, one
  // evaluation per block, which bounds the windows held at once; each block runs on from the
  // state its predecessor left.
  std::vector<float> windows;
  for (std::size_t first = 0; first < chunks; first += kBlockChunks) {
    const std::size_t count = std::min(kBlockChunks, chunks - first);
    windows.resize(count * kWindowSamples);
    for (std::size_t i = 0; i < count; ++i) {
      float* window = windows.data() + i * kWindowSamples;
      const float* chunk = samples + (first + i) * kChunkSamples;
      std::copy(first + i == 0 ? context : chunk - kContextSamples,
                first + i == 0 ? context + kContextSamples : chunk, window);
      std::copy(chunk, chunk + kChunkSamples, window + kContextSamples);
    }
    std::optional<std::pair<mx::array, mx::array>> state;
    if (h) state.emplace(*h, *c);
    auto outputs = NetworkOperation(
        network_, network_arrays_,
        mx::array(windows.begin(), {static_cast<int>(count), kWindowSamples}, mx::float32), state);
    mx::eval(outputs);
    std::copy_n(outputs[0].data<float>(), count, probabilities + first);
    h = outputs[1];
    c = outputs[2];
  }
}

std::vector<float> SileroVAD::FeedChunks(const float* samples, std::size_t chunks,
                                         StreamState& state) const {
  if (chunks == 0) return {};
  const mx::Shape cell_shape{1, network_.hidden};
  if (state.context.size() != kContextSamples || state.h.has_value() != state.c.has_value() ||
      (state.h && (state.h->shape() != cell_shape || state.c->shape() != cell_shape))) {
    throw std::invalid_argument("Silero VAD stream state is malformed");
  }
  auto h = state.h;
  auto c = state.c;
  std::vector<float> probabilities(chunks);
  RunChunks(samples, chunks, state.context.data(), h, c, probabilities.data());

  // The state changes only once everything has been computed.
  state.h = std::move(h);
  state.c = std::move(c);
  const float* last = samples + chunks * kChunkSamples;
  state.context.assign(last - kContextSamples, last);
  return probabilities;
}

std::vector<float> SileroVAD::PredictProbabilities(const std::vector<float>& samples) const {
  std::vector<float> padded = samples;
  padded.resize((samples.size() + kChunkSamples - 1) / kChunkSamples * kChunkSamples, 0.0f);
  const std::size_t chunks = padded.size() / kChunkSamples;
  const std::vector<float> silence(kContextSamples, 0.0f);
  std::optional<mx::array> h;
  std::optional<mx::array> c;
  std::vector<float> probabilities(chunks);
  RunChunks(padded.data(), chunks, silence.data(), h, c, probabilities.data());
  return probabilities;
}

const mx::array& SileroVAD::Weight(const std::string& name) const {
  const auto found = tensors_.find(name);
  if (found == tensors_.end()) {
    throw std::runtime_error("Silero VAD checkpoint is missing " + name);
  }
  return found->second;
}

mx::array SileroVAD::Conv1d(const mx::array& x, const std::string& name, int stride,
                            int padding) const {
  auto y = mx::conv1d(x, Weight(name + ".weight"), stride, padding);
  const auto bias = tensors_.find(name + ".bias");
  return bias == tensors_.end() ? y : mx::add(y, bias->second);
}

}  // namespace silero_vad
