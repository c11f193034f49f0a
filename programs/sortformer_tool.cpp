// sortformer_tool: streams each WAV file through a Sortformer diarization model and writes what
// it sees into the "--out" folder: the front end's filter bank and window once, then per file
// the speaker probabilities, segments and final stream state (and with "--dump-features" the
// features of the first feed), with one summary line per file on standard output.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <mlx/mlx.h>
#include <nlohmann/json.hpp>

#include "cli/frame.h"
#include "models/sortformer/model.h"
#include "models/sortformer/streaming.h"

namespace {

namespace mx = mlx::core;
using Clock = std::chrono::steady_clock;

// Flattens the array and makes it contiguous, so the buffer is in row-major order. It then
// evaluates it, because MLX arrays are lazy, before copying the float data out.
std::vector<float> RowMajorValues(const mx::array& x) {
  const mx::array values = mx::contiguous(mx::flatten(x));
  mx::eval(values);
  const float* data = values.data<float>();
  return std::vector<float>(data, data + values.size());
}

// Cuts the file into pieces of feeds.feed_samples and feeds them in order through one
// StreamingState, so each Feed builds on the earlier ones. It collects each piece's probabilities
// and segments, times each Feed, and then writes the results to files and one summary line.
void DiarizeFile(const sortformer::SortformerModel& model, const sortformer::FileFeeds& feeds,
                 const std::string& path, const std::filesystem::path& folder, bool dump_features) {
  const std::vector<float> samples = cli::ReadWav(path);
  const std::string stem = cli::Stem(path);
  const sortformer::FeedOptions options;
  // Each file starts from a fresh state, so nothing streamed from one file carries into the next.
  sortformer::StreamingState state = model.InitStreamingState();
  std::vector<float> probabilities;
  nlohmann::json segments = nlohmann::json::array();
  nlohmann::json feed_ms = nlohmann::json::array();
  std::uint64_t feed_count = 0;
  // For example, with feed_samples 16000 and 40000 samples, pieces start at 0, 16000 and 32000,
  // and the last piece has 8000 samples. An empty file gets no feeds and writes empty outputs.
  for (std::size_t position = 0; position < samples.size(); position += feeds.feed_samples) {
    const std::size_t end = std::min(samples.size(), position + feeds.feed_samples);
    std::vector<float> piece(samples.begin() + position, samples.begin() + end);
    // Only the last piece can be shorter than a frame; it is completed with silence.
    if (piece.size() < static_cast<std::size_t>(feeds.frame_samples)) {
      piece.resize(feeds.frame_samples, 0.0f);
    }
    // Features are taken only from the first piece, by a separate extractor call before the timer
    // starts, so dumping them does not change the feed_ms values.
    if (feed_count == 0 && dump_features) {
      cli::Write(RowMajorValues(model.extractor()(piece)), folder / (stem + ".features0.f32"));
    }
    // Only the Feed call is timed; each duration is added to feed_ms in feed order.
    const auto start = Clock::now();
    const sortformer::FeedResult result = model.Feed(piece, state, options);
    feed_ms.push_back(cli::Milliseconds(Clock::now() - start));
    ++feed_count;
    probabilities.insert(probabilities.end(), result.probabilities.begin(),
                         result.probabilities.end());
    for (const auto& segment : result.segments) {
      segments.push_back({{"start", static_cast<double>(segment.start)},
                          {"end", static_cast<double>(segment.end)},
                          {"speaker", segment.speaker}});
    }
  }
  cli::Write(probabilities, folder / (stem + ".probs.f32"));
  cli::WriteText(cli::CompactJson(segments) + "\n", folder / (stem + ".segments.json"));
  // The fifo and speaker cache lengths are dimension 1 of the final state's arrays.
  const nlohmann::json summary = {{"feed_count", feed_count},
                                  {"feed_ms", feed_ms},
                                  {"fifo_length", state.fifo.shape(1)},
                                  {"frames_processed", state.frames_processed},
                                  {"spkcache_length", state.spkcache.shape(1)}};
  cli::WriteText(cli::CompactJson(summary) + "\n", folder / (stem + ".state.json"));
  cli::WriteLine(stem + " feeds=" + std::to_string(feed_count) +
                 " frames=" + std::to_string(state.frames_processed) +
                 " segments=" + std::to_string(segments.size()));
}

}  // namespace

int main(int argc, char** argv) {
  return cli::Run(argc, argv, [&] {
    std::string model_path;
    std::string out;
    bool dump_features = false;
    const auto inputs =
        cli::ScanArguments(argc, argv, cli::ArgumentFrame::kUnknownAreInputs,
                           {cli::Text("--model-path", model_path), cli::Text("--out", out),
                            cli::Switch("--dump-features", dump_features)});
    cli::MakeOutputFolder(out);
    // The output folder is made before the model is loaded. The piece and frame sizes come from
    // the model's configuration through PlanFileFeeds.
    const sortformer::SortformerModel model(model_path);
    const sortformer::FileFeeds feeds = sortformer::PlanFileFeeds(model.config());
    const std::filesystem::path folder = out;
    // The filter bank and window are written once per run, before any file, not once per file.
    cli::Write(model.extractor().mel_filters(), folder / "mel_filters.f32");
    cli::Write(model.extractor().window(), folder / "window.f32");
    for (const auto& path : inputs) DiarizeFile(model, feeds, path, folder, dump_features);
    return 0;
  });
}
