// parakeet_stt: transcribes WAV files with a Parakeet TDT model directory, one JSON line per
// file with the sentence segments.
#include <atomic>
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
    const std::atomic<bool> never_cancelled{false};
    cli::ResultLineOptions line;
    line.segments = true;
    cli::TranscribeFiles(
        inputs,
        [&](const std::vector<float>& samples) {
          return transcriber->Transcribe(samples, options, never_cancelled);
        },
        line);
    return 0;
  });
}
