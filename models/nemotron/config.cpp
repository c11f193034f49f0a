/*
 * Parses config.json into NemotronConfig and the front end's ProcessorConfig, range-checking every
 * JSON number so that an oversized value becomes a runtime_error naming its key rather than a
 * wrapped int. ReadNemotronConfig reads all fields first, then runs the shape check, then the kind
 * check (the causal 8x variant with in-range prompt indices), then the lower bounds the stream
 * needs. A missing key or a wrong type surfaces as the JSON library's own exception.
 */
#include "models/nemotron/config.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace nemotron {
namespace {

using Json = nlohmann::json;

constexpr char kShapeMessage[] =
    "Nemotron config: d_model must be even and split across n_heads, and vocab_size and "
    "num_classes must equal the vocabulary's size";
constexpr char kKindMessage[] =
    "only the causal, unnormalized 8x Nemotron streaming checkpoint is supported";

// Every message reads "Nemotron config: " plus key and complaint, e.g. "Nemotron config:
// max_symbols does not fit an int".
[[noreturn]] void Refuse(const std::string& key, const std::string& what) {
  throw std::runtime_error("Nemotron config: " + key + " " + what);
}

// A number converted to int as the JSON library converts it (fractions cut toward zero), but
// refused when no int holds it rather than wrapped. A value of another type is the library's
// type error.
int Int(const Json& value, const std::string& key) {
  // Integers are checked in their own 64-bit type before narrowing, because get<int> would wrap:
  // an unsigned 3000000000 exceeds the int maximum and is refused, while a signed -5 passes.
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
        Refuse(key, "does not fit an int");
      }
    } else {
      const auto number = value.get<std::int64_t>();
      if (number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max()) {
        Refuse(key, "does not fit an int");
      }
    }
    return value.get<int>();
  }
  // Floats are truncated toward zero, so 7.9 gives 7 and -7.9 gives -7. The range test is negated,
  // so NaN fails both comparisons and is refused, as are infinities.
  const double number = value.get<double>();
  const double truncated = std::trunc(number);
  if (!(truncated >= std::numeric_limits<int>::min() &&
        truncated <= std::numeric_limits<int>::max())) {
    Refuse(key, "does not fit an int");
  }
  return static_cast<int>(truncated);
}

bool Is(const Json& object, const char* key, const char* expected) {
  return object.at(key).get<std::string>() == expected;
}

bool IsFalse(const Json& object, const char* key) { return !object.at(key).get<bool>(); }

// Seconds times the sampling rate, rounded in double precision with halves away from zero.
int Samples(const Json& preprocessor, const char* key, int sampling_rate) {
  // For example, 0.025 s at 16000 Hz gives 400 samples and 0.01 s gives 160. A product landing
  // just below a whole number still rounds to it.
  const double rounded = std::round(preprocessor.at(key).get<double>() * sampling_rate);
  if (!(rounded >= std::numeric_limits<int>::min() && rounded <= std::numeric_limits<int>::max())) {
    Refuse(std::string("preprocessor.") + key, "does not fit an int in samples");
  }
  return static_cast<int>(rounded);
}

std::map<std::string, int> PromptDictionary(const Json& dictionary) {
  // Without this check an array would pass, since items() lists its elements under keys "0", "1",
  // and so on. The error is raised in the library's own type_error form.
  if (!dictionary.is_object()) {
    throw Json::type_error::create(
        302, std::string("type must be object, but is ") + dictionary.type_name(), &dictionary);
  }
  std::map<std::string, int> prompts;
  for (const auto& [language, index] : dictionary.items()) {
    // The key names the entry, e.g. "prompt.prompt_dictionary.en".
    prompts[language] = Int(index, "prompt.prompt_dictionary." + language);
  }
  return prompts;
}

// The size is widened to long long so it compares with the int counts without narrowing.
bool ShapeSupported(const Json& config, const NemotronConfig& c) {
  const auto vocabulary = static_cast<long long>(c.vocabulary.size());
  // The two counts are read only once the width checks have passed.
  return c.d_model % 2 == 0 && c.n_heads > 0 && c.d_model % c.n_heads == 0 &&
         Int(config.at("decoder").at("vocab_size"), "decoder.vocab_size") == vocabulary &&
         Int(config.at("joint").at("num_classes"), "joint.num_classes") == vocabulary;
}

