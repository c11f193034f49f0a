// cohere_stt: transcribes WAV files with a Cohere model directory, optionally only the speech a
// Silero VAD model finds, one JSON line per file.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cli/frame.h"
#include "models/cohere_stt/transcriber.h"
#include "models/silero_vad/detector.h"

// Each option setter writes straight into local variables or `options`, so all of them must stay
// alive until TranscribeFiles returns, which they do inside this lambda.
int main(int argc, char** argv) {
  return cli::Run(argc, argv, [&] {
    std::string model_path;
    std::string vad_path;
    cohere_stt::CohereOptions options;
    // `vad` is a reference to options.vad_settings, so the VAD options below fill in the same
    // settings the transcriber later gets.
    silero_vad::SpeechSegmentConfig& vad = options.vad_settings;
    // The VAD settings are all required with a VAD directory; a repeated one counts once.
    std::set<std::string> vad_given;
    // Wraps an option's setter so each use first records the option's name in vad_given. The old
    // setter is copied into `set` before set_value is replaced, so the value is still parsed and
    // stored as before.
    auto noted = [&](cli::Option option) {
      auto set = option.set_value;
      option.set_value = [&vad_given, set, name = option.name](const std::string& value) {
        vad_given.insert(name);
        set(value);
      };
      return option;
    };
    const auto inputs = cli::ScanArguments(
        argc, argv, cli::ArgumentFrame::kEveryOptionTakesValue,
        {cli::Text("--model-path", model_path), cli::Text("--language", options.language),
         cli::Flag("--use-punctuation", options.use_punctuation),
         cli::Integer("--max-new-tokens", options.max_new_tokens),
         cli::Float("--temperature", options.temperature),
         cli::Float("--chunk-duration", options.chunk_duration),
         cli::Float("--min-chunk-duration", options.min_chunk_duration),
         cli::Text("--vad-model-directory", vad_path),
         noted(cli::Float("--vad-threshold", vad.threshold)),
         noted(cli::Integer("--vad-min-speech-ms", vad.min_speech_ms)),
         noted(cli::Integer("--vad-min-silence-ms", vad.min_silence_ms)),
         noted(cli::Integer("--vad-speech-pad-ms", vad.speech_pad_ms)),
         noted(cli::Float("--vad-merge-gap-seconds", vad.merge_gap_seconds)),
         noted(cli::Float("--vad-max-chunk-seconds", vad.max_chunk_seconds))});
    // This counts distinct names, not uses. Five different settings with one of them repeated
    // gives a size of 5 and is refused. Without a VAD directory, any VAD settings that were given
    // are read but not required. The check runs before anything is loaded.
    if (!vad_path.empty() && vad_given.size() != 6) {
      throw cli::ArgumentError("all six --vad-* settings are required");
    }
    std::unique_ptr<cohere_stt::CohereTranscriber> transcriber;
    std::unique_ptr<silero_vad::SileroVAD> vad_model;
    // The VAD model is loaded only when a directory was given; otherwise vad_model stays null.
    cli::LoadTimed([&] {
      transcriber = std::make_unique<cohere_stt::CohereTranscriber>(model_path);
      if (!vad_path.empty()) vad_model = std::make_unique<silero_vad::SileroVAD>(vad_path);
    });
    // options.vad is null when there is no VAD directory. When set, it points into vad_model,
    // which lives until after TranscribeFiles.
    options.vad = vad_model.get();
    cli::ResultLineOptions line;
    line.release_cache = true;
    cli::TranscribeFiles(inputs, *transcriber, options, line);
    return 0;
  });
}
