/*
 * Tests the Qwen3 decoder and its key/value cache against each other and against outside
 * references. The fixture writes a random two-layer float32 checkpoint into a temporary directory,
 * reads its config back and builds a decoder over the "model" weights. Each decoder test then
 * embeds a slice of a fixed token list, runs Forward with one cache per layer, and takes the
 * logits of the last position. Incremental decoding is compared with full recomputation, with a
 * numpy script's logits, and with a checkpoint dequantized from 4-bit weights. The cache tests
 * drive KVCache directly with constant-filled blocks, checking how it grows and how it writes in
 * place.
 */
#include "core/qwen3_decoder.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include "core/checkpoint.h"
#include "tests/support/python.h"
#include "tests/support/qwen3_asr_dir.h"
#include "tests/support/temp_dir.h"

namespace qwen3_asr {
namespace {

namespace mx = mlx::core;
using test_support::Qwen3AsrSizes;

// A random float32 decoder (grouped-query: 4 query heads on 2 key/value heads) in a directory.
class Qwen3DecoderTest : public ::testing::Test {
 protected:
  // The weights and config.json must be written before they are read. Seed 3 is reused by the
  // quantized test so that both checkpoints come from the same random tensors. The checkpoint is
  // kept in a member for the fixture's whole life because the decoder is built from a reference to
  // it.
  void SetUp() override {
    sizes_.layers = 2;
    test_support::WriteQwen3AsrWeights(dir_.path(), sizes_,
                                       test_support::RandomQwen3AsrTensors(sizes_, /*seed=*/3),
                                       test_support::Qwen3AsrStorage::kPlain);
    config_ = ReadJson(dir_.path() / "config.json");
    checkpoint_ = std::make_unique<Checkpoint>(LoadSafetensors(dir_.path()), config_);
    decoder_ = std::make_unique<Qwen3Decoder>(
        *checkpoint_, "model",
        Qwen3DecoderConfig::FromJson(config_["thinker_config"]["text_config"]));
  }

  // Copies ids[begin, end) into a batch of one. For example, Embed(kIds, 4, 5) embeds the single
  // token 42 as a [1, 1] id array.
  mx::array Embed(const std::vector<std::int32_t>& ids, std::size_t begin, std::size_t end) {
    std::vector<std::int32_t> part(ids.begin() + begin, ids.begin() + end);
    return decoder_->EmbedTokens(mx::array(part.data(), {1, static_cast<int>(part.size())}));
  }

