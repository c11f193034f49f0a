// Building a SenseVoiceModel from a model directory: weights, settings and their checks, the
// front-end tables and the CMVN statistics, in that order.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "models/sensevoice/model.h"

namespace sensevoice {
namespace {

namespace mx = mlx::core;
using Json = nlohmann::json;

constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

int RequiredInt(const Json& section, const char* key) { return section.at(key).get<int>(); }

// The values of one statistics block of a Kaldi "am.mvn" file: the tag line is followed by a
// "<LearnRateCoef>" line whose numbers stand between square brackets. Words that are not whole
// numbers are skipped.
std::vector<float> BracketedValues(const std::string& text, const std::string& tag) {
  const auto missing = [&] { return std::runtime_error("am.mvn has no " + tag + " statistics"); };
  const auto at_tag = text.find(tag);
  if (at_tag == std::string::npos) throw missing();
  const auto at_coef = text.find("<LearnRateCoef>", at_tag);
  if (at_coef == std::string::npos) throw missing();
  const auto open = text.find('[', at_coef);
  if (open == std::string::npos) throw missing();
  const auto close = text.find(']', open);
  if (close == std::string::npos) throw missing();

  std::istringstream words(text.substr(open + 1, close - open - 1));
  std::vector<float> values;
  for (std::string word; words >> word;) {
    char* end = nullptr;
    const float value = std::strtof(word.c_str(), &end);
    if (end == word.c_str() + word.size()) values.push_back(value);
  }
  return values;
}

std::string ReadWholeFile(const std::filesystem::path& path) {
  // A folder opens like a file here and then reads as empty; it is refused the same way.
  std::error_code ignored;
  std::ifstream in(path, std::ios::binary);
  if (!in || std::filesystem::is_directory(path, ignored)) {
    throw std::runtime_error("cannot read " + path.string());
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The smallest power of two not below length. Lengths are below 2^31 after the load checks, so
// the doubling ends; the guard keeps it from wrapping should that ever change.
int PowerOfTwoAtLeast(int length) {
  int size = 1;
  while (size < length) {
    if (size > std::numeric_limits<int>::max() / 2) {
      throw std::runtime_error(
          "SenseVoice config value frontend_conf.frame_length gives a window too long for an FFT");
    }
    size *= 2;
  }
  return size;
}

}  // namespace

SenseVoiceModel::SenseVoiceModel(const std::filesystem::path& model_dir)
    : SenseVoiceModel(qwen3_asr::ReadJson(model_dir / "config.json"), model_dir) {}

SenseVoiceModel::SenseVoiceModel(const Json& config, const std::filesystem::path& model_dir)
    : checkpoint(qwen3_asr::LoadSafetensors(model_dir), config), mel_filters(0.0f) {
  const Json& encoder = config.at("encoder_conf");
  const Json& frontend = config.at("frontend_conf");
  vocab_size = RequiredInt(config, "vocab_size");
  input_size = RequiredInt(config, "input_size");
  output_size = RequiredInt(encoder, "output_size");
  attention_heads = RequiredInt(encoder, "attention_heads");
  linear_units = RequiredInt(encoder, "linear_units");
  num_blocks = RequiredInt(encoder, "num_blocks");
  tp_blocks = RequiredInt(encoder, "tp_blocks");
  kernel_size = RequiredInt(encoder, "kernel_size");
  // Early configurations spell the key "sanm_shfit"; the correct spelling wins when both exist.
  sanm_shift = encoder.value("sanm_shift", encoder.value("sanm_shfit", 0));
  fs = RequiredInt(frontend, "fs");
  n_mels = RequiredInt(frontend, "n_mels");
  frame_length_ms = RequiredInt(frontend, "frame_length");
  frame_shift_ms = RequiredInt(frontend, "frame_shift");
  lfr_m = RequiredInt(frontend, "lfr_m");
  lfr_n = RequiredInt(frontend, "lfr_n");

  // Products and sums are taken in 64 bits so that no setting can wrap into a valid-looking one.
  const bool family = config.value("model_type", std::string("sensevoice")) == "sensevoice" &&
                      fs == 16000 && frontend.at("window").get<std::string>() == "hamming" &&
                      encoder.value("normalize_before", true) &&
                      std::int64_t{input_size} == std::int64_t{lfr_m} * n_mels &&
                      attention_heads >= 1 && output_size % attention_heads == 0 && lfr_m >= 1 &&
                      num_blocks >= 1 && lfr_n >= 1;
  if (!family) {
    throw std::runtime_error("only the pre-norm 16 kHz Hamming SenseVoice checkpoint is supported");
  }
  const std::int64_t window_product = std::int64_t{fs} * frame_length_ms;
  const std::int64_t hop_product = std::int64_t{fs} * frame_shift_ms;
  const bool shapes = window_product >= 2000 && hop_product >= 1000 && n_mels >= 1 &&
                      input_size % 2 == 0 && kernel_size >= 1 && sanm_shift >= 0 &&
                      (kernel_size - 1) / 2 + std::int64_t{sanm_shift} < kernel_size &&
                      tp_blocks >= 0 && vocab_size >= 1;
  if (!shapes) throw std::runtime_error("SenseVoice config has unsupported shapes");
  // window_length and hop_length are computed in 32 bits.
  if (window_product > kInt32Max) {
    throw std::runtime_error(
        "SenseVoice config value frontend_conf.frame_length gives a window beyond 32 bits");
  }
  if (hop_product > kInt32Max) {
    throw std::runtime_error(
        "SenseVoice config value frontend_conf.frame_shift gives a hop beyond 32 bits");
  }
  n_fft_ = PowerOfTwoAtLeast(window_length());

  const mx::array& embed = checkpoint.Weight("embed.weight");
  const mx::array& ctc = checkpoint.Weight("ctc.ctc_lo.weight");
  // Only the row counts are compared, so packed quantized tensors pass the same test. The query
  // ids run up to 15.
  if (embed.ndim() != 2 || embed.shape(0) < 16 || ctc.ndim() != 2 || ctc.shape(0) != vocab_size) {
    throw std::runtime_error(
        "SenseVoice checkpoint's embedding or CTC head does not match its config");
  }

  window = HammingWindow(window_length());
  const std::vector<float> bank = KaldiMelFilterBank(fs, n_fft_, n_mels);
  mel_filters = mx::array(bank.data(), {n_fft_ / 2 + 1, n_mels}, mx::float32);

  std::vector<float> shift;
  std::vector<float> scale;
  const auto mvn_path = model_dir / "am.mvn";
  std::error_code status_error;
  if (std::filesystem::status(mvn_path, status_error).type() !=
      std::filesystem::file_type::not_found) {
    const std::string text = ReadWholeFile(mvn_path);
    shift = BracketedValues(text, "<AddShift>");
    scale = BracketedValues(text, "<Rescale>");
  } else if (config.is_object() && config.contains("cmvn_means") && config.contains("cmvn_istd")) {
    // The configuration's means are added as they stand, like the "<AddShift>" values.
    shift = config.at("cmvn_means").get<std::vector<float>>();
    scale = config.at("cmvn_istd").get<std::vector<float>>();
  }
  if (!shift.empty()) {
    const auto width = static_cast<std::size_t>(input_size);
    if (shift.size() != width || scale.size() != width) {
      throw std::runtime_error("CMVN statistics must match input_size");
    }
    cmvn_shift = mx::array(shift.data(), {input_size}, mx::float32);
    cmvn_scale = mx::array(scale.data(), {input_size}, mx::float32);
    mx::eval(*cmvn_shift, *cmvn_scale);
  }
  mx::eval(mel_filters);
}

int SenseVoiceModel::window_length() const { return fs * frame_length_ms / 1000; }

int SenseVoiceModel::hop_length() const { return fs * frame_shift_ms / 1000; }

}  // namespace sensevoice
