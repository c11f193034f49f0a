/*
 * Reads a Parakeet config.json and checks it against the one architecture the loader handles.
 * ReadConfig turns bare non-finite literals into null before parsing. ReadParakeetConfig and
 * ReadFrontEnd pull the model sizes and the front-end settings out of the parsed object.
 * CheckSupported then refuses any layout or value the decoder cannot run. Missing keys and values
 * of the wrong type throw from nlohmann::json's at and get.
 */
#include "models/parakeet/config.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace parakeet {
namespace {

using Json = nlohmann::json;

// seconds * rate in single precision, cut toward zero; a product no int holds is refused
// rather than converted.
int SamplesOf(const Json& preprocessor, const char* key, int sampling_rate) {
  // E.g. a window_stride of 0.01 at 16000 Hz gives 160 samples.
  const float product = preprocessor.at(key).get<float>() * static_cast<float>(sampling_rate);
  const float truncated = std::trunc(product);
  // The upper bound is 2^31, written as the negated minimum because the int maximum has no exact
  // float; NaN fails both comparisons and is refused too.
  if (!(truncated >= static_cast<float>(std::numeric_limits<int>::min()) &&
        truncated < -static_cast<float>(std::numeric_limits<int>::min()))) {
    throw std::runtime_error(std::string("preprocessor.") + key + " is out of range");
  }
  return static_cast<int>(truncated);
}

bool Is(const Json& object, const char* key, const char* expected) {
  // A missing key or a non-string value throws rather than returning false.
  return object.at(key).get<std::string>() == expected;
}

bool ArchitectureSupported(const Json& config, const ParakeetConfig& parakeet) {
  // Besides the layout keys: an absent pad_to counts as 0, d_model must be even and divisible by
  // n_heads, and at least one duration must be listed.
  const Json& preprocessor = config.at("preprocessor");
  const Json& encoder = config.at("encoder");
  // Each key is read only once the checks before it have passed.
  return Is(config.at("decoding"), "model_type", "tdt") &&
         Is(preprocessor, "normalize", "per_feature") && Is(preprocessor, "window", "hann") &&
         preprocessor.value("pad_to", 0) == 0 && Is(encoder, "subsampling", "dw_striding") &&
         parakeet.subsampling_factor == 8 && !encoder.at("causal_downsampling").get<bool>() &&
         Is(encoder, "self_attention_model", "rel_pos") && !encoder.at("xscaling").get<bool>() &&
         Is(encoder, "conv_norm_type", "batch_norm") &&
         Is(config.at("joint").at("jointnet"), "activation", "relu") && parakeet.n_heads > 0 &&
         parakeet.d_model % 2 == 0 && parakeet.d_model % parakeet.n_heads == 0 &&
         !parakeet.durations.empty();
}

}  // namespace

std::string NullNonFiniteLiterals(const std::string& text) {
  // -Infinity is tried before Infinity so its minus sign is replaced along with it.
  static constexpr std::string_view kLiterals[] = {"-Infinity", "Infinity", "NaN"};
  std::string out;
  out.reserve(text.size());
  // Inside strings nothing is replaced, e.g. {"a": NaN, "b": "NaN"} becomes {"a": null, "b":
  // "NaN"}.
  bool in_string = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_string) {
      out += c;
      // An escaped quote must not end the string, so the backslash and the next character are
      // copied together; a backslash at the very end is copied alone.
      if (c == '\\' && i + 1 < text.size()) {
        out += text[i + 1];  // the escaped character, a quote included, stays in the string
        i += 2;
        continue;
      }
      if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
      out += c;
      ++i;
      continue;
    }
    bool replaced = false;
    for (std::string_view literal : kLiterals) {
      if (std::string_view(text).substr(i, literal.size()) == literal) {
        out += "null";
        i += literal.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

nlohmann::json ReadConfig(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / "config.json";
  std::ifstream in(path, std::ios::binary);
  std::error_code ignored;
  // A directory may open as a stream without error, so it is refused separately; the error code
  // keeps is_directory from throwing.
  if (!in || std::filesystem::is_directory(path, ignored)) {
    throw std::runtime_error("cannot read " + path.string());
  }
  std::ostringstream text;
  text << in.rdbuf();
  // Malformed JSON throws, and comments count as malformed.
  return Json::parse(NullNonFiniteLiterals(text.str()), /*cb=*/nullptr,
                     /*allow_exceptions=*/true, /*ignore_comments=*/false);
}

ParakeetConfig ReadParakeetConfig(const nlohmann::json& config) {
  const Json& preprocessor = config.at("preprocessor");
  const Json& encoder = config.at("encoder");
  const Json& decoding = config.at("decoding");
  ParakeetConfig parakeet;
  parakeet.features = preprocessor.at("features").get<int>();
  parakeet.d_model = encoder.at("d_model").get<int>();
  parakeet.n_heads = encoder.at("n_heads").get<int>();
  parakeet.n_layers = encoder.at("n_layers").get<int>();
  parakeet.subsampling_factor = encoder.at("subsampling_factor").get<int>();
  parakeet.pred_rnn_layers = config.at("decoder").at("prednet").at("pred_rnn_layers").get<int>();
  parakeet.vocabulary = config.at("joint").at("vocabulary").get<std::vector<std::string>>();
  parakeet.durations = decoding.at("durations").get<std::vector<int>>();

  // Only a JSON integer counts; absent, null, a fraction or a text leave 0, which is refused.
  const Json greedy = decoding.value("greedy", Json::object());
  // A greedy value that is not an object, null included, leaves max_symbols untouched.
  if (greedy.is_object()) {
    const Json max_symbols = greedy.value("max_symbols", Json());
    if (max_symbols.is_number_integer()) parakeet.max_symbols = max_symbols.get<int>();
  }
  return parakeet;
}

sortformer::ProcessorConfig ReadFrontEnd(const nlohmann::json& config, int features) {
  const Json& preprocessor = config.at("preprocessor");
  sortformer::ProcessorConfig front_end;
  // feature_size is the caller's value, not read from the preprocessor section.
  front_end.feature_size = features;
  front_end.sampling_rate = preprocessor.at("sample_rate").get<int>();
  front_end.n_fft = preprocessor.at("n_fft").get<int>();
  front_end.win_length = SamplesOf(preprocessor, "window_size", front_end.sampling_rate);
  front_end.hop_length = SamplesOf(preprocessor, "window_stride", front_end.sampling_rate);
  auto preemph = preprocessor.find("preemph");
  // Without a preemph key the coefficient is 0.97.
  front_end.preemphasis = preemph == preprocessor.end() ? 0.97f : preemph->get<float>();
  return front_end;
}

void CheckSupported(const nlohmann::json& config, const ParakeetConfig& parakeet) {
  // Checked first, so an unsupported layout is reported before any value error.
  if (!ArchitectureSupported(config, parakeet)) {
    throw std::runtime_error(
        "only the per-feature, dw-striding, rel_pos Parakeet TDT checkpoint is supported");
  }
  if (parakeet.max_symbols < 1) {
    throw std::runtime_error("decoding.greedy.max_symbols must be a positive integer");
  }
  // The decoding step stacks one state row per layer; with none there is nothing to stack.
  if (parakeet.pred_rnn_layers < 1) {
    throw std::runtime_error("decoder.prednet.pred_rnn_layers must be a positive integer");
  }
  // Zero durations pass; only negative ones are refused.
  for (int duration : parakeet.durations) {
    if (duration < 0) throw std::runtime_error("decoding.durations must be nonnegative");
  }
}

}  // namespace parakeet
