/*
 * Implements the qwen3_asr_stt tool. ScanQwen3AsrStt fills a Qwen3AsrSttCommand from argv in the
 * kUnknownAreInputs frame, mode() picks one action by a fixed precedence, and RunQwen3AsrStt
 * dispatches to it. Besides transcription, the actions dump the mel filter bank and window,
 * tokenize one text or a file of JSON strings, or time the model's stages on one input. Each
 * action loads only what it uses: nothing for the dump, the tokenizer alone for encoding.
 */
#include "cli/qwen3_asr_stt.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <mlx/mlx.h>
#include <nlohmann/json.hpp>

#include "cli/frame.h"
#include "core/audio_tokens.h"
#include "core/log_mel.h"
#include "core/qwen3_asr_model.h"
#include "core/qwen3_asr_transcriber.h"
#include "core/text.h"
#include "core/tokenizer.h"

namespace cli {
namespace {

namespace mx = mlx::core;
using Clock = std::chrono::steady_clock;

constexpr int kProfileRuns = 3;
// Decoding steps timed after the prefill; the reported per-token figure is their total divided by
// this.
constexpr int kProfileDecodeSteps = 100;

// The 128-band filter matrix (201 bins by 128 bands, bin by bin), then the 400-point window.
void DumpMelFilters(const std::string& path) {
  std::vector<float> values = qwen3_asr::MelFilterBank(128);
  const auto& window = qwen3_asr::PeriodicHannWindow();
  // The window follows the filter values in the same file: 201 × 128 = 25728 floats, then 400
  // more, 26128 in all.
  values.insert(values.end(), window.begin(), window.end());
  Write(values, path);
}

// Each line of the file is one JSON string; each gives one object with its ids and decodings.
void EncodeLines(const std::string& model_path, const std::string& path) {
  // The tokenizer loads before the file opens, so a bad model path is reported first.
  const qwen3_asr::Tokenizer tokenizer(model_path);
  std::ifstream file(path);
  if (!file) throw std::runtime_error("cannot read " + path);
  for (std::string line; std::getline(file, line);) {
    // A line that is not a JSON string, an empty line included, makes the JSON library throw,
    // ending the run with status 1.
    const auto ids = tokenizer.Encode(nlohmann::json::parse(line).get<std::string>());
    const nlohmann::json encoded = {{"decoded", tokenizer.Decode(ids, /*skip_special=*/false)},
                                    {"decoded_skip", tokenizer.Decode(ids, /*skip_special=*/true)},
                                    {"ids", ids}};
    // Lines are not flushed one by one; a single flush after the loop covers them all.
    std::cout << CompactJson(encoded) << '\n';
  }
  // The flush comes before the read check, so lines already encoded reach standard output even
  // when the read failed.
  FlushOutput(std::cout);
  // The lines end at the end of the file or at a failed read (a folder opens but cannot be
  // read); only the first is a finished run.
  if (file.bad()) throw std::runtime_error("cannot read " + path);
}

void Encode(const std::string& model_path, const std::string& text) {
  const qwen3_asr::Tokenizer tokenizer(model_path);
  // The ids are written as one compact JSON array on a line.
  std::cout << CompactJson(nlohmann::json(tokenizer.Encode(text))) << '\n';
  FlushOutput(std::cout);
}

std::string ProfilePrompt(int audio_tokens) {
  std::string prompt = "<|im_start|>system\n<|im_end|>\n<|im_start|>user\n<|audio_start|>";
  // One pad token per audio token: 3 gives three "<|audio_pad|>" between the start and end
  // markers.
  for (int i = 0; i < audio_tokens; ++i) prompt += "<|audio_pad|>";
  return prompt + "<|audio_end|><|im_end|>\n<|im_start|>assistant\nlanguage English<asr_text>";
}

// Three timed runs over the first input: log-mel, audio encoder, prefill of the prompt and 100
// greedy decoding steps. The decoder sees the prompt's own token embeddings, not the audio.
void Profile(const std::string& model_path, const std::vector<std::string>& inputs) {
  // Both load before the input check, so a missing input is reported only after loading.
  const qwen3_asr::Qwen3ASR model(model_path);
  const qwen3_asr::Tokenizer tokenizer(model_path);
  if (inputs.empty()) throw std::invalid_argument("--profile needs an input file");
  const std::vector<float> samples = ReadWav(inputs.front());
  // The layout is fixed here; --layout does not affect profiling.
  constexpr auto kLayout = qwen3_asr::AudioLayout::kTavuApp;
  for (int run = 0; run < kProfileRuns; ++run) {
    const auto t0 = Clock::now();
    const mx::array features = qwen3_asr::LogMel(samples, kLayout);
    // The array library evaluates lazily, so forcing the features here keeps the log-mel time
    // inside t1 - t0.
    mx::eval(features);
    const auto t1 = Clock::now();
    // The encoder output is discarded; it is evaluated only so that its time falls in t2 - t1.
    mx::eval(model.EncodeAudio(features, kLayout));
    const auto t2 = Clock::now();
    const auto ids =
        tokenizer.Encode(ProfilePrompt(qwen3_asr::TokenCount(features.shape(1), kLayout)));
    const int n = static_cast<int>(ids.size());
    auto caches = model.NewCaches();
    const mx::array prompt(ids.data(), {1, n}, mx::int32);
    mx::array next =
        mx::astype(mx::argmax(model.Decode(model.EmbedTokens(prompt), caches)), mx::int32);
    // Evaluating the first token ends the prefill, so t3 - t2 covers tokenizing the prompt,
    // embedding and prefill together.
    mx::eval(next);
    const auto t3 = Clock::now();
    for (int step = 0; step < kProfileDecodeSteps; ++step) {
      const mx::array logits = model.Decode(model.EmbedTokens(mx::reshape(next, {1, 1})), caches);
      next = mx::astype(mx::argmax(logits), mx::int32);
      // Each step feeds the previous token back through the caches. async_eval lets the next
      // step's graph be built while this one computes, and the eval after the loop waits for the
      // last step.
      mx::async_eval(next);
    }
    mx::eval(next);
    const auto t4 = Clock::now();
    std::ostringstream line;
    // Audio seconds assume 16000 samples per second.
    line << "samples " << static_cast<double>(samples.size()) / 16000 << "s mel "
         << Milliseconds(t1 - t0) << "ms enc " << Milliseconds(t2 - t1) << "ms prefill(" << n
         << ") " << Milliseconds(t3 - t2) << "ms decode "
         << Milliseconds(t4 - t3) / kProfileDecodeSteps << "ms/token";
    WriteLine(line.str());
  }
}

void Transcribe(const std::string& model_path, const qwen3_asr::TranscriptionOptions& options,
                const std::vector<std::string>& inputs) {
  std::unique_ptr<qwen3_asr::Qwen3ASRTranscriber> transcriber;
  LoadTimed([&] { transcriber = std::make_unique<qwen3_asr::Qwen3ASRTranscriber>(model_path); });
  // Nothing sets the flag, so transcription is never cancelled.
  const std::atomic<bool> cancel{false};
  ResultLineOptions line;
  // Releasing the array library's cache after every file keeps memory from one file out of the
  // next.
  line.release_cache = true;
  TranscribeFiles(
      inputs,
      [&](const std::vector<float>& samples) {
        return transcriber->Transcribe(samples, options, cancel);
      },
      line);
}

}  // namespace

Qwen3AsrSttMode Qwen3AsrSttCommand::mode() const {
  // Precedence is fixed: given both --profile and --encode, profiling wins. The dump and
  // encode-lines paths count only when non-empty, while --encode counts whenever given, even as
  // "".
  if (!dump_path.empty()) return Qwen3AsrSttMode::kDumpMelFilters;
  if (!encode_lines_path.empty()) return Qwen3AsrSttMode::kEncodeLines;
  if (profile) return Qwen3AsrSttMode::kProfile;
  if (encode) return Qwen3AsrSttMode::kEncode;
  return Qwen3AsrSttMode::kTranscribe;
}

Qwen3AsrSttCommand ScanQwen3AsrStt(int argc, char** argv) {
  Qwen3AsrSttCommand command;
  // The setters capture references into the local command, and they run only inside ScanArguments,
  // before the command is returned.
  auto& options = command.options;
  command.inputs = ScanArguments(
      argc, argv, ArgumentFrame::kUnknownAreInputs,
      {Text("--model-path", command.model_path),
       Value("--layout",
             [&](const std::string& value) {
               // Every value other than "tavu_app" selects kReference, misspellings included.
               options.audio_layout = value == "tavu_app" ? qwen3_asr::AudioLayout::kTavuApp
                                                          : qwen3_asr::AudioLayout::kReference;
             }),
       Value("--language",
             [&](const std::string& value) {
               // The language is normalized at scan time, so whatever NormalizeLanguage throws
               // stops the scan.
               options.language = qwen3_asr::NormalizeLanguage(value);
             }),
       Integer("--max-new-tokens", options.max_new_tokens),
       Switch("--stop-at-end-of-text", options.stop_at_end_of_text),
       Switch("--stop-on-token-loop", options.stop_on_token_loop),
       Text("--dump-mel-filters", command.dump_path),
       Text("--encode-lines", command.encode_lines_path), Switch("--profile", command.profile),
       Text("--encode", command.encode)});
  return command;
}

void RunQwen3AsrStt(const Qwen3AsrSttCommand& command) {
  // Each case returns its action's void call; failures propagate to the caller's Run.
  switch (command.mode()) {
    case Qwen3AsrSttMode::kDumpMelFilters:
      return DumpMelFilters(command.dump_path);
    case Qwen3AsrSttMode::kEncodeLines:
      return EncodeLines(command.model_path, command.encode_lines_path);
    case Qwen3AsrSttMode::kProfile:
      return Profile(command.model_path, command.inputs);
    case Qwen3AsrSttMode::kEncode:
      return Encode(command.model_path, *command.encode);
    case Qwen3AsrSttMode::kTranscribe:
      return Transcribe(command.model_path, command.options, command.inputs);
  }
}

}  // namespace cli
