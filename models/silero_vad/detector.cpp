#include "models/silero_vad/detector.h"

#include <algorithm>
#include <stdexcept>

#include "models/silero_vad/model.h"

namespace silero_vad {

namespace mx = mlx::core;

namespace {

// Chunks whose windows go through the network together in PredictProbabilities: enough to
// amortise each operation's overhead, few enough that one block's graph stays small.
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
  for (const auto* layer : {&weights_.stft_conv, &weights_.conv1, &weights_.conv2, &weights_.conv3,
                            &weights_.conv4, &weights_.final_conv}) {
    all.push_back(layer->matrix);
    if (layer->bias) all.push_back(*layer->bias);
  }
  all.insert(all.end(), {weights_.lstm_wx_t, weights_.lstm_wh, weights_.lstm_bias});
  mx::eval(all);
}

float SileroVAD::Feed(const float* chunk, StreamState& state) const {
  return FeedChunks(chunk, 1, state).front();
}

mx::array SileroVAD::BlockGraph(const float* samples, std::size_t chunks, const float* context,
                                std::optional<qwen3_asr::LstmCell>& cell) const {
  // Each window is the 64 samples before its chunk, then the chunk: the windows overlap, and the
  // first one starts with `context`.
  std::vector<float> windows(chunks * kWindowSamples);
  for (std::size_t i = 0; i < chunks; ++i) {
    float* window = windows.data() + i * kWindowSamples;
    const float* chunk = samples + i * kChunkSamples;
    std::copy(i == 0 ? context : chunk - kContextSamples,
              i == 0 ? context + kContextSamples : chunk, window);
    std::copy(chunk, chunk + kChunkSamples, window + kContextSamples);
  }
  const mx::array input(windows.begin(), {static_cast<int>(chunks), kWindowSamples}, mx::float32);
  return Probabilities(weights_, RunLstm(weights_, GateInputs(weights_, config_, input), cell));
}

std::vector<float> SileroVAD::FeedChunks(const float* samples, std::size_t chunks,
                                         StreamState& state) const {
  if (chunks == 0) return {};
  if (state.context.size() != kContextSamples || state.h.has_value() != state.c.has_value()) {
    throw std::invalid_argument("Silero VAD stream state is malformed");
  }
  std::optional<qwen3_asr::LstmCell> cell;
  if (state.h) cell = qwen3_asr::LstmCell{*state.h, *state.c};
  const auto probabilities = BlockGraph(samples, chunks, state.context.data(), cell);
  mx::eval({probabilities, cell->h, cell->c});

  // The state changes only once everything has been computed.
  state.h = cell->h;
  state.c = cell->c;
  const float* last = samples + chunks * kChunkSamples;
  state.context.assign(last - kContextSamples, last);
  const float* values = probabilities.data<float>();
  return std::vector<float>(values, values + chunks);
}

std::vector<float> SileroVAD::PredictProbabilities(const std::vector<float>& samples) const {
  std::vector<float> padded = samples;
  padded.resize((samples.size() + kChunkSamples - 1) / kChunkSamples * kChunkSamples, 0.0f);
  const std::size_t chunks = padded.size() / kChunkSamples;
  const std::vector<float> silence(kContextSamples, 0.0f);
  // Block after block with the graphs chained through the LSTM state: each block is handed to
  // the array library as soon as it is built, so building the next one overlaps its evaluation.
  // The blocks are those FeedChunks would run, so the values are the same.
  std::optional<qwen3_asr::LstmCell> cell;
  std::vector<mx::array> blocks;
  for (std::size_t first = 0; first < chunks; first += kBlockChunks) {
    const float* block = padded.data() + first * kChunkSamples;
    blocks.push_back(BlockGraph(block, std::min(kBlockChunks, chunks - first),
                                first == 0 ? silence.data() : block - kContextSamples, cell));
    mx::async_eval({blocks.back(), cell->h, cell->c});
  }
  mx::eval(blocks);
  std::vector<float> probabilities;
  probabilities.reserve(chunks);
  for (const auto& block : blocks) {
    probabilities.insert(probabilities.end(), block.data<float>(),
                         block.data<float>() + block.size());
  }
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
