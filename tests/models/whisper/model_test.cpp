/*
 * Checks whisper::WhisperModel on small model directories written by test_support: loading weights
 * from safetensors or npz, refusing bad configs and tensors with exact messages, its Hann window,
 * generated sinusoidal encoder positions, log-mel features, encoding and cached decoding. Numeric
 * checks write their input samples to .f32 files, run model_reference.py in a mode such as
 * "logmel", "encode" or "decode", and compare with ExpectClose against the float file it writes.
 * The decoder fixture builds one model and one encoder output per test and saves that output for
 * the reference. Decode calls share a vector of per-layer caches and take the position of the
 * first new token, so calls on one vector must come in token order.
 */
#include "models/whisper/model.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include "core/log_mel.h"
#include "tests/support/model_dir.h"
#include "tests/support/python.h"
#include "tests/support/temp_dir.h"
#include "tests/support/whisper_dir.h"

namespace {

namespace mx = mlx::core;
using test_support::FloatValues;
using test_support::WhisperDims;

// ReferenceRun adds the output path as the script's last argument, so callers pass only the mode
// and its inputs.
constexpr char kReference[] = "tests/models/whisper/model_reference.py";

// A 16 kHz test signal: two tones and a little deterministic noise.
std::vector<float> Signal(int n) {
  // The linear congruential step with a fixed seed makes the same noise on every run, so reference
  // and model always see identical samples.
  std::vector<float> samples(static_cast<std::size_t>(n));
  std::uint32_t state = 12345;
  for (int i = 0; i < n; ++i) {
    state = state * 1664525u + 1013904223u;
    // The top 24 bits of state divided by 2^24 give [0, 1), and subtracting 0.5 gives [-0.5, 0.5);
    // with the tone amplitudes every sample stays within 0.4 + 0.2 + 0.025 = 0.625.
    const float noise = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
    samples[i] = 0.4f * std::sin(0.07f * i) + 0.2f * std::sin(0.31f * i + 1.0f) + 0.05f * noise;
  }
  return samples;
}

// The largest absolute difference, and the largest magnitude of the reference.
void ExpectClose(const std::vector<float>& actual, const std::vector<float>& expected,
                 float relative) {
  // ASSERT in a void function returns on a size mismatch, so the loop never indexes past the
  // shorter vector.
  ASSERT_EQ(actual.size(), expected.size());
  float scale = 0;
  float worst = 0;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    scale = std::max(scale, std::fabs(expected[i]));
    worst = std::max(worst, std::fabs(actual[i] - expected[i]));
  }
  // The tolerance scales with the reference's largest magnitude but never drops below an absolute
  // bound: with relative 1e-4, a scale of 0.3 allows 1e-4 and a scale of 50 allows 5e-3.
  EXPECT_LE(worst, relative * std::max(scale, 1.0f)) << "largest magnitude " << scale;
}

std::vector<float> ReferenceRun(const std::vector<std::string>& args) {
  // Each call gets its own directory, so several reference runs in one test do not share output
  // files.
  test_support::TempDir dir;
  auto all = args;
  all.push_back((dir.path() / "out.f32").string());
  test_support::RunPython(kReference, all);
  return test_support::ReadFloats(dir.path() / "out.f32");
}

mx::array Tokens(const std::vector<int>& ids) {
  // The ids become a batch of one: shape [1, n], int32.
  return mx::array(ids.data(), {1, static_cast<int>(ids.size())}, mx::int32);
}

// One default-constructed cache per decoder layer; Decode fills them on its first call with that
// vector.
std::vector<whisper::DecoderLayerCache> FreshCaches(const whisper::WhisperModel& model) {
  return std::vector<whisper::DecoderLayerCache>(
      static_cast<std::size_t>(model.config().n_text_layer));
}

