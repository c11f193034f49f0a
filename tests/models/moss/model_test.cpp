/*
 * Exercises the speech model on random weights written to temporary directories. It checks how
 * audio is cut into 30 s feature windows and token counts, and how encoded audio rows are spliced
 * into a prompt's placeholder positions. It also compares the encoder and the decoder's first step
 * with numpy reference scripts. One suite shares a single loaded model. Another rewrites config
 * and weights per test to check which settings loading refuses, which tensors it drops, reorders
 * or keeps in half precision, and when a missing tensor is noticed.
 */
#include "models/moss/model.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include "core/checkpoint.h"
#include "tests/support/moss_dir.h"
#include "tests/support/python.h"
#include "tests/support/temp_dir.h"

namespace moss {
namespace {

namespace mx = mlx::core;
using test_support::MossSizes;
using test_support::MossStorage;
using test_support::MossTokenId;

// Seeded speech-like noise: a few tones under noise, at 16 kHz.
std::vector<float> Signal(std::size_t count, std::uint32_t seed) {
  // The fixed seed returns the same samples, and so the same reference output, on every run.
  std::mt19937 random(seed);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / kSampleRate;
    // Two tones at 220 Hz and 1375 Hz plus Gaussian noise with standard deviation 0.05.
    samples[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 220 * t) +
                                    0.2 * std::sin(2 * M_PI * 1375 * t)) +
                 noise(random);
  }
  return samples;
}

std::string Join(const std::vector<int>& values) {
  std::string text;
  // Joins with commas and no spaces, e.g. {375, 13} gives "375,13", the form passed to the
  // reference scripts.
  for (int v : values) text += (text.empty() ? "" : ",") + std::to_string(v);
  return text;
}

std::vector<float> Floats(const std::string& bytes) {
  // The byte count is rounded down to whole floats, so trailing bytes are dropped.
  std::vector<float> values(bytes.size() / sizeof(float));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
  return values;
}

float MaxDifference(const mx::array& ours, const std::vector<float>& reference) {
  // The reference is read in ours's shape, so it must hold at least that many floats. Ours is
  // widened to float32 first so half-precision results compare too.
  auto expected = mx::array(reference.data(), ours.shape());
  return mx::max(mx::abs(mx::astype(ours, mx::float32) - expected)).item<float>();
}

TEST(WindowTokenCount, CountsTheMergedFramesTheSamplesTouch) {
  struct Case {
    int samples;
    int merge;
    int tokens;
  };
  // The cases fit ceil(samples / (320 × merge)): 480,000 / 1280 = 375, 1281 / 1280 rounds up to 2,
  // and 79,999 / 1280 = 62.499… rounds up to 63.
  for (const auto& c : {Case{480000, 4, 375}, Case{1, 4, 1}, Case{1280, 4, 1}, Case{1281, 4, 2},
                        Case{79999, 4, 63}, Case{480000, 1, 1500}, Case{480000, 5, 300}}) {
    SCOPED_TRACE(std::to_string(c.samples) + " samples, merge " + std::to_string(c.merge));
    EXPECT_EQ(WindowTokenCount(c.samples, c.merge), c.tokens);
  }
}

class MossModelTest : public ::testing::Test {
 protected:
  // Built once for the whole suite, so writing and loading the random weights is shared by every
  // test below, and none of them may change the model.
  static void SetUpTestSuite() {
    dir_ = new test_support::TempDir();
    test_support::WriteRandomMoss(dir_->path(), sizes_);
    model_ = new MossSttDiarize(dir_->path());
  }
  static void TearDownTestSuite() {
    // The model is deleted before the directory it was loaded from.
    delete model_;
    delete dir_;
  }

  static inline MossSizes sizes_;
  static inline test_support::TempDir* dir_ = nullptr;
  static inline MossSttDiarize* model_ = nullptr;
};