  test_support::TempDir dir_;
  Qwen3AsrSizes sizes_;
  nlohmann::json config_;
  std::unique_ptr<Checkpoint> checkpoint_;
  std::unique_ptr<Qwen3Decoder> decoder_;
};

// Fourteen ids that the tests split into a prompt followed by single-token or chunked steps.
const std::vector<std::int32_t> kIds = {5, 300, 17, 42, 42, 260, 7, 99, 1, 128, 64, 3, 250, 11};

// Logits [len(ids), vocabulary] from the numpy reference.
std::vector<float> ReferenceLogits(const std::filesystem::path& dir,
                                   const std::vector<std::int32_t>& ids) {
  std::string list;
  // Joins the ids with commas, so {5, 300, 17} becomes "5,300,17"; the script gets this list after
  // the directory path.
  for (auto id : ids) list += (list.empty() ? "" : ",") + std::to_string(id);
  const std::string bytes =
      test_support::RunPython("tests/core/qwen3_decoder_reference.py", {dir.string(), list});
  // The script's output is read as raw float32 values; integer division drops any trailing partial
  // float.
  std::vector<float> values(bytes.size() / sizeof(float));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
  return values;
}

TEST(Qwen3DecoderConfig, ReadsEveryKeyAndRequiresEach) {
  const nlohmann::json object = {{"num_hidden_layers", 28},  {"num_attention_heads", 16},
                                 {"num_key_value_heads", 8}, {"head_dim", 128},
                                 {"rms_norm_eps", 1e-6},     {"rope_theta", 1000000.0}};
  const auto config = Qwen3DecoderConfig::FromJson(object);
  EXPECT_EQ(config.num_hidden_layers, 28);
  EXPECT_EQ(config.num_attention_heads, 16);
  EXPECT_EQ(config.num_key_value_heads, 8);
  EXPECT_EQ(config.head_dim, 128);
  EXPECT_FLOAT_EQ(config.rms_norm_eps, 1e-6f);
  EXPECT_FLOAT_EQ(config.rope_theta, 1e6f);
  // Removing any one of the six keys must make FromJson throw out_of_range, so no key has a
  // default.
  for (const auto& [key, value] : object.items()) {
    SCOPED_TRACE(key);
    auto missing = object;
    missing.erase(key);
    EXPECT_THROW(Qwen3DecoderConfig::FromJson(missing), nlohmann::json::out_of_range);
  }
}

// Capacity is rounded up to a multiple of 256 and grows by 256 when full. For 437 the prompt takes
// 512 slots, 75 single tokens fill them, and the next token grows the cache to 768. For 256 the
// cache is exactly full, so the first single token grows it to 512. For 1 the prompt takes 256
// slots, 255 more tokens fill it, and one more gives 512.
TEST(KVCache, GrowsInBlocksOf256) {
  struct Case {
    const char* name;
    int prompt;
    int singles_before;  // single tokens that still fit
    int capacity;        // after the prompt and those tokens
    int grown;           // after one more token
  };
  const Case cases[] = {{"437 positions", 437, 75, 512, 768},
                        {"256 positions", 256, 0, 256, 512},
                        {"1 position", 1, 255, 256, 512}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KVCache cache;
    EXPECT_FALSE(cache.keys.has_value());
    // Blocks are [batch 1, 2 heads, length positions, width 4], with positions on axis 2. Values
    // are the negated keys so that a swap of keys and values would show.
    auto block = [](int length, float value) { return mx::full({1, 2, length, 4}, value); };
    cache.UpdateAndFetch(block(c.prompt, 1.0f), block(c.prompt, -1.0f));
    for (int i = 0; i < c.singles_before; ++i)
      cache.UpdateAndFetch(block(1, 2.0f), block(1, -2.0f));
    EXPECT_EQ(cache.offset, c.prompt + c.singles_before);
    EXPECT_EQ(cache.keys->shape(2), c.capacity);
    // The fetch returns only the filled positions, while cache.keys keeps the full grown capacity.
    auto [keys, values] = cache.UpdateAndFetch(block(1, 3.0f), block(1, -3.0f));
    EXPECT_EQ(cache.keys->shape(2), c.grown);
    EXPECT_EQ(cache.values->shape(2), c.grown);

    // Everything written comes back in order; the positions after the offset are zeros.
    const int filled = c.prompt + c.singles_before + 1;
    ASSERT_EQ(keys.shape(), (mx::Shape{1, 2, filled, 4}));
    auto expected =
        mx::concatenate({block(c.prompt, 1.0f), block(c.singles_before, 2.0f), block(1, 3.0f)}, 2);
    EXPECT_TRUE(mx::array_equal(keys, expected).item<bool>());
    EXPECT_TRUE(mx::array_equal(values, mx::negative(expected)).item<bool>());
    // Slots from filled up to the capacity must still be zero after growing.
    auto tail = mx::slice(*cache.keys, {0, 0, filled, 0}, {1, 2, c.grown, 4});
    EXPECT_EQ(mx::max(mx::abs(tail)).item<float>(), 0.0f);
  }
}

TEST(KVCache, WritesTokensInPlaceWhileEarlierFetchesKeepTheirValues) {
  KVCache cache;
  auto block = [](int length, float value) { return mx::full({1, 2, length, 4}, value); };
  auto [first_keys, first_values] = cache.UpdateAndFetch(block(3, 1.0f), block(3, -1.0f));
  mx::eval(first_keys, first_values);
  // The buffer address is taken after evaluation so the later writes can be checked for reusing
  // the same storage.
  const void* buffer = cache.keys->data<void>();

  // The next token is written while the fetch before it is still unevaluated and held, as when
  // one decoding step is in flight while the next is built.
  auto [held_keys, held_values] = cache.UpdateAndFetch(block(1, 2.0f), block(1, -2.0f));
  auto [keys, values] = cache.UpdateAndFetch(block(1, 3.0f), block(1, -3.0f));
  // The held fetch is evaluated only after the next token's write has been queued. It must still
  // show four positions, not the third write.
  mx::async_eval(held_keys);
  mx::eval(keys, values);
  EXPECT_EQ(cache.keys->data<void>(), buffer);  // no copy of the buffer
  EXPECT_TRUE(mx::array_equal(held_keys, mx::concatenate({block(3, 1.0f), block(1, 2.0f)}, 2))
                  .item<bool>());
  EXPECT_TRUE(mx::array_equal(first_keys, block(3, 1.0f)).item<bool>());
  EXPECT_TRUE(mx::array_equal(
                  values, mx::concatenate({block(3, -1.0f), block(1, -2.0f), block(1, -3.0f)}, 2))
                  .item<bool>());
}

// A five-token prompt, then one token per step. At each length from 5 to 14, the cached result is
// compared with a full pass on fresh caches.
TEST_F(Qwen3DecoderTest, IncrementalDecodingEqualsFullRecomputation) {
  constexpr std::size_t kPrompt = 5;
  auto caches = decoder_->NewCaches();
  ASSERT_EQ(caches.size(), 2u);
  auto incremental = decoder_->LastLogits(decoder_->Forward(Embed(kIds, 0, kPrompt), caches));
  for (std::size_t end = kPrompt; end <= kIds.size(); ++end) {
    SCOPED_TRACE("positions " + std::to_string(end));
    if (end > kPrompt) {
      incremental = decoder_->LastLogits(decoder_->Forward(Embed(kIds, end - 1, end), caches));
    }
    auto fresh = decoder_->NewCaches();
    auto full = decoder_->LastLogits(decoder_->Forward(Embed(kIds, 0, end), fresh));
    mx::eval(incremental, full);
    // LastLogits yields a 1-D vector with one logit per vocabulary entry.
    ASSERT_EQ(incremental.shape(), (mx::Shape{test_support::Qwen3AsrTokenCount()}));
    EXPECT_TRUE(mx::allclose(incremental, full, /*rtol=*/1e-5, /*atol=*/1e-5).item<bool>());
    // The first layer's offset counts every position fed so far.
    EXPECT_EQ(caches[0].offset, static_cast<int>(end));
  }
}

TEST_F(Qwen3DecoderTest, EachEvaluatedStepLeavesCachesWithoutAGraph) {
  // Evaluating a step's logits evaluates every cache write of that step, so no graph reaches
  // from one step into the next however long decoding runs.
  auto caches = decoder_->NewCaches();
  auto logits = decoder_->LastLogits(decoder_->Forward(Embed(kIds, 0, 4), caches));
  for (std::size_t end = 5; end <= 8; ++end) {
    auto next = decoder_->LastLogits(decoder_->Forward(Embed(kIds, end - 1, end), caches));
    // Queues the next step before forcing the current one, as a pipelined decoder would. After
    // both are evaluated, neither cache array may still hold a primitive or inputs.
    mx::async_eval(next);
    logits.eval();
    next.eval();
    for (const auto& cache : caches) {
      EXPECT_FALSE(cache.keys->has_primitive());
      EXPECT_FALSE(cache.values->has_primitive());
      EXPECT_TRUE(cache.keys->inputs().empty());
    }
    logits = next;
  }
}

TEST_F(Qwen3DecoderTest, LogitsMatchIndependentReference) {
  const auto reference = ReferenceLogits(dir_.path(), kIds);
  const int vocabulary = test_support::Qwen3AsrTokenCount();
  ASSERT_EQ(reference.size(), kIds.size() * vocabulary);

  // A prompt of three, then one token at a time: rotary offsets 0 and then 3, 4, ...
  auto caches = decoder_->NewCaches();
  std::size_t begin = 0;
  // The steps are 0..3, 3..4, 4..5, 5..6 and finally 6..14, so the last step is an eight-token
  // chunk starting at a nonzero rotary offset.
  for (std::size_t end :
       {std::size_t{3}, std::size_t{4}, std::size_t{5}, std::size_t{6}, kIds.size()}) {
    SCOPED_TRACE("positions " + std::to_string(end));
    auto logits = decoder_->LastLogits(decoder_->Forward(Embed(kIds, begin, end), caches));
    // The reference holds one row per id, so the last position of the step ending at 3 is row 2,
    // starting at 2 * vocabulary.
    auto expected = mx::array(reference.data() + (end - 1) * vocabulary, {vocabulary});
    EXPECT_LT(mx::max(mx::abs(logits - expected)).item<float>(), 1e-4f);
    // A reference with near-zero logits would pass the closeness check trivially.
    EXPECT_GT(mx::max(mx::abs(expected)).item<float>(), 0.1f);  // not a degenerate case
    begin = end;
  }
}

TEST_F(Qwen3DecoderTest, QuantizedWeightsActLikeTheirDequantizedValues) {
  // 4-bit linear layers and embedding against a plain checkpoint of their dequantized weights.
  test_support::TempDir quantized;
  test_support::WriteQwen3AsrWeights(quantized.path(), sizes_,
                                     test_support::RandomQwen3AsrTensors(sizes_, /*seed=*/3),
                                     test_support::Qwen3AsrStorage::kQuantized4Bit);
  const auto config = ReadJson(quantized.path() / "config.json");
  auto packed = LoadSafetensors(quantized.path());
  WeightMap dequantized;
  // Each name is split at its last dot. A ".weight" with a sibling ".scales" is dequantized with
  // group size 64 and 4 bits. For example, "model.embed_tokens.weight" uses
  // "model.embed_tokens.scales" and ".biases". The scales and biases themselves are dropped, and
  // every other tensor is copied as is.
  for (const auto& [name, value] : packed) {
    const auto dot = name.rfind('.');
    const std::string stem = name.substr(0, dot);
    const std::string suffix = name.substr(dot);
    if (suffix == ".scales" || suffix == ".biases") continue;
    if (suffix == ".weight" && packed.count(stem + ".scales")) {
      dequantized.emplace(name, mx::dequantize(value, packed.at(stem + ".scales"),
                                               packed.at(stem + ".biases"), 64, 4));
    } else {
      dequantized.emplace(name, value);
    }
  }
  // These checks confirm that both the embedding and the last layer's down projection really are
  // stored quantized.
  ASSERT_TRUE(packed.count("model.embed_tokens.scales"));
  ASSERT_TRUE(packed.count("model.layers.1.mlp.down_proj.scales"));
  Checkpoint quantized_checkpoint(std::move(packed), config);
  Checkpoint plain_checkpoint(std::move(dequantized), nlohmann::json::object());
  const auto decoder_config = Qwen3DecoderConfig::FromJson(config["thinker_config"]["text_config"]);
  const Qwen3Decoder quantized_decoder(quantized_checkpoint, "model", decoder_config);
  const Qwen3Decoder plain_decoder(plain_checkpoint, "model", decoder_config);

  // All fourteen ids go through in one pass, each decoder with its own fresh caches.
  auto ids = mx::array(kIds.data(), {1, static_cast<int>(kIds.size())});
  auto quantized_caches = quantized_decoder.NewCaches();
  auto plain_caches = plain_decoder.NewCaches();
  auto logits = quantized_decoder.LastLogits(
      quantized_decoder.Forward(quantized_decoder.EmbedTokens(ids), quantized_caches));
  auto expected =
      plain_decoder.LastLogits(plain_decoder.Forward(plain_decoder.EmbedTokens(ids), plain_caches));
  EXPECT_LT(mx::max(mx::abs(logits - expected)).item<float>(), 1e-4f);
}

}  // namespace
}  // namespace qwen3_asr