TEST(WhisperModel, BothWeightFormatsEncodeBitwiseEqual) {
  test_support::TempDir dir;
  // Both directories get the same second argument and differ only in weight format, which is why
  // the encoder outputs must match bit for bit.
  test_support::WriteWhisperDir(dir.path() / "st", 7);
  test_support::WriteWhisperDir(dir.path() / "npz", 7, {}, test_support::WhisperWeights::kNpz);
  const whisper::WhisperModel from_safetensors(dir.path() / "st");
  const whisper::WhisperModel from_npz(dir.path() / "npz");
  const auto samples = Signal(6400);
  const auto a = FloatValues(from_safetensors.Encode(samples));
  const auto b = FloatValues(from_npz.Encode(samples));
  // 6400 samples make 40 mel frames at 160 samples per frame; the encoder halves that to 20 frames
  // of width 16.
  ASSERT_EQ(a.size(), 20u * 16u);
  // memcmp demands identical bits, not just closeness.
  EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
}

TEST(WhisperModel, LaterSafetensorsFileWinsAndAnArchiveBesideThemIsIgnored) {
  test_support::TempDir dir;
  auto tensors = test_support::WhisperTensors(3);
  // alignment_heads is written to the safetensors file, but the load drops it, so asking for it
  // throws.
  tensors.insert_or_assign("alignment_heads", mx::ones({2, 2}));
  test_support::WriteSafetensors(dir.path() / "a.safetensors", tensors);
  const auto later = mx::full({16}, 0.25f);
  // b.safetensors comes after a.safetensors, so its bias replaces the one in a.
  test_support::WriteSafetensors(dir.path() / "b.safetensors", {{"encoder.ln_post.bias", later}});
  // This junk weights.npz would make the load throw if it were opened; the model loads because
  // safetensors files are present.
  dir.Write("weights.npz", "not an archive");
  test_support::WriteJson(dir.path() / "config.json", test_support::WhisperConfig());
  const whisper::WhisperModel model(dir.path());
  EXPECT_EQ(FloatValues(model.Weight("encoder.ln_post.bias")), std::vector<float>(16, 0.25f));
  EXPECT_THROW(model.Weight("alignment_heads"), std::runtime_error);
}

// A model directory spoiled in one way, and the message its load must give (<dir> stands for
// the directory).
struct LoadCase {
  std::string name;
  std::function<void(const std::filesystem::path&)> spoil;
  std::string error;
};

// Each call starts from the default config, so the written file differs from it in this one key
// only.
void SetConfig(const std::filesystem::path& dir, const std::string& key, nlohmann::json value) {
  auto config = test_support::WhisperConfig();
  config[key] = std::move(value);
  test_support::WriteJson(dir / "config.json", config);
}

// Rewrites the whole model.safetensors from WhisperTensors(5), which must match the 5 passed to
// WriteWhisperDir by the callers; nullopt removes the tensor instead of replacing it.
void ReplaceTensor(const std::filesystem::path& dir, const std::string& name,
                   std::optional<mx::array> value) {
  auto tensors = test_support::WhisperTensors(5);
  if (value) {
    tensors.insert_or_assign(name, *value);
  } else {
    tensors.erase(name);
  }
  test_support::WriteSafetensors(dir / "model.safetensors", tensors);
}