TEST_F(MossModelTest, CutsChunksIntoThirtySecondWindows) {
  struct Case {
    int samples;
    std::vector<int> tokens;
  };
  // Each 480,000 samples make a full 375-token window, and the rest forms a shorter last window,
  // e.g. 496,000 − 480,000 = 16,000 samples give 13 tokens.
  for (const auto& c : {Case{480000, {375}}, Case{480001, {375, 1}}, Case{1, {1}},
                        Case{496000, {375, 13}}}) {
    SCOPED_TRACE(c.samples);
    const auto samples = Signal(static_cast<std::size_t>(c.samples), 3);
    const ChunkAudio audio = model_->ChunkFeatures(samples.data(), c.samples);
    EXPECT_EQ(audio.window_tokens, c.tokens);
    // Every window is 3000 frames tall, even when its token count is small.
    EXPECT_EQ(audio.features.shape(),
              (mx::Shape{static_cast<int>(c.tokens.size()), 3000, sizes_.mel_bins}));
    int total = 0;
    for (int t : c.tokens) total += t;
    EXPECT_EQ(audio.total_tokens, total);
  }
}

TEST_F(MossModelTest, TransposesThreeDimensionalConvolutionKernelsOnly) {
  const auto& w = model_->checkpoint();
  // Kernels are checked in the layout output channels, kernel width, input channels, while the
  // one-dimensional bias keeps its shape.
  EXPECT_EQ(w.Weight("model.whisper_encoder.conv1.weight").shape(),
            (mx::Shape{sizes_.d_model, 3, sizes_.mel_bins}));
  EXPECT_EQ(w.Weight("model.whisper_encoder.conv2.weight").shape(),
            (mx::Shape{sizes_.d_model, 3, sizes_.d_model}));
  EXPECT_EQ(w.Weight("model.whisper_encoder.conv1.bias").shape(), (mx::Shape{sizes_.d_model}));
  // The audio placeholder id must equal the tokenizer's id for <|audio_pad|>.
  EXPECT_EQ(model_->audio_token_id(), MossTokenId("<|audio_pad|>"));
  EXPECT_EQ(model_->audio_merge_size(), 4);
  EXPECT_EQ(model_->num_mel_bins(), 128);
}

