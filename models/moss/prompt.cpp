// The prompt of a MOSS transcription and the audio span inside it.
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/text.h"
#include "models/moss/transcriber.h"

namespace moss {

namespace {

const std::string kPlaceholder = "<|audio_pad|>";

}  // namespace

void ValidatePrompt(const std::optional<std::string>& prompt) {
  if (!prompt) return;
  const auto first = prompt->find(kPlaceholder);
  if (first != std::string::npos &&
      prompt->find(kPlaceholder, first + kPlaceholder.size()) != std::string::npos) {
    throw std::invalid_argument("prompt must carry at most one <|audio_pad|> placeholder");
  }
}

std::vector<std::int32_t> MossTranscriber::AudioSpanIds(int audio_tokens) const {
  const std::int32_t placeholder = model_.audio_token_id();
  const int n = audio_tokens;
  if (n < 1) return {};
  const std::vector<std::int32_t> plain(static_cast<std::size_t>(n), placeholder);
  const float rate = processor_.audio_tokens_per_second;
  const std::int64_t interval = processor_.time_marker_every_seconds;
  if (!processor_.enable_time_marker || interval < 1) return plain;
  // Placeholders between two markers: tokens per second x interval, truncated. Rates that are
  // not finite or give less than one placeholder per interval get no markers.
  const float step_seconds = rate * static_cast<float>(interval);
  if (!(step_seconds >= 1.0f)) return plain;
  // A step beyond every span places no marker (the last marker second falls below the
  // interval); the bound only keeps the conversion defined.
  const std::int64_t step = static_cast<std::int64_t>(std::min(step_seconds, 4e18f));
  // The last marker second: the span's length in seconds, truncated; at most n x interval.
  const float last_second_f = static_cast<float>(static_cast<unsigned>(n)) / rate;
  const std::int64_t last_second = static_cast<std::int64_t>(std::min(last_second_f, 8e18f));
  if (last_second < interval) return plain;

  std::vector<std::int32_t> span;
  std::int64_t emitted = 0;
  for (std::int64_t second = interval; second <= last_second; second += interval) {
    const std::int64_t position = (second / interval) * step;
    if (emitted < position) {
      span.insert(span.end(), static_cast<std::size_t>(position - emitted), placeholder);
      emitted = position;
    }
    for (const char digit : std::to_string(second)) {
      span.push_back(digit_ids_[static_cast<std::size_t>(digit - '0')]);
    }
  }
  if (emitted < n) span.insert(span.end(), static_cast<std::size_t>(n - emitted), placeholder);
  return span;
}

std::vector<std::int32_t> MossTranscriber::PromptIds(
    int audio_tokens, const std::optional<std::string>& prompt) const {
  ValidatePrompt(prompt);
  const std::string instruction =
      prompt && !qwen3_asr::StripUnicodeWhitespace(*prompt).empty() ? *prompt
                                                                    : kDefaultInstruction;
  // An instruction with the placeholder is the caller's whole chat template.
  const std::string text =
      instruction.find(kPlaceholder) != std::string::npos
          ? instruction
          : "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n"
            "<|audio_start|>" + kPlaceholder + "<|audio_end|>\n" + instruction +
                "<|im_end|>\n<|im_start|>assistant\n";
  const auto split = text.find(kPlaceholder);
  std::vector<std::int32_t> ids = tokenizer_.Encode(std::string_view(text).substr(0, split));
  const auto span = AudioSpanIds(audio_tokens);
  ids.insert(ids.end(), span.begin(), span.end());
  const auto after = tokenizer_.Encode(std::string_view(text).substr(split + kPlaceholder.size()));
  ids.insert(ids.end(), after.begin(), after.end());
  return ids;
}

}  // namespace moss