TEST(WhisperModel, LoadRefusals) {
  const std::vector<LoadCase> cases = {
      {"no config.json",
       [](const auto& d) { std::filesystem::remove(d / "config.json"); },
       "cannot read config.json in <dir>"},
      {"quantization, even null", [](const auto& d) { SetConfig(d, "quantization", nullptr); },
       "quantized Whisper checkpoints are not served"},
      {"no weights",
       [](const auto& d) { std::filesystem::remove(d / "model.safetensors"); },
       "no Whisper weights in <dir>"},
      {"an archive that is not one",
       [](const auto& d) {
         // With no safetensors left, the loader turns to weights.npz, and five bytes of text
         // cannot be an archive.
         std::filesystem::remove(d / "model.safetensors");
         std::ofstream(d / "weights.npz") << "short";
       },
       "<dir>/weights.npz is not an .npz archive"},
      {"no encoder heads", [](const auto& d) { SetConfig(d, "n_audio_head", 0); },
       "config.json n_audio_head must divide n_audio_state (16), got 0"},
      {"encoder heads not dividing the width",
       [](const auto& d) { SetConfig(d, "n_audio_head", 3); },
       "config.json n_audio_head must divide n_audio_state (16), got 3"},
      {"a negative width with one head and positions to generate",
       [](const auto& d) {
         // A head count of 1 divides -16, so the divisibility check passes and the width check
         // must report the error.
         auto config = test_support::WhisperConfig();
         config["n_audio_state"] = -16;
         config["n_audio_head"] = 1;
         test_support::WriteJson(d / "config.json", config);
         // Without stored positions the load would generate a table of width n_audio_state, so the
         // width check must come before that.
         ReplaceTensor(d, "encoder.positional_embedding", std::nullopt);
       },
       "config.json n_audio_state must be at least 1, got -16"},
      {"no width", [](const auto& d) { SetConfig(d, "n_audio_state", 0); },
       "config.json n_audio_state must be at least 1, got 0"},
      {"no decoder heads", [](const auto& d) { SetConfig(d, "n_text_head", 0); },
       "config.json n_text_head must be at least 1, got 0"},
      {"negative decoder heads", [](const auto& d) { SetConfig(d, "n_text_head", -4); },
       "config.json n_text_head must be at least 1, got -4"},
      {"no decoder positions", [](const auto& d) { SetConfig(d, "n_text_ctx", 0); },
       "config.json n_text_ctx must be at least 1, got 0"},
      {"negative decoder positions", [](const auto& d) { SetConfig(d, "n_text_ctx", -24); },
       "config.json n_text_ctx must be at least 1, got -24"},
      {"negative audio positions", [](const auto& d) { SetConfig(d, "n_audio_ctx", -1500); },
       "config.json n_audio_ctx must be at least 1500, got -1500"},
      {"decoder heads not dividing the width",
       [](const auto& d) { SetConfig(d, "n_text_head", 5); },
       "config.json n_text_head must divide the decoder width (16), got 5"},
      {"no mel bands", [](const auto& d) { SetConfig(d, "n_mels", 0); },
       "config.json n_mels must be at least 1, got 0"},
      {"no encoder blocks", [](const auto& d) { SetConfig(d, "n_audio_layer", 0); },
       "config.json n_audio_layer must be at least 1, got 0"},
      {"negative encoder blocks", [](const auto& d) { SetConfig(d, "n_audio_layer", -1); },
       "config.json n_audio_layer must be at least 1, got -1"},
      {"no decoder blocks", [](const auto& d) { SetConfig(d, "n_text_layer", 0); },
       "config.json n_text_layer must be at least 1, got 0"},
      {"negative decoder blocks", [](const auto& d) { SetConfig(d, "n_text_layer", -1); },
       "config.json n_text_layer must be at least 1, got -1"},
      {"fewer audio positions than a window has frames",
       [](const auto& d) { SetConfig(d, "n_audio_ctx", 1499); },
       "config.json n_audio_ctx must be at least 1500, got 1499"},
      {"a short encoder position table",
       [](const auto& d) {
         // Stored encoder tables may be larger than [1500, n_audio_state] but neither shorter nor
         // narrower.
         ReplaceTensor(d, "encoder.positional_embedding", mx::zeros({1499, 16}));
       },
       "encoder.positional_embedding must be at least [1500, 16], got [1499, 16]"},
      {"a narrow encoder position table",
       [](const auto& d) {
         ReplaceTensor(d, "encoder.positional_embedding", mx::zeros({1500, 8}));
       },
       "encoder.positional_embedding must be at least [1500, 16], got [1500, 8]"},
      {"a short decoder position table",
       [](const auto& d) {
         // The decoder table must have exactly n_text_ctx rows, unlike the encoder's lower bound.
         ReplaceTensor(d, "decoder.positional_embedding", mx::zeros({23, 16}));
       },
       "decoder.positional_embedding must have n_text_ctx (24) rows, got [23, 16]"},
      {"a vocabulary unlike the embedding", [](const auto& d) { SetConfig(d, "n_vocab", 41); },
       "decoder.token_embedding.weight must have n_vocab (41) rows, got [40, 16]"},
      {"no token embedding",
       [](const auto& d) { ReplaceTensor(d, "decoder.token_embedding.weight", std::nullopt); },
       "checkpoint is missing decoder.token_embedding.weight"},
      {"positions to generate without the first convolution",
       [](const auto& d) {
         // With both tensors gone, the message names conv1, not the positions, since positions can
         // be generated.
         auto tensors = test_support::WhisperTensors(5);
         tensors.erase("encoder.positional_embedding");
         tensors.erase("encoder.conv1.weight");
         test_support::WriteSafetensors(d / "model.safetensors", tensors);
       },
       "checkpoint is missing encoder.conv1.weight"},
  };
  // Every case spoils a fresh directory, so damage never carries over from one case to the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    test_support::WriteWhisperDir(dir.path(), 5);
    c.spoil(dir.path());
    std::string expected = c.error;
    // Only the first <dir> is replaced; each expected message holds it at most once.
    if (const auto at = expected.find("<dir>"); at != std::string::npos) {
      expected.replace(at, 5, dir.path().string());
    }
    try {
      // An exception of another type escapes the catch and fails the whole test.
      whisper::WhisperModel model(dir.path());
      ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), expected);
    }
  }
}

