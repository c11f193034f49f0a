// nemotron_stt: transcribes WAV files with a Nemotron streaming model directory, one JSON line
// per file; "--chunk-frames" sets the encoder frames of each streaming step.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/frame.h"
#include "models/nemotron/transcriber.h"

int main(int argc, char** argv) {
  return cli::Run(argc, argv, [&] {
    std::string model_path;
    nemotron::NemotronOptions options;
    const auto inputs = cli::ScanArguments(
        argc, argv, cli::ArgumentFrame::kEveryOptionTakesValue,
        {cli::Text("--model-path", model_path), cli::Text("--language", options.language),
         cli::Value("--chunk-frames", [&](const std::string& value) {
           const int frames = cli::ParseInteger("--chunk-frames", value);
           // Checked as soon as it is read: a refused step loads nothing.
           if (frames <= 0) throw cli::ArgumentError("--chunk-frames must be positive");
           options.chunk_frames = frames;
         })});
    std::unique_ptr<nemotron::NemotronTranscriber> transcriber;
    cli::LoadTimed([&] { transcriber = std::make_unique<nemotron::NemotronTranscriber>(model_path); });
    cli::ResultLineOptions line;
    line.clock_after_decoding = true;
    cli::TranscribeFiles(inputs, *transcriber, options, line);
    return 0;
  });
}
