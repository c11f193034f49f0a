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

// The values of a stream's [1, H] state array.
std::vector<float> StateValues(const mx::array& part) {
  auto values = part;
  if (values.dtype() != mx::float32 || values.status() == mx::array::Status::unscheduled ||
      !values.flags().row_contiguous) {
    values = mx::contiguous(mx::astype(values, mx::float32));
  }
  if (values.status() != mx::array::Status::available) mx::eval(values);
  return std::vector<float>(values.data<float>(), values.data<float>() + values.size());
}

}  // namespace

SileroVAD::SileroVAD(const std::filesystem::path& dir)
    : config_(ReadConfig(dir)),
      tensors_(LoadBranchTensors(dir)),
      weights_(BindWeights(tensors_, config_)) {
  default_timestamp_options = config_.default_timestamp_options;
  // Every weight is resident before the first chunk; requests never read weight files.
  std::vector<mx::array> all;
  for (const auto& [name, tensor] : tensors_) all.push_back(tensor);
  for (const auto* layer : {&weights_.stft_conv, &weights_.conv1, &weights_.conv2, &weights_.conv3,
                            &weights_.conv4, &weights_.final_conv}) {
    all.push_back(layer->matrix);
    if (layer->bias) all.push_back(*layer->bias);
  }
  all.insert(all.end(), {weights_.lstm_wx_t, weights_.lstm_wh, weights_.lstm_bias});
  mx::eval(all);
  network_ = BindNetwork(weights_, config_);
}

float SileroVAD::Feed(const float* chunk, StreamState& state) const {
  return FeedChunks(chunk, 1, state).front();
}

void SileroVAD::RunChunks(const float* samples, std::size_t chunks, const float* context,
                          bool state, std::vector<float>& h, std::vector<float>& c,
                          float* probabilities) const {
  // Each window is the 64 samples before its chunk, then the chunk: the windows overlap, and the
  // first one starts with `context`. They go through the network a block at a time, which bounds
  // this thread's buffers.
  thread_local std::vector<float> windows;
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
    RunNetwork(network_, windows.data(), static_cast<int>(count), state || first > 0, h.data(),
               c.data(), probabilities + first);
  }
}

std::vector<float> SileroVAD::FeedChunks(const float* samples, std::size_t chunks,
                                         StreamState& state) const {
  if (chunks == 0) return {};
  const int hidden = network_.hidden;
  const mx::Shape cell_shape{1, hidden};
  if (state.context.size() != kContextSamples || state.h.has_value() != state.c.has_value() ||
      (state.h && (state.h->shape() != cell_shape || state.c->shape() != cell_shape))) {
    throw std::invalid_argument("Silero VAD stream state is malformed");
  }
  auto h = state.h ? StateValues(*state.h) : std::vector<float>(hidden, 0.0f);
  auto c = state.c ? StateValues(*state.c) : std::vector<float>(hidden, 0.0f);
  std::vector<float> probabilities(chunks);
  RunChunks(samples, chunks, state.context.data(), state.h.has_value(), h, c,
            probabilities.data());

  // The state changes only once everything has been computed.
  state.h = mx::array(h.begin(), cell_shape, mx::float32);
  state.c = mx::array(c.begin(), cell_shape, mx::float32);
  const float* last = samples + chunks * kChunkSamples;
  state.context.assign(last - kContextSamples, last);
  return probabilities;
}

std::vector<float> SileroVAD::PredictProbabilities(const std::vector<float>& samples) const {
  std::vector<float> padded = samples;
  padded.resize((samples.size() + kChunkSamples - 1) / kChunkSamples * kChunkSamples, 0.0f);
  const std::size_t chunks = padded.size() / kChunkSamples;
  const std::vector<float> silence(kContextSamples, 0.0f);
  std::vector<float> h(network_.hidden, 0.0f);
  std::vector<float> c(network_.hidden, 0.0f);
  std::vector<float> probabilities(chunks);
  RunChunks(padded.data(), chunks, silence.data(), /*state=*/false, h, c, probabilities.data());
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
