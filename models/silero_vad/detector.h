#pragma once

#include <mlx/mlx.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "models/silero_vad/config.h"
#include "models/silero_vad/loader.h"
#include "models/silero_vad/model.h"
#include "models/silero_vad/timestamps.h"

namespace silero_vad {

// What a stream carries from one chunk to the next. A new state has no LSTM state and 64 zero
// samples of context.
struct StreamState {
  std::optional<mlx::core::array> h;  // [1, H] after the previous chunk; set together with c
  std::optional<mlx::core::array> c;  // [1, H]
  std::vector<float> context = std::vector<float>(kContextSamples, 0.0f);  // its last 64 samples
};

// The 16 kHz Silero voice-activity network: one speech probability per 512-sample chunk at
// 16 kHz. Constant after construction; only the StreamState a caller passes in changes.
class SileroVAD {
 public:
  // Loads config.json and the "vad_16k." tensors of every "*.safetensors" file in `dir`, checks
  // them and evaluates every weight. Throws on any failure; there is no half-loaded model.
  explicit SileroVAD(const std::filesystem::path& dir);

  // The speech probability of exactly 512 samples at `chunk`, continuing `state`. On an error
  // the state is left as it was.
  float Feed(const float* chunk, StreamState& state) const;

  // One probability per chunk of `chunks` consecutive 512-sample chunks at `samples`,
  // continuing `state`: bit for bit what Feed gives chunk by chunk, with the chunks' windows run
  // through the network together.
  std::vector<float> FeedChunks(const float* samples, std::size_t chunks, StreamState& state) const;

  // One probability per 512-sample chunk of a whole signal from a fresh state; the last chunk is
  // completed with zeros. ceil(n / 512) values for n samples; none for none.
  std::vector<float> PredictProbabilities(const std::vector<float>& samples) const;

  // A stored tensor by its name without the "vad_16k." prefix; std::runtime_error
  // "Silero VAD checkpoint is missing <name>" when absent.
  const mlx::core::array& Weight(const std::string& name) const;

  // x [batch, frames, in] convolved with "<name>.weight", plus "<name>.bias" when stored.
  mlx::core::array Conv1d(const mlx::core::array& x, const std::string& name, int stride,
                          int padding) const;

  const Config& config() const { return config_; }

  // Options for speech timestamps: the built-in defaults, overridden by config.json. Callers copy
  // and adjust them per request.
  TimestampOptions default_timestamp_options;

 private:
  // The probabilities [chunks] of `chunks` consecutive chunks at `samples`, the first window
  // starting with the 64 samples at `context`; runs the LSTM on from (h, c) [1, H] when they
  // hold, from zero otherwise, and leaves its last state there (the operation's outputs,
  // evaluated).
  void RunChunks(const float* samples, std::size_t chunks, const float* context,
                 std::optional<mlx::core::array>& h, std::optional<mlx::core::array>& c,
                 float* probabilities) const;

  Config config_;
  WeightMap tensors_;  // every "vad_16k." tensor, as stored
  Weights weights_;
  Network network_;  // views of weights_
  std::vector<mlx::core::array> network_arrays_;  // the arrays network_ views
};

}  // namespace silero_vad