// The audio embeddings of two windows (a full one and 1 s) against the numpy reference, and
// the first decoding step's logits of a prompt whose placeholder runs are split by digits.
TEST_F(MossModelTest, EncodesAudioAndFirstStepLikeTheReference) {
  // 496,000 samples give windows of 375 and 13 tokens, 388 audio rows in all.
  const auto samples = Signal(496000, 11);
  const ChunkAudio audio = model_->ChunkFeatures(samples.data(), 496000);
  ASSERT_EQ(audio.window_tokens, (std::vector<int>{375, 13}));
  test_support::TempDir work;
  auto features = mx::contiguous(audio.features);
  mx::eval(features);
  const auto features_file = work.Write(
      "features.f32", std::string_view(static_cast<const char*>(features.data<void>()),
                                       features.nbytes()));

  const int pad = MossTokenId("<|audio_pad|>");
  // The placeholder runs total 200 + 150 + 38 = 388, exactly the encoded row count, and they are
  // split by the digit ids '1', '5' and '3'.
  std::vector<std::int32_t> ids = {MossTokenId("<|im_start|>"), 'a', MossTokenId("<|audio_start|>")};
  ids.insert(ids.end(), 200, pad);
  ids.push_back('1');
  ids.push_back('5');
  ids.insert(ids.end(), 150, pad);
  ids.push_back('3');
  ids.insert(ids.end(), 38, pad);
  ids.push_back(MossTokenId("<|audio_end|>"));
  ids.push_back(MossTokenId("Ċ"));
  const auto spliced_file = work.path() / "spliced.f32";
  // The script prints the encoder output as raw float32 bytes and writes the spliced input
  // embeddings to spliced_file, which is read back below.
  const auto reference = Floats(test_support::RunPython(
      "tests/models/moss/encoder_reference.py",
      {dir_->path().string(), features_file.string(), Join(audio.window_tokens),
       Join(std::vector<int>(ids.begin(), ids.end())), spliced_file.string()}));

  const auto encoded = model_->EncodeAudio(audio.features, audio.window_tokens);
  ASSERT_EQ(encoded.shape(), (mx::Shape{388, sizes_.hidden}));
  EXPECT_EQ(encoded.dtype(), mx::float32);
  const float difference = MaxDifference(encoded, reference);
  EXPECT_LT(difference, 1e-4f);
  RecordProperty("encoder_max_difference", std::to_string(difference));
  // Grouping the windows differently gives the same bits.
  EXPECT_TRUE(mx::array_equal(model_->EncodeAudio(audio.features, audio.window_tokens, 1), encoded)
                  .item<bool>());

  const auto input = model_->InputEmbeddings(ids, encoded);
  ASSERT_EQ(input.shape(), (mx::Shape{1, static_cast<int>(ids.size()), sizes_.hidden}));
  const auto spliced = Floats(test_support::ReadFile(spliced_file));
  // The spliced prompt is compared row by row after the batch of one is flattened.
  EXPECT_LT(MaxDifference(mx::reshape(input, {-1, sizes_.hidden}), spliced), 1e-4f);

  auto caches = model_->decoder().NewCaches();
  auto logits = model_->decoder().LastLogits(model_->decoder().Forward(input, caches));
  // This reference prints logits for every position, ids.size() × vocabulary floats, and only the
  // final vocabulary-long stretch is compared with LastLogits.
  const auto all_logits = Floats(test_support::RunPython(
      "tests/core/qwen3_decoder_reference.py",
      {dir_->path().string(), Join(std::vector<int>(ids.begin(), ids.end())),
       spliced_file.string()}));
  // LastLogits yields one row, so its first dimension is the vocabulary size.
  const int vocabulary = logits.shape(0);
  ASSERT_EQ(all_logits.size(), ids.size() * static_cast<std::size_t>(vocabulary));
  std::vector<float> last(all_logits.end() - vocabulary, all_logits.end());
  const float logit_difference = MaxDifference(logits, last);
  EXPECT_LT(logit_difference, 1e-4f);
  RecordProperty("first_step_logit_max_difference", std::to_string(logit_difference));
}

TEST_F(MossModelTest, SplicesAudioRowsAcrossRunsAndRefusesOtherCounts) {
  const int pad = MossTokenId("<|audio_pad|>");
  const int hidden = sizes_.hidden;
  // The rows hold 0, 1, 2, and so on, so each audio row is distinct and a misplaced row cannot
  // match.
  auto audio = mx::reshape(mx::arange(5 * hidden, mx::float32), {5, hidden});
  // Five placeholders in three runs (2, 1, 2), separated by letter and digit ids, match the five
  // audio rows.
  const std::vector<std::int32_t> ids = {'x', pad, pad, '5', pad, '1', '0', pad, pad, 'y'};
  auto input = model_->InputEmbeddings(ids, audio);
  ASSERT_EQ(input.shape(), (mx::Shape{1, 10, hidden}));
  auto rows = mx::reshape(input, {10, hidden});
  // Text positions must equal the decoder's own embeddings for the same ids.
  auto table = model_->decoder().EmbedTokens(mx::array(ids.data(), {1, 10}, mx::int32));
  table = mx::reshape(table, {10, hidden});
  // Position -> audio row, or -1 for a text position.
  const int audio_row[] = {-1, 0, 1, -1, 2, -1, -1, 3, 4, -1};
  for (int p = 0; p < 10; ++p) {
    SCOPED_TRACE(p);
    auto expected = audio_row[p] < 0 ? mx::slice(table, {p, 0}, {p + 1, hidden})
                                     : mx::slice(audio, {audio_row[p], 0}, {audio_row[p] + 1, hidden});
    EXPECT_TRUE(mx::array_equal(mx::slice(rows, {p, 0}, {p + 1, hidden}), expected).item<bool>());
  }

  // Adding or removing one placeholder gives 6 or 4 placeholders against 5 rows, and both must be
  // refused with the same message.
  for (int extra : {-1, 1}) {
    SCOPED_TRACE(extra > 0 ? "one placeholder too many" : "one placeholder too few");
    auto other = ids;
    if (extra > 0) {
      // Index 1 holds a placeholder, so both edits change only the count.
      other.insert(other.begin() + 1, pad);
    } else {
      other.erase(other.begin() + 1);
    }
    try {
      model_->InputEmbeddings(other, audio);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "audio features and audio tokens do not match");
    }
  }
}

