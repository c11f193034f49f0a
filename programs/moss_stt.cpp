// moss_stt: transcribes WAV files with a MOSS model directory, one JSON line per file with the
// speaker-labelled, timed segments, keys in insertion order.
#include <memory>
#include <string>
#include <vector>

#include "cli/frame.h"
#include "models/moss/transcriber.h"

int main(int argc, char** argv) {
  return cli::Run(argc, argv, [&] {
    std::string model_path;
    moss::MossOptions options;
    const auto inputs = cli::ScanArguments(
        argc, argv, cli::ArgumentFrame::kExactNames,
        {cli::Text("--model-path", model_path), cli::Text("--prompt", options.prompt),
         cli::Integer("--max-new-tokens", options.max_new_tokens),
         cli::Switch("--stop-at-end-of-text", options.stop_at_end_of_text),
         cli::Switch("--stop-on-token-loop", options.stop_on_token_loop)});
    std::unique_ptr<moss::MossTranscriber> transcriber;
    cli::LoadTimed([&] { transcriber = std::make_unique<moss::MossTranscriber>(model_path); });
    cli::ResultLineOptions line;
    line.segments = true;
    line.insertion_order = true;
    cli::TranscribeFiles(inputs, *transcriber, options, line);
    return 0;
  });
}
