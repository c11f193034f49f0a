// sensevoice_stt: transcribes WAV files with a SenseVoice model directory, one JSON line per file
// with the per-pass segments and their language, emotion and event tags; with a Silero VAD model
// the transcriber works window by window over the speech it finds.
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/frame.h"
#include "models/sensevoice/transcriber.h"
#include "models/silero_vad/detector.h"

namespace {

// The option, whose setter also records its name in `given` when it is met.
cli::Option Recorded(cli::Option option, std::set<std::string>& given) {
  option.set_value = [&given, name = option.name,
                      set = std::move(option.set_value)](const std::string& value) {
    given.insert(name);
    set(value);
  };
  return option;
}

}  // namespace

int main(int argc, char** argv) {
  return cli::Run(argc, argv, [&] {
    std::string model_path;
    std::string vad_model_directory;
    sensevoice::SenseVoiceOptions options;
    auto& timestamps = options.timestamp_options;
    std::set<std::string> vad_given;
    const auto inputs = cli::ScanArguments(
        argc, argv, cli::ArgumentFrame::kEveryOptionTakesValue,
        {cli::Text("--model-path", model_path), cli::Text("--language", options.language),
         cli::Flag("--use-itn", options.use_itn),
         cli::Text("--vad-model-directory", vad_model_directory),
         Recorded(cli::Float("--vad-threshold", timestamps.threshold), vad_given),
         Recorded(cli::Integer("--vad-min-speech-ms", timestamps.min_speech_duration_ms),
                  vad_given),
         Recorded(cli::Integer("--vad-min-silence-ms", timestamps.min_silence_duration_ms),
                  vad_given),
         Recorded(cli::Integer("--vad-speech-pad-ms", timestamps.speech_pad_ms), vad_given),
         Recorded(cli::Double("--vad-max-chunk-seconds", options.max_chunk_seconds), vad_given),
         Recorded(cli::Double("--vad-chunk-overlap-seconds", options.chunk_overlap_seconds),
                  vad_given)});
    if (!vad_model_directory.empty()) {
      if (vad_given.size() != 6) throw cli::ArgumentError("all six --vad-* settings are required");
      try {
        sensevoice::ChunkSampleCounts(options.max_chunk_seconds, options.chunk_overlap_seconds);
      } catch (const std::invalid_argument& e) {
        throw cli::ArgumentError(e.what());
      }
    }

    std::unique_ptr<sensevoice::SenseVoiceTranscriber> transcriber;
    std::optional<silero_vad::SileroVAD> vad;
    cli::LoadTimed([&] {
      transcriber = std::make_unique<sensevoice::SenseVoiceTranscriber>(model_path);
      if (!vad_model_directory.empty()) vad.emplace(vad_model_directory);
    });
    if (vad) options.vad = &*vad;
    cli::ResultLineOptions line;
    line.segments = true;
    cli::TranscribeFiles(inputs, *transcriber, options, line);
    return 0;
  });
}
