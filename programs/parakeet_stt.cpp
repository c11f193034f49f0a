// parakeet_stt: transcribes WAV files with a Parakeet TDT model directory, one JSON line per
// file with the sentence segments.
#include <memory>
#include <string>
#include <vector>

#include "cli/frame.h"
#include "models/parakeet/transcriber.h"

int main(int argc, char** argv) {
  return cli::Run(argc, argv, [&] {
    std::string model_path;
    parakeet::ParakeetOptions options;
    const auto inputs =
        cli::ScanArguments(argc, argv, cli::ArgumentFrame::kEveryOptionTakesValue,
                           {cli::Text("--model-path", model_path),
                            cli::Double("--chunk-duration", options.chunk_duration)});
    std::unique_ptr<parakeet::ParakeetTranscriber> transcriber;
    cli::LoadTimed([&] { transcriber = std::make_unique<parakeet::ParakeetTranscriber>(model_path); });
    cli::ResultLineOptions line;
    line.segments = true;
    cli::TranscribeFiles(inputs, *transcriber, options, line);
    return 0;
  });
}