bool KindSupported(const Json& config, const NemotronConfig& c) {
  const Json& encoder = config.at("encoder");
  if (c.subsampling_factor != 8 || !Is(encoder, "conv_context_size", "causal") ||
      !IsFalse(encoder, "xscaling") || !IsFalse(encoder, "use_bias") ||
      !Is(encoder, "conv_norm_type", "layer_norm") || !Is(config.at("joint"), "activation", "relu") ||
      !Is(config.at("preprocessor"), "normalize", "NA") || c.prompt_dictionary.empty()) {
    return false;
  }
  for (const auto& [language, index] : c.prompt_dictionary) {
    // Each index must be a column of the num_prompts-wide one-hot prompt, because ApplyPrompt
    // writes to that column unchecked.
    if (index < 0 || index >= c.num_prompts) return false;
  }
  return true;
}

}  // namespace

NemotronConfig ReadNemotronConfig(const nlohmann::json& config) {
  const Json& encoder = config.at("encoder");
  const Json& context = config.at("default_att_context_size");
  NemotronConfig c;
  c.features = Int(config.at("preprocessor").at("features"), "preprocessor.features");
  c.d_model = Int(encoder.at("d_model"), "encoder.d_model");
  c.n_heads = Int(encoder.at("n_heads"), "encoder.n_heads");
  c.n_layers = Int(encoder.at("n_layers"), "encoder.n_layers");
  c.subsampling_factor = Int(encoder.at("subsampling_factor"), "encoder.subsampling_factor");
  c.conv_kernel_size = Int(encoder.at("conv_kernel_size"), "encoder.conv_kernel_size");
  c.left_context = Int(context.at(0), "default_att_context_size[0]");
  c.right_context = Int(context.at(1), "default_att_context_size[1]");
  const Json& prompt = config.at("prompt");
  c.num_prompts = Int(prompt.at("num_prompts"), "prompt.num_prompts");
  c.prompt_dictionary = PromptDictionary(prompt.at("prompt_dictionary"));
  c.default_language = config.at("default_language").get<std::string>();
  c.pred_rnn_layers = Int(config.at("decoder").at("pred_rnn_layers"), "decoder.pred_rnn_layers");
  c.vocabulary = config.at("vocabulary").get<std::vector<std::string>>();
  // An absent or null max_symbols leaves the optional empty, meaning no limit per frame.
  if (config.is_object()) {
    const auto max_symbols = config.find("max_symbols");
    if (max_symbols != config.end() && !max_symbols->is_null()) {
      c.max_symbols = Int(*max_symbols, "max_symbols");
    }
  }

  // The shape check runs first, so a config failing both checks reports the shape message.
  if (!ShapeSupported(config, c)) throw std::runtime_error(kShapeMessage);
  if (!KindSupported(config, c)) throw std::runtime_error(kKindMessage);
  // Values the checks above let through but the stream cannot run with: it reads layer 0's
  // cache, pads with conv_kernel_size - 1 frames and keeps left-context frames of history.
  if (c.n_layers < 1) Refuse("encoder.n_layers", "must be at least 1");
  if (c.conv_kernel_size < 1) Refuse("encoder.conv_kernel_size", "must be at least 1");
  if (c.left_context < 0) Refuse("default_att_context_size[0]", "must not be negative");
  return c;
}

sortformer::ProcessorConfig ReadFrontEnd(const nlohmann::json& config) {
  // The sampling rate is read before window and hop, which are converted from seconds with it.
  const Json preprocessor = config.at("preprocessor");
  sortformer::ProcessorConfig front_end;
  front_end.sampling_rate = Int(preprocessor.at("sample_rate"), "preprocessor.sample_rate");
  front_end.feature_size = Int(preprocessor.at("features"), "preprocessor.features");
  front_end.n_fft = Int(preprocessor.at("n_fft"), "preprocessor.n_fft");
  front_end.win_length = Samples(preprocessor, "window_size", front_end.sampling_rate);
  front_end.hop_length = Samples(preprocessor, "window_stride", front_end.sampling_rate);
  front_end.preemphasis = preprocessor.at("preemph").get<float>();
  return front_end;
}

}  // namespace nemotron