// Loading: the configuration's refusals and what is left alone.
class MossLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fresh for each test: a tokenizer and tensors from seed 2, with the config written by each
    // test through Write.
    test_support::WriteMossTokenizer(dir_.path());
    tensors_ = test_support::RandomMossTensors(sizes_, /*seed=*/2);
  }

  void Write(const nlohmann::json& config) {
    test_support::WriteMossWeights(dir_.path(), sizes_, config, tensors_, MossStorage::kPlain);
  }

  // Returns the message of a std::runtime_error thrown during loading, or an empty string when
  // loading succeeds. Any other exception type passes through to the test.
  std::string LoadError(const nlohmann::json& config) {
    Write(config);
    try {
      MossSttDiarize model(dir_.path());
    } catch (const std::runtime_error& error) {
      return error.what();
    }
    return "";
  }

  test_support::TempDir dir_;
  MossSizes sizes_;
  test_support::Tensors tensors_;
};

TEST_F(MossLoadTest, TiedEmbeddingsByDefaultAndUntiedRefused) {
  auto config = test_support::MossConfig(sizes_);
  // The base config omits the key, so the first load tests the default.
  ASSERT_FALSE(config.contains("tie_word_embeddings"));
  EXPECT_EQ(LoadError(config), "");
  config["tie_word_embeddings"] = true;
  EXPECT_EQ(LoadError(config), "");
  config["tie_word_embeddings"] = false;
  EXPECT_EQ(LoadError(config), "untied output embeddings are not supported");
}

TEST_F(MossLoadTest, DropsTheOutputLayerAndKeepsTwoDimensionalConvTensors) {
  // Adds an output projection and a two-dimensional tensor under the encoder's conv names.
  tensors_.emplace("lm_head.weight", test_support::RandomArray({7, 3}, 5));
  tensors_.emplace("model.whisper_encoder.conv_extra.weight", test_support::RandomArray({5, 3}, 6));
  Write(test_support::MossConfig(sizes_));
  MossSttDiarize model(dir_.path());
  // The output layer is gone after loading, the 2-D tensor keeps its shape, and the real 3-D
  // kernel is reordered.
  EXPECT_FALSE(model.checkpoint().Has("lm_head.weight"));
  EXPECT_EQ(model.checkpoint().Weight("model.whisper_encoder.conv_extra.weight").shape(),
            (mx::Shape{5, 3}));
  EXPECT_EQ(model.checkpoint().Weight("model.whisper_encoder.conv1.weight").shape(),
            (mx::Shape{sizes_.d_model, 3, sizes_.mel_bins}));
}

