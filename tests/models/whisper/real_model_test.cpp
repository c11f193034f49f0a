// The converted real Whisper base model against CTranslate2 running the package's own
// model.bin, on our log-mel of an English sentence spoken by espeak-ng. Both sides compute in
// float32 from the same float16 weights, so only summation order and the exp/erf kernels differ:
// every difference must stay within 1e-3 of the reference's largest magnitude, while a misplaced
// tensor would move values by about their own size.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include "models/whisper/model.h"
#include "tests/support/model_dir.h"
#include "tests/support/python.h"
#include "tests/support/temp_dir.h"

namespace {

namespace mx = mlx::core;

// The converted model is read from the model subdirectory and the CTranslate2 package from ct2,
// both under this directory.
const std::filesystem::path kWhisperDir = PROJECT_SOURCE_DIR "/.deps/whisper-base";
constexpr char kReference[] = "tests/models/whisper/ctranslate2_reference.py";
constexpr int kWindowSamples = 480000;
// A relative bound: a step passes when its largest difference is at most this fraction of the
// reference's largest magnitude, so a scale of 10 allows differences up to 0.01.
constexpr float kTolerance = 1e-3f;
const std::vector<int> kPrompt = {50258, 50259, 50359, 50363};

// The largest difference and the reference's largest magnitude.
struct Difference {
  float largest = 0.0f;
  float scale = 0.0f;
};

// One pass keeps both maxima; with a count of zero both stay at 0.
Difference Compare(const float* actual, const float* expected, std::size_t count) {
  Difference d;
  for (std::size_t i = 0; i < count; ++i) {
    d.largest = std::max(d.largest, std::fabs(actual[i] - expected[i]));
    d.scale = std::max(d.scale, std::fabs(expected[i]));
  }
  return d;
}

TEST(RealWhisperBase, ConfigurationHoldsTheNineDimensions) {
  const whisper::WhisperModel model(kWhisperDir / "model");
  const auto& c = model.config();
  // The nine values are compared as one vector, so a failure shows all of them at once.
  EXPECT_EQ(std::vector<int>({c.n_mels, c.n_audio_ctx, c.n_audio_state, c.n_audio_head,
                              c.n_audio_layer, c.n_vocab, c.n_text_ctx, c.n_text_head,
                              c.n_text_layer}),
            std::vector<int>({80, 1500, 512, 8, 6, 51865, 448, 8, 6}));
}

TEST(RealWhisperBase, EncoderAndGreedyDecodingMatchCTranslate2) {
  test_support::TempDir dir;
  test_support::RunPython(kReference, {"speech", (dir.path() / "speech.f32").string()});
  auto window = test_support::ReadFloats(dir.path() / "speech.f32");
  // More than 16000 samples means the reference really wrote speech, not an empty file.
  ASSERT_GT(window.size(), 16000u);
  window.resize(kWindowSamples, 0.0f);

  const whisper::WhisperModel model(kWhisperDir / "model");
  const auto features = test_support::FloatValues(model.LogMel(window));
  // 3000 frames of 80 mel bins, matching n_mels; these features are what the reference encodes.
  ASSERT_EQ(features.size(), 3000u * 80u);
  test_support::WriteFloats(dir.path() / "features.f32", features);
  const int steps = 20;
  test_support::RunPython(kReference, {"run", (kWhisperDir / "ct2").string(),
                                       (dir.path() / "features.f32").string(),
                                       std::to_string(steps), dir.path().string()});

  // The encoder output, [1500, 512].
  const auto encoded = model.Encode(window);
  // The encoder is fed the raw window, not the features, so this checks LogMel and Encode
  // together.
  ASSERT_EQ(encoded.shape(), (mx::Shape{1, 1500, 512}));
  const auto ours = test_support::FloatValues(encoded);
  const auto theirs = test_support::ReadFloats(dir.path() / "encoded.f32");
  ASSERT_EQ(ours.size(), theirs.size());
  const auto e = Compare(ours.data(), theirs.data(), ours.size());
  std::cout << "encoder: largest difference " << e.largest << " of largest magnitude " << e.scale
            << "\n";
  EXPECT_LE(e.largest, kTolerance * e.scale);

  // CTranslate2's greedy path from the prompt: each step's logits, the prompt's first.
  std::vector<int> path;
  {
    std::istringstream text(test_support::ReadFile(dir.path() / "tokens.txt"));
    // tokens.txt holds comma-separated ids with no spaces, each parsed by std::stoi.
    for (std::string id; std::getline(text, id, ',');) path.push_back(std::stoi(id));
  }
  const auto logits = test_support::ReadFloats(dir.path() / "logits.f32");
  const std::size_t vocab = 51865;
  ASSERT_GE(path.size(), 5u) << "the sentence decodes to a few tokens";
  ASSERT_EQ(logits.size() % vocab, 0u);
  // Each row is one step's logits, so with six rows there are the prompt's step and five after it.
  const std::size_t rows = logits.size() / vocab;
  // Every token of the path needs its own row; extra rows are steps whose best choice is end of
  // text.
  ASSERT_GE(rows, path.size());

  // One cache per decoder layer, six as the configuration test shows; Decode fills them, so calls
  // must run in position order.
  std::vector<whisper::DecoderLayerCache> caches(6);
  auto step = model.Decode(mx::array(kPrompt.data(), {1, 4}, mx::int32), 0, encoded, caches);
  float worst_ratio = 0.0f;
  for (std::size_t i = 0; i < rows; ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const auto values = test_support::FloatValues(step);
    ASSERT_EQ(values.size(), vocab);
    const auto d = Compare(values.data(), logits.data() + i * vocab, vocab);
    worst_ratio = std::max(worst_ratio, d.largest / d.scale);
    EXPECT_LE(d.largest, kTolerance * d.scale) << "largest magnitude " << d.scale;
    const auto best = std::max_element(values.begin(), values.end()) - values.begin();
    if (i < path.size()) {
      EXPECT_EQ(best, path[i]);
      const int token = path[i];
      // The prompt fills positions 0 to 3, so path token i goes to position 4 + i.
      step = model.Decode(mx::array(&token, {1, 1}, mx::int32), static_cast<int>(4 + i), encoded,
                          caches);
    } else {
      // A row past the path is the step where the reference stopped, so its best id must be end of
      // text.
      EXPECT_EQ(best, 50257) << "the path ends with end of text";
    }
  }
  std::cout << "decoder: " << rows << " steps, largest difference " << worst_ratio
            << " of the step's largest magnitude\n";
}

}  // namespace
