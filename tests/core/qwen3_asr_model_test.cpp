#include "core/qwen3_asr_model.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include "tests/support/model_dir.h"
#include "tests/support/python.h"
#include "tests/support/qwen3_asr_dir.h"
#include "tests/support/temp_dir.h"

namespace qwen3_asr {
namespace {

namespace mx = mlx::core;
using test_support::Qwen3AsrSizes;

mx::array RandomMel(int frames, std::uint64_t seed) {
  return test_support::RandomArray({128, frames}, seed, /*scale=*/1.0f);
}

mx::array Columns(const mx::array& mel, int begin, int end) {
  return mx::slice(mel, {0, begin}, {128, end});
}

mx::array Rows(const mx::array& x, int begin, int end) {
  return mx::slice(x, {begin, 0}, {end, x.shape(1)});
}

bool Close(const mx::array& a, const mx::array& b) {
  return a.shape() == b.shape() && mx::allclose(a, b, /*rtol=*/1e-4, /*atol=*/1e-5).item<bool>();
}

std::unique_ptr<Qwen3ASR> LoadRandom(const test_support::TempDir& dir, const Qwen3AsrSizes& sizes) {
  test_support::WriteRandomQwen3Asr(dir.path(), sizes);
  return std::make_unique<Qwen3ASR>(dir.path());
}

TEST(Qwen3ASR, EncoderRowsPerFrameCount) {
  // Chunks of 100 frames; each keeps ConvOutputFrames (reference) or AppTokenCount (app) of its
  // frames, never more than the convolutions produce for the longest chunk.
  struct Case {
    int frames;
    int reference_rows;
    int app_rows;
  };
  const Case cases[] = {{1, 1, 1},        {8, 1, 1},       {9, 2, 2},     {50, 7, 7},
                        {99, 13, 13},     {100, 13, 13},   {101, 14, 14}, {108, 14, 15},
                        {150, 20, 26},    {199, 26, 26},   {200, 26, 26}, {250, 33, 39},
                        {1000, 130, 130}, {2600, 338, 338}};
  test_support::TempDir dir;
  const auto model = LoadRandom(dir, {});
  for (const auto& c : cases) {
    SCOPED_TRACE("frames " + std::to_string(c.frames));
    const auto mel = RandomMel(c.frames, c.frames);
    auto reference = model->EncodeAudio(mel, AudioLayout::kReference);
    auto app = model->EncodeAudio(mel, AudioLayout::kTavuApp);
    EXPECT_EQ(reference.shape(), (mx::Shape{c.reference_rows, 64}));
    EXPECT_EQ(app.shape(), (mx::Shape{c.app_rows, 64}));
    mx::eval(reference, app);
  }
}

TEST(Qwen3ASR, BatchedWindowsEqualWindowByWindowRuns) {
  // Eight chunks of 100 frames per window: a window's rows depend on its own frames only, so
  // encoding the window's frames alone gives the same rows. (Only whole chunks here: a short
  // last chunk is zero-padded to the common length in a batch, and the convolutions' biases
  // make that padding reach its last kept rows.)
  test_support::TempDir dir;
  const auto model = LoadRandom(dir, {});
  struct Case {
    int frames;
    std::vector<int> window_rows;
  };
  const Case cases[] = {{2600, {104, 104, 104, 26}}, {1000, {104, 26}}, {1600, {104, 104}}};
  for (const auto& c : cases) {
    SCOPED_TRACE("frames " + std::to_string(c.frames));
    const auto mel = RandomMel(c.frames, 11);
    auto whole = model->EncodeAudio(mel, AudioLayout::kReference);
    int row = 0;
    for (std::size_t w = 0; w < c.window_rows.size(); ++w) {
      SCOPED_TRACE("window " + std::to_string(w));
      const int begin = static_cast<int>(w) * 800;
      auto alone = model->EncodeAudio(Columns(mel, begin, std::min(begin + 800, c.frames)),
                                      AudioLayout::kReference);
      EXPECT_EQ(alone.shape(0), c.window_rows[w]);
      EXPECT_TRUE(Close(Rows(whole, row, row + c.window_rows[w]), alone));
      row += c.window_rows[w];
    }
    EXPECT_EQ(whole.shape(0), row);
  }
}

TEST(Qwen3ASR, WindowSmallerThanAChunkHoldsOneChunk) {
  Qwen3AsrSizes sizes;
  sizes.n_window_infer = 60;  // below the chunk of 100 frames
  test_support::TempDir dir;
  const auto model = LoadRandom(dir, sizes);
  const auto first = RandomMel(100, 1);

  // Each chunk attends only to itself, and its positions start again at 0: a chunk's rows do
  // not depend on the other chunk, and two equal chunks give equal rows.
  auto two =
      model->EncodeAudio(mx::concatenate({first, RandomMel(100, 2)}, 1), AudioLayout::kReference);
  auto alone = model->EncodeAudio(first, AudioLayout::kReference);
  EXPECT_TRUE(Close(Rows(two, 0, 13), alone));
  auto same = model->EncodeAudio(mx::concatenate({first, first}, 1), AudioLayout::kReference);
  EXPECT_TRUE(Close(Rows(same, 0, 13), Rows(same, 13, 26)));

  // With windows of several chunks the first chunk's rows see the second chunk.
  test_support::TempDir wide_dir;
  const auto wide = LoadRandom(wide_dir, {});
  auto joined =
      wide->EncodeAudio(mx::concatenate({first, RandomMel(100, 2)}, 1), AudioLayout::kReference);
  EXPECT_FALSE(Close(Rows(joined, 0, 13), wide->EncodeAudio(first, AudioLayout::kReference)));
}

// The audio tower against an independent numpy forward pass: chunk padding, the convolutions'
// feature order, positions restarting per chunk, the rows each layout keeps and the attention
// windows (here two chunks each, so 350 frames make windows of two lengths).
TEST(Qwen3ASR, EncodeAudioMatchesNumpy) {
  Qwen3AsrSizes sizes;
  sizes.n_window_infer = 200;
  test_support::TempDir dir;
  const auto model = LoadRandom(dir, sizes);
  struct Case {
    int frames;
    AudioLayout layout;
    const char* layout_name;
    int rows;
  };
  const Case cases[] = {{50, AudioLayout::kReference, "reference", 7},
                        {50, AudioLayout::kTavuApp, "tavu_app", 7},
                        {150, AudioLayout::kReference, "reference", 20},
                        {150, AudioLayout::kTavuApp, "tavu_app", 26},
                        {350, AudioLayout::kReference, "reference", 46},
                        {350, AudioLayout::kTavuApp, "tavu_app", 52}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.frames << " frames, " << c.layout_name);
    const auto mel = RandomMel(c.frames, 100 + c.frames);
    const auto mel_file = dir.path() / "mel.f32";
    test_support::WriteFloats(mel_file, test_support::FloatValues(mel));
    const auto expected =
        test_support::RunPythonFloats("tests/core/qwen3_audio_encoder_reference.py",
                                      {dir.path().string(), mel_file.string(), c.layout_name});
    const auto encoded = model->EncodeAudio(mel, c.layout);
    ASSERT_EQ(encoded.shape(), (mx::Shape{c.rows, 64}));
    EXPECT_LE(test_support::RelativeDifference(test_support::FloatValues(encoded), expected),
              1e-4f);
  }
}

TEST(Qwen3ASR, DecodeGivesLastPositionLogits) {
  test_support::TempDir dir;
  const auto model = LoadRandom(dir, {});
  std::vector<std::int32_t> ids = {1, 2, 3, 4};
  auto caches = model->NewCaches();
  ASSERT_EQ(caches.size(), 2u);
  auto logits = model->Decode(model->EmbedTokens(mx::array(ids.data(), {1, 4})), caches);
  EXPECT_EQ(logits.shape(), (mx::Shape{test_support::Qwen3AsrTokenCount()}));
  EXPECT_EQ(caches[1].offset, 4);
}

TEST(Qwen3ASR, RefusesUnusableDirectories) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> spoil;
    std::string message;  // empty: the JSON library's out-of-range error
  };
  const Case cases[] = {
      {"5 x 5 convolutions",
       [](const std::filesystem::path& dir) {
         Qwen3AsrSizes sizes;
         sizes.conv_kernel = 5;
         test_support::WriteRandomQwen3Asr(dir, sizes);
       },
       "audio_tower.conv2d1.weight must be [channels out, 3, 3, channels in], got [4, 5, 5, 1]"},
      {"no chunk length",
       [](const std::filesystem::path& dir) {
         Qwen3AsrSizes sizes;
         sizes.n_window = 0;
         test_support::WriteRandomQwen3Asr(dir, sizes);
       },
       "audio_config n_window must be at least 1, got 0"},
      {"no weights",
       [](const std::filesystem::path& dir) {
         test_support::WriteJson(dir / "config.json", test_support::Qwen3AsrConfig({}));
       },
       "no .safetensors files in "},
      {"no config.json", [](const std::filesystem::path&) {}, "cannot read "},
      {"no audio key",
       [](const std::filesystem::path& dir) {
         test_support::WriteRandomQwen3Asr(dir);
         auto config = test_support::Qwen3AsrConfig({});
         config["thinker_config"]["audio_config"].erase("n_window_infer");
         test_support::WriteJson(dir / "config.json", config);
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    c.spoil(dir.path());
    if (c.message.empty()) {
      EXPECT_THROW(Qwen3ASR{dir.path()}, nlohmann::json::out_of_range);
      continue;
    }
    try {
      Qwen3ASR model(dir.path());
      ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace qwen3_asr
