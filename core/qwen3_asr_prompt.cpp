// The text side of the Qwen3-ASR transcriber: the chat prompt, the answer's language header and
// the retained prefix of the realtime session.
#include "core/qwen3_asr_transcriber.h"

#include <algorithm>

#include "core/text.h"

namespace qwen3_asr {

namespace {

std::string AsciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The language named by the answer's header ("language English"), or the whole header when it
// is not of that form; none for an empty header or the name "None".
std::optional<std::string> HeaderLanguage(const std::string& header) {
  const std::size_t space = header.find(' ');
  if (space != std::string::npos && AsciiLower(header.substr(0, space)) == "language") {
    std::string name = Strip(header.substr(space + 1));
    if (name.empty() || AsciiLower(name) == "none") return std::nullopt;
    return name;
  }
  if (header.empty()) return std::nullopt;
  return header;
}

}  // namespace

std::vector<std::int32_t> Qwen3ASRTranscriber::PromptIds(
    int audio_tokens, const TranscriptionOptions& options) const {
  std::string pads;
  for (int i = 0; i < audio_tokens; ++i) pads += "<|audio_pad|>";
  const std::string prompt = Strip(options.prompt.value_or(""));
  const std::string turns = "<|im_end|>\n<|im_start|>user\n<|audio_start|>" + pads +
                            "<|audio_end|><|im_end|>\n<|im_start|>assistant\n";
  const std::optional<std::string> language = NormalizeLanguage(options.language.value_or(""));
  // Template text may hold added tokens; the client's prompt and language name never do, so
  // the audio pads and the turn markers are exactly the template's own.
  std::vector<Tokenizer::TextSpan> spans = {
      {"<|im_start|>system\n", /*from_client=*/false},
      {prompt, /*from_client=*/true},
      {turns, /*from_client=*/false},
  };
  if (language) {
    spans.push_back({"language ", /*from_client=*/false});
    spans.push_back({*language, /*from_client=*/true});
    spans.push_back({"<asr_text>", /*from_client=*/false});
  }
  std::vector<std::int32_t> ids = tokenizer_.EncodeSpans(spans);
  ids.insert(ids.end(), options.prefix_ids.begin(), options.prefix_ids.end());
  return ids;
}

std::pair<std::string, std::optional<std::string>> Qwen3ASRTranscriber::SplitOutput(
    const std::vector<std::int32_t>& ids, const TranscriptionOptions& options) const {
  std::string text;
  std::optional<std::string> detected;
  auto marker = asr_text_ids_.empty() ? ids.end()
                                      : std::search(ids.begin(), ids.end(), asr_text_ids_.begin(),
                                                    asr_text_ids_.end());
  if (marker == ids.end()) {
    text = tokenizer_.Decode(ids, /*skip_special=*/true);
  } else {
    if (!options.language) {
      detected =
          HeaderLanguage(Strip(tokenizer_.Decode(std::vector<std::int32_t>(ids.begin(), marker),
                                                 /*skip_special=*/true)));
    }
    text = tokenizer_.Decode(std::vector<std::int32_t>(marker + asr_text_ids_.size(), ids.end()),
                             /*skip_special=*/true);
  }
  std::optional<std::string> language = NormalizeLanguage(options.language.value_or(""));
  if (!language && detected) language = NormalizeLanguage(*detected);
  return {std::move(text), std::move(language)};
}

std::pair<std::vector<std::int32_t>, std::string> Qwen3ASRTranscriber::RetainedPrefix(
    const std::string& text, int rollback) const {
  static const std::string replacement = "\xEF\xBF\xBD";
  std::vector<std::int32_t> ids = tokenizer_.Encode(text);
  // A negative rollback counts as more than any number of ids.
  if (rollback < 0 || ids.size() <= static_cast<std::size_t>(rollback)) return {{}, ""};
  ids.resize(ids.size() - static_cast<std::size_t>(rollback));
  while (true) {
    std::string decoded = tokenizer_.Decode(ids, /*skip_special=*/false);
    const bool cut =
        decoded.size() >= replacement.size() &&
        decoded.compare(decoded.size() - replacement.size(), replacement.size(), replacement) == 0;
    if (!cut) return {std::move(ids), std::move(decoded)};
    ids.pop_back();
    if (ids.empty()) return {{}, ""};
  }
}

}  // namespace qwen3_asr
