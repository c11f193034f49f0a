// silero_vad_tool: writes the speech probabilities of each WAV file into the "--out" folder,
// computed chunk by chunk through a stream and over the whole signal at once, and, for the
// timestamp profiles of the "--profiles" files, the speech ranges each profile finds.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/frame.h"
#include "models/silero_vad/detector.h"
#include "models/silero_vad/profiles.h"
#include "models/silero_vad/timestamps.h"

namespace {

// Whole chunks handed to the model at once; a block gives bit for bit the values of its chunks
// fed one by one.
constexpr std::size_t kStreamBlockChunks = 256;

// The probability of every whole 512-sample chunk through one stream; a shorter tail is not fed.
std::vector<float> StreamProbabilities(const silero_vad::SileroVAD& model,
                                       const std::vector<float>& samples) {
  silero_vad::StreamState state;
  std::vector<float> probabilities;
  const std::size_t chunks = samples.size() / silero_vad::kChunkSamples;
  for (std::size_t first = 0; first < chunks; first += kStreamBlockChunks) {
    const std::size_t count = std::min(kStreamBlockChunks, chunks - first);
    const auto block =
        model.FeedChunks(samples.data() + first * silero_vad::kChunkSamples, count, state);
    probabilities.insert(probabilities.end(), block.begin(), block.end());
  }
  return probabilities;
}

void DetectFile(const silero_vad::SileroVAD& model, const silero_vad::TimestampProfiles& profiles,
                const std::string& path, const std::filesystem::path& folder) {
  const std::vector<float> samples = cli::ReadWav(path);
  const std::string stem = cli::Stem(path);
  cli::Write(StreamProbabilities(model, samples), folder / (stem + ".stream.f32"));
  const std::vector<float> batch = model.PredictProbabilities(samples);
  cli::Write(batch, folder / (stem + ".batch.f32"));
  if (profiles.empty()) return;
  nlohmann::json ranges = nlohmann::json::object();
  for (const auto& [name, options] : profiles) {
    nlohmann::json found = nlohmann::json::array();
    const auto total = static_cast<std::int64_t>(samples.size());
    for (const auto& range : silero_vad::ProbabilitiesToTimestamps(batch, total, options)) {
      found.push_back({range.start, range.end});
    }
    ranges[name] = std::move(found);
  }
  cli::WriteText(cli::CompactJson(ranges), folder / (stem + ".timestamps.json"));
}

}  // namespace

int main(int argc, char** argv) {
  return cli::Run(argc, argv, [&] {
    std::string model_path;
    std::string out;
    silero_vad::TimestampProfiles profiles;
    // Profiles files are read as they are met, so a bad one stops the run before anything is
    // created or loaded.
    const auto inputs =
        cli::ScanArguments(argc, argv, cli::ArgumentFrame::kUnknownAreInputs,
                           {cli::Text("--model-path", model_path), cli::Text("--out", out),
                            cli::Value("--profiles", [&](const std::string& file) {
                              silero_vad::ReadTimestampProfiles(file, profiles);
                            })});
    cli::MakeOutputFolder(out);
    const silero_vad::SileroVAD model(model_path);
    for (const auto& path : inputs) DetectFile(model, profiles, path, out);
    return 0;
  });
}