TEST(WhisperModel, RunTimeNamesTheMissingTensor) {
  test_support::TempDir dir;
  test_support::WriteWhisperDir(dir.path(), 5);
  // A missing block weight passes the load; only the Encode that needs it reports it by name.
  ReplaceTensor(dir.path(), "encoder.blocks.1.mlp2.weight", std::nullopt);
  const whisper::WhisperModel model(dir.path());
  try {
    model.Encode(Signal(3200));
    ADD_FAILURE() << "encoded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "checkpoint is missing encoder.blocks.1.mlp2.weight");
  }
}

TEST(WhisperModel, WindowIsPeriodicHann) {
  test_support::TempDir dir;
  test_support::WriteWhisperDir(dir.path(), 5);
  const whisper::WhisperModel model(dir.path());
  // With w[k] = 0.5 - 0.5 cos(2πk/400), w[200] = 0.5 - 0.5 cos(π) = 1 exactly, and w[399] is small
  // but positive since the period is 400, not 399.
  const auto window = FloatValues(model.window());
  ASSERT_EQ(window.size(), 400u);
  EXPECT_EQ(window[0], 0.0f);
  EXPECT_EQ(std::max_element(window.begin(), window.end()) - window.begin(), 200);
  EXPECT_EQ(window[200], 1.0f);
  EXPECT_GT(window[399], 0.0f);  // periodic: no second zero
  for (int k = 1; k < 400; ++k) {
    // k starts at 1 because w[0] is checked for exact zero above.
    EXPECT_NEAR(window[k], 0.5 - 0.5 * std::cos(2 * M_PI * k / 400), 1e-6) << k;
  }
}

TEST(WhisperModel, GeneratesSinusoidalEncoderPositionsWhenAbsent) {
  test_support::TempDir dir;
  test_support::WriteWhisperDir(dir.path(), 5);
  ReplaceTensor(dir.path(), "encoder.positional_embedding", std::nullopt);
  const whisper::WhisperModel model(dir.path());
  // The generated table has the 1500 rows a window needs and the width n_audio_state, 16 here.
  const auto& table = model.Weight("encoder.positional_embedding");
  ASSERT_EQ(table.shape(), (mx::Shape{1500, 16}));
  const auto values = FloatValues(table);
  // Row t: sin(t r_j) for j < 8, then cos(t r_j), with r_j = 10000^(-j / 7).
  for (int t : {0, 1, 37, 1499}) {
    for (int j = 0; j < 8; ++j) {
      const double angle = t * std::pow(10000.0, -j / 7.0);
      EXPECT_NEAR(values[t * 16 + j], std::sin(angle), 1e-6) << t << "," << j;
      EXPECT_NEAR(values[t * 16 + 8 + j], std::cos(angle), 1e-6) << t << "," << j;
    }
  }
}