TEST_F(MossLoadTest, RefusesSettingsTheModelCannotRunWith) {
  const auto base = test_support::MossConfig(sizes_);
  // 2^33 does not fit in a 32-bit int, so these cases test narrowing from the config's 64-bit
  // integers.
  const std::int64_t too_big = std::int64_t{1} << 33;
  struct Case {
    const char* name;
    std::vector<std::string> path;
    nlohmann::json value;
    const char* key;
  };
  const Case cases[] = {
      {"merge size 0", {"audio_merge_size"}, 0, "audio_merge_size"},
      {"merge size 7", {"audio_merge_size"}, 7, "audio_merge_size"},
      {"merge size beyond int", {"audio_merge_size"}, too_big, "audio_merge_size"},
      {"placeholder below 0", {"audio_token_id"}, -1, "audio_token_id"},
      {"placeholder past the table", {"audio_token_id"}, 1 << 20,
       "audio_token_id"},
      {"placeholder as a fraction", {"audio_token_id"}, 3.5, "audio_token_id"},
      {"no heads", {"audio_config", "encoder_attention_heads"}, 0,
       "audio_config.encoder_attention_heads"},
      {"no mel bins", {"audio_config", "num_mel_bins"}, 0, "audio_config.num_mel_bins"},
      {"negative layers", {"audio_config", "encoder_layers"}, -2, "audio_config.encoder_layers"},
      {"layers beyond int", {"audio_config", "encoder_layers"}, too_big,
       "audio_config.encoder_layers"},
      {"decoder heads 0", {"text_config", "num_attention_heads"}, 0,
       "text_config.num_attention_heads"},
      {"query heads not a multiple", {"text_config", "num_attention_heads"}, 3,
       "text_config.num_attention_heads"},
      {"key/value heads 0", {"text_config", "num_key_value_heads"}, 0,
       "text_config.num_key_value_heads"},
      {"odd head width", {"text_config", "head_dim"}, 15, "text_config.head_dim"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = base;
    nlohmann::json* slot = &config;
    // operator[] on a non-const json creates missing members, so a nested path is reached or made
    // before the value is set.
    for (const auto& key : c.path) slot = &(*slot)[key];
    *slot = c.value;
    const std::string error = LoadError(config);
    // Only the key named in the message is checked, not its exact wording.
    EXPECT_NE(error.find(c.key), std::string::npos) << error;
  }
}

TEST_F(MossLoadTest, MissingKeysAndFilesFailLoading) {
  auto config = test_support::MossConfig(sizes_);
  config.erase("audio_merge_size");
  Write(config);
  // A missing key surfaces as nlohmann's out_of_range, not as a runtime_error.
  EXPECT_THROW(MossSttDiarize{dir_.path()}, nlohmann::json::out_of_range);

  test_support::TempDir empty;
  test_support::WriteJson(empty.path() / "config.json", test_support::MossConfig(sizes_));
  try {
    MossSttDiarize model(empty.path());
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    // A config without any weight files fails with this exact message, which names the directory.
    EXPECT_EQ(std::string(error.what()), "no .safetensors files in " + empty.path().string());
  }
  test_support::TempDir nothing;
  // A directory with nothing in it also fails, with any runtime_error.
  EXPECT_THROW(MossSttDiarize{nothing.path()}, std::runtime_error);
}

TEST_F(MossLoadTest, AMissingEncoderTensorFailsOnlyWhenAudioIsEncoded) {
  // With one encoder tensor removed, loading and feature extraction still succeed, and the lookup
  // fails only inside EncodeAudio.
  tensors_.erase("model.whisper_encoder.layers.1.fc2.weight");
  Write(test_support::MossConfig(sizes_));
  MossSttDiarize model(dir_.path());
  const auto samples = Signal(16000, 1);
  const auto audio = model.ChunkFeatures(samples.data(), 16000);
  try {
    model.EncodeAudio(audio.features, audio.window_tokens);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "checkpoint is missing model.whisper_encoder.layers.1.fc2.weight");
  }
}

TEST(MossStorage, QuantizedAndShardedModelsEncode) {
  for (const auto storage : {MossStorage::kQuantized4Bit, MossStorage::kTwoShards}) {
    SCOPED_TRACE(storage == MossStorage::kTwoShards ? "two shards" : "4-bit");
    test_support::TempDir dir;
    // With default sizes, 20,000 samples make one window of 16 tokens (20,000 / 1280 rounded up),
    // so the output is 16 rows of width 64.
    test_support::WriteRandomMoss(dir.path(), {}, storage);
    MossSttDiarize model(dir.path());
    const auto samples = Signal(20000, 4);
    const auto audio = model.ChunkFeatures(samples.data(), 20000);
    auto encoded = model.EncodeAudio(audio.features, audio.window_tokens);
    EXPECT_EQ(encoded.shape(), (mx::Shape{16, 64}));
    // The type of the decoder's embeddings: float32 here, dequantized rows for 4 bits.
    const auto embedded = model.decoder().EmbedTokens(mx::zeros({1, 1}, mx::int32));
    // Audio rows and token embeddings share one decoder input, so their types must agree for both
    // storages.
    EXPECT_EQ(encoded.dtype(), embedded.dtype());
    EXPECT_TRUE(mx::all(mx::isfinite(encoded)).item<bool>());
  }
}

