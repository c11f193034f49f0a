#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/sortformer/features.h"

namespace parakeet {

// The settings the network and the decoding read from config.json.
struct ParakeetConfig {
  int features = 0;            // mel bands of the front end
  int d_model = 0;             // encoder width
  int n_heads = 0;             // attention heads
  int n_layers = 0;            // conformer layers
  int subsampling_factor = 0;  // time reduction of the encoder; only 8 is supported
  int pred_rnn_layers = 0;     // LSTM layers of the prediction network, at least 1
  std::vector<std::string> vocabulary;  // token texts by id; the blank id is the vocabulary size
  std::vector<int> durations;           // frame advance of each duration output, in output order
  int max_symbols = 0;                  // most tokens emitted at one encoder frame, at least 1
};

// dir / "config.json" as JSON, with the literals -Infinity, Infinity and NaN outside strings
// read as null. Throws std::runtime_error "cannot read <path>"; syntax errors pass through.
nlohmann::json ReadConfig(const std::filesystem::path& dir);

// The text with every -Infinity, Infinity and NaN outside JSON strings replaced by null; string
// contents (escaped quotes included) are left as they are.
std::string NullNonFiniteLiterals(const std::string& text);

// The fields of ParakeetConfig. A missing key or a value of the wrong type is the JSON
// library's error; max_symbols is 0 unless "decoding"/"greedy"/"max_symbols" is an integer.
ParakeetConfig ReadParakeetConfig(const nlohmann::json& config);

// The front end's settings from "preprocessor": window and hop are the seconds times the
// sampling rate in single precision, cut toward zero; pre-emphasis 0.97 when absent.
sortformer::ProcessorConfig ReadFrontEnd(const nlohmann::json& config, int features);

// Refuses, with std::runtime_error, a checkpoint of another architecture or front end, then a
// max_symbols or pred_rnn_layers below 1, then a negative duration.
void CheckSupported(const nlohmann::json& config, const ParakeetConfig& parakeet);

}  // namespace parakeet