TEST(WhisperModel, LogMelMatchesNumpyAndTheSpeechCoreWindow) {
  test_support::TempDir dir;
  test_support::WriteWhisperDir(dir.path(), 5);
  const whisper::WhisperModel model(dir.path());

  const auto samples = Signal(16000);
  const auto ours = model.LogMel(samples);
  // 16000 samples at 160 samples per frame give 100 frames; the 8 bands come from the config's
  // n_mels.
  ASSERT_EQ(ours.shape(), (mx::Shape{1, 100, 8}));
  test_support::WriteFloats(dir.path() / "samples.f32", samples);
  ExpectClose(FloatValues(ours),
              ReferenceRun({"logmel", "8", (dir.path() / "samples.f32").string()}), 1e-4f);

  // A whole window equals the speech core's Whisper features, bit for bit.
  const auto window = Signal(480000);
  // 480000 samples are 30 s at 16 kHz, so 3000 frames of 8 bands.
  const auto a = FloatValues(model.LogMel(window));
  const auto b = FloatValues(qwen3_asr::WhisperWindowFeatures(window.data(), 480000, 8));
  ASSERT_EQ(a.size(), 3000u * 8u);
  EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
}

TEST(WhisperModel, EncodeMatchesNumpy) {
  // The same reference check runs with the stored table and again after it has been removed, so
  // the generated positions must match too.
  for (bool stored_positions : {true, false}) {
    SCOPED_TRACE(stored_positions ? "stored positions" : "generated positions");
    test_support::TempDir dir;
    test_support::WriteWhisperDir(dir.path(), 11);
    if (!stored_positions) ReplaceTensor(dir.path(), "encoder.positional_embedding", std::nullopt);
    const whisper::WhisperModel model(dir.path());
    const auto samples = Signal(8000);
    const auto encoded = model.Encode(samples);
    // 8000 samples make 50 mel frames, which the encoder halves to 25.
    ASSERT_EQ(encoded.shape(), (mx::Shape{1, 25, 16}));
    test_support::WriteFloats(dir.path() / "samples.f32", samples);
    ExpectClose(FloatValues(encoded),
                ReferenceRun({"encode", dir.path().string(),
                              (dir.path() / "samples.f32").string()}),
                1e-4f);
  }
}

// The decoder tests share one model and one encoder output.
class WhisperDecoder : public ::testing::Test {
 protected:
  void SetUp() override {
    // 4800 samples make 30 mel frames and so 15 encoder frames, the cross-cache length checked
    // below.
    test_support::WriteWhisperDir(dir_.path(), 21);
    model_ = std::make_unique<whisper::WhisperModel>(dir_.path());
    encoded_ = model_->Encode(Signal(4800));
    // Evaluating here makes every test reuse one computed output instead of recomputing the
    // encoder graph.
    mx::eval(encoded_);
    test_support::WriteFloats(dir_.path() / "encoded.f32", FloatValues(encoded_));
  }

  std::vector<float> ReferenceLogits(const std::vector<int>& tokens) {
    std::string ids;
    // The ids are joined with commas and no trailing comma, for example {1, 7, 3} gives "1,7,3".
    for (int t : tokens) ids += (ids.empty() ? "" : ",") + std::to_string(t);
    // The encoder frame count is passed because the float file holds no shape.
    return ReferenceRun({"decode", dir_.path().string(), (dir_.path() / "encoded.f32").string(),
                         std::to_string(encoded_.shape(1)), ids});
  }

  test_support::TempDir dir_;
  std::unique_ptr<whisper::WhisperModel> model_;
  mx::array encoded_ = mx::array(0.0f);
};

