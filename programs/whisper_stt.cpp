// whisper_stt: transcribes WAV files with a Whisper model directory, one JSON line per file.
#include <memory>
#include <string>
#include <vector>

#include "cli/frame.h"
#include "models/whisper/transcriber.h"

int main(int argc, char** argv) {
  return cli::Run(argc, argv, [&] {
    std::string model_path;
    whisper::WhisperOptions options;
    // Options that are not given keep the WhisperOptions defaults: an empty language, 0 new tokens
    // (the model's budget) and temperature 0 (greedy).
    const auto inputs = cli::ScanArguments(
        argc, argv, cli::ArgumentFrame::kExactNames,
        {cli::Text("--model-path", model_path), cli::Text("--language", options.language),
         cli::Integer("--max-new-tokens", options.max_new_tokens),
         cli::Float("--temperature", options.temperature)});
    std::unique_ptr<whisper::WhisperTranscriber> transcriber;
    cli::LoadTimed([&] { transcriber = std::make_unique<whisper::WhisperTranscriber>(model_path); });
    // The result lines use a default-built ResultLineOptions, with no field set as the other tools
    // set them.
    cli::TranscribeFiles(inputs, *transcriber, options, {});
    return 0;
  });
}
