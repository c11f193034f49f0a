#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/sortformer/features.h"

namespace nemotron {

// The settings the network and the stream read from config.json.
struct NemotronConfig {
  int features = 0;            // mel bands
  int d_model = 0;             // encoder width
  int n_heads = 0;             // attention heads
  int n_layers = 0;            // conformer layers
  int subsampling_factor = 0;  // time reduction of the encoder; only 8 is supported
  int conv_kernel_size = 0;    // kernel of each layer's depthwise convolution
  int left_context = 0;        // encoder frames of attention history kept per layer
  int right_context = 0;       // look-ahead frames; the default step is right_context + 1 frames
  int num_prompts = 0;         // width of the one-hot language prompt
  std::map<std::string, int> prompt_dictionary;  // language -> prompt index
  std::string default_language;  // the prompt language when a request names none or an unknown
  int pred_rnn_layers = 0;       // LSTM layers of the prediction network
  std::vector<std::string> vocabulary;  // token texts by id; the blank id is the vocabulary size
  std::optional<int> max_symbols;       // most tokens at one encoder frame; absent: no limit
};

// The fields of NemotronConfig in the order they are read, then the shape check and the kind
// check. A missing key or a value of the wrong type is the JSON library's error; a failed check
// is a std::runtime_error, and so is a number no int holds or a value the network cannot run
// with (named by its key).
NemotronConfig ReadNemotronConfig(const nlohmann::json& config);

// The front end's settings from "preprocessor": window and hop are the seconds times the
// sampling rate rounded to the nearest sample, halves away from zero. Throws std::runtime_error
// naming the key for a count no int holds.
sortformer::ProcessorConfig ReadFrontEnd(const nlohmann::json& config);

}  // namespace nemotron
