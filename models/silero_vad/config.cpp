#include "models/silero_vad/config.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "core/checkpoint.h"

namespace silero_vad {

namespace {

void Refuse(const std::string& what) { throw std::runtime_error("Silero VAD config: " + what); }

}  // namespace

Config ReadConfig(const std::filesystem::path& dir) {
  // A folder, pipe or device in the file's place counts as unreadable; none is waited on.
  const auto text = qwen3_asr::ReadRegularFile(dir / "config.json");
  if (!text) throw std::runtime_error("cannot read config.json in " + dir.native());
  const auto root = nlohmann::json::parse(*text, /*cb=*/nullptr, /*allow_exceptions=*/true,
                                          /*ignore_comments=*/false);

  const auto& branch = root.at("branch_16k");
  // The first value that differs stops the reading; later keys are not looked at.
  if (branch.at("sample_rate").get<int>() != kSampleRate ||
      branch.at("chunk_size").get<int>() != kChunkSamples ||
      branch.at("context_size").get<int>() != kContextSamples) {
    throw std::runtime_error("unsupported Silero VAD branch configuration");
  }
  Config config;
  config.filter_length = branch.at("filter_length").get<std::int32_t>();
  config.hop_length = branch.at("hop_length").get<std::int32_t>();
  config.pad = branch.at("pad").get<std::int32_t>();
  config.cutoff = branch.at("cutoff").get<std::int32_t>();

  auto& options = config.default_timestamp_options;
  options.threshold = root.value("threshold", options.threshold);
  options.min_speech_duration_ms =
      root.value("min_speech_duration_ms", options.min_speech_duration_ms);
  options.min_silence_duration_ms =
      root.value("min_silence_duration_ms", options.min_silence_duration_ms);
  options.speech_pad_ms = root.value("speech_pad_ms", options.speech_pad_ms);

  // Values the network or the timestamp rules cannot run with are refused here rather than at
  // the first chunk: a zero stride, a reflection reaching before the window's first sample, no
  // frequency bins, or options that would turn ranges inside out.
  if (config.hop_length < 1) Refuse("hop_length must be at least 1");
  if (config.pad > kWindowSamples - 1) {
    Refuse("pad must be at most " + std::to_string(kWindowSamples - 1));
  }
  if (config.cutoff < 1) Refuse("cutoff must be at least 1");
  if (!(options.threshold >= 0.0f && options.threshold <= 1.0f)) {
    Refuse("threshold must be a number in [0, 1]");
  }
  if (options.min_speech_duration_ms < 0) Refuse("min_speech_duration_ms must not be negative");
  if (options.min_silence_duration_ms < 0) Refuse("min_silence_duration_ms must not be negative");
  if (options.speech_pad_ms < 0) Refuse("speech_pad_ms must not be negative");
  return config;
}

}  // namespace silero_vad