TEST_F(WhisperDecoder, EveryStepMatchesNumpy) {
  // A prompt of four, then one token at a time: each step's logits are the reference's row of
  // that token, so the causal mask and the caches are both in play.
  const std::vector<int> tokens = {1, 7, 3, 30, 12, 5, 39};
  // The reference returns logits for every position, flattened as rows of 40, one row per token.
  const auto reference = ReferenceLogits(tokens);
  const std::size_t vocab = 40;
  auto caches = FreshCaches(*model_);
  std::vector<int> prompt(tokens.begin(), tokens.begin() + 4);
  // Decode returns only the last position's logits, [40], so the prompt call is compared with row
  // 3.
  auto logits = model_->Decode(Tokens(prompt), 0, encoded_, caches);
  ASSERT_EQ(logits.shape(), (mx::Shape{40}));
  ExpectClose(FloatValues(logits),
              std::vector<float>(reference.begin() + 3 * vocab, reference.begin() + 4 * vocab),
              1e-4f);
  for (std::size_t i = 4; i < tokens.size(); ++i) {
    SCOPED_TRACE(i);
    // The position passed is i, the number of tokens already held in the caches.
    logits = model_->Decode(Tokens({tokens[i]}), static_cast<int>(i), encoded_, caches);
    ExpectClose(FloatValues(logits),
                std::vector<float>(reference.begin() + i * vocab,
                                   reference.begin() + (i + 1) * vocab),
                1e-4f);
  }
  // After 7 tokens the self keys are [batch 1, heads 4, 7 positions, 4 per head], and 4 × 4 gives
  // width 16; the cross values have the 15 encoder frames.
  EXPECT_EQ(caches[0].self_keys->shape(), (mx::Shape{1, 4, 7, 4}));
  EXPECT_EQ(caches[1].cross_values->shape(), (mx::Shape{1, 4, 15, 4}));
}

TEST_F(WhisperDecoder, PromptThenOneTokenEqualsOneCall) {
  auto split = FreshCaches(*model_);
  model_->Decode(Tokens({2, 9, 14}), 0, encoded_, split);
  // Position 3 follows the three prompt tokens already cached in split.
  const auto stepped = FloatValues(model_->Decode(Tokens({6}), 3, encoded_, split));
  auto whole = FreshCaches(*model_);
  const auto at_once = FloatValues(model_->Decode(Tokens({2, 9, 14, 6}), 0, encoded_, whole));
  ASSERT_EQ(stepped.size(), at_once.size());
  // The two paths reach the same values by different computations, so they are compared within
  // 1e-5, not bit for bit.
  for (std::size_t i = 0; i < stepped.size(); ++i) EXPECT_NEAR(stepped[i], at_once[i], 1e-5f);
}

TEST_F(WhisperDecoder, TheFirstCallFixesTheCrossCache) {
  auto caches = FreshCaches(*model_);
  model_->Decode(Tokens({2, 9}), 0, encoded_, caches);
  // The copy holds the cross cache filled by the first call, so both vectors continue from the
  // same state.
  auto copy = caches;
  // Scaling by -3 gives an encoder output that would produce different cross keys and values.
  const auto other = mx::multiply(encoded_, mx::array(-3.0f));
  const auto with_first = FloatValues(model_->Decode(Tokens({4}), 2, encoded_, caches));
  const auto with_other = FloatValues(model_->Decode(Tokens({4}), 2, other, copy));
  // Once filled, the cross cache is reused and the encoder argument has no effect, so the logits
  // are identical.
  EXPECT_EQ(with_first, with_other);
  auto fresh = FreshCaches(*model_);
  model_->Decode(Tokens({2, 9}), 0, other, fresh);
  // With fresh caches the scaled output does change the logits, so the equality above comes from
  // the cache, not from the scaling.
  EXPECT_NE(FloatValues(model_->Decode(Tokens({4}), 2, other, fresh)), with_first);
}

}  // namespace