// A bfloat16 checkpoint keeps the weights that only the decoder's and the adaptor's products
// read as stored (half their memory) and widens the rest, the audio encoder's too, so the
// network computes in float32: the same audio embeddings and logits as the same checkpoint
// stored in float32, within float32 summation order.
TEST(MossStorage, HalfPrecisionProductWeightsStayAsStored) {
  const MossSizes sizes;
  // The wide copy is the half checkpoint widened element by element, so both hold the same values
  // and only their storage differs.
  test_support::Tensors half = test_support::RandomMossTensors(sizes, /*seed=*/5, mx::bfloat16);
  test_support::Tensors wide;
  for (const auto& [name, value] : half) wide.emplace(name, mx::astype(value, mx::float32));
  test_support::TempDir half_dir, wide_dir;
  for (const auto* dir : {&half_dir, &wide_dir}) test_support::WriteMossTokenizer(dir->path());
  test_support::WriteMossWeights(half_dir.path(), sizes, test_support::MossConfig(sizes), half,
                                 MossStorage::kPlain);
  test_support::WriteMossWeights(wide_dir.path(), sizes, test_support::MossConfig(sizes), wide,
                                 MossStorage::kPlain);
  const MossSttDiarize half_model(half_dir.path());
  const MossSttDiarize wide_model(wide_dir.path());

  const auto& weights = half_model.checkpoint();
  const struct {
    std::string name;
    mx::Dtype type;
  } kept[] = {
      {"model.language_model.embed_tokens.weight", mx::bfloat16},
      {"model.language_model.layers.0.mlp.up_proj.weight", mx::bfloat16},
      {"model.whisper_encoder.layers.0.fc1.weight", mx::float32},
      {"model.vq_adaptor.layers.0.weight", mx::bfloat16},
      {"model.whisper_encoder.conv1.weight", mx::float32},
      {"model.whisper_encoder.layers.0.fc1.bias", mx::float32},
      {"model.language_model.layers.0.input_layernorm.weight", mx::float32},
  };
  // Entries listed as bfloat16 stay as stored, and those listed as float32 are widened at load.
  for (const auto& k : kept) EXPECT_EQ(weights.Weight(k.name).dtype(), k.type) << k.name;

  const auto samples = Signal(40000, 9);
  const auto audio = half_model.ChunkFeatures(samples.data(), 40000);
  const auto half_audio = half_model.EncodeAudio(audio.features, audio.window_tokens);
  const auto wide_audio = wide_model.EncodeAudio(audio.features, audio.window_tokens);
  ASSERT_EQ(half_audio.dtype(), mx::float32);
  // These tolerances cover float32 summation order, not bfloat16 rounding of encoder weights.
  EXPECT_TRUE(mx::allclose(half_audio, wide_audio, /*rtol=*/1e-4, /*atol=*/1e-5).item<bool>());

  std::vector<std::int32_t> ids = {MossTokenId("<|im_start|>"), 300, 301, 302};
  // Each call uses fresh caches and text-only ids, so the decoder is compared on its own, without
  // audio.
  const auto logits = [&](const MossSttDiarize& model) {
    auto caches = model.decoder().NewCaches();
    const auto x = model.decoder().EmbedTokens(
        mx::array(ids.data(), {1, static_cast<int>(ids.size())}, mx::int32));
    return model.decoder().LastLogits(model.decoder().Forward(x, caches));
  };
  const auto half_logits = logits(half_model);
  ASSERT_EQ(half_logits.dtype(), mx::float32);
  EXPECT_TRUE(
      mx::allclose(half_logits, logits(wide_model), /*rtol=*/1e-4, /*atol=*/1e-5).item<bool>());
}

}  // namespace
}  // namespace moss
