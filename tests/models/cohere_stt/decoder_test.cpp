/*
 * Checks CohereModel::Decode on a small model written to a temporary directory. Decode takes a 1×n
 * token batch, its first position, the encoder memory and one cache per decoder layer, and returns
 * one row of logits over the vocabulary. The tests hold that a cached single step equals decoding
 * the longer prompt afresh, that only a cache's first call reads the memory, that positions past
 * the table and a wrong cache count are refused, and that a bfloat16 model stays bfloat16 through
 * memory, logits and cached keys.
 */
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <stdexcept>
#include <vector>

#include "models/cohere_stt/model.h"
#include "tests/support/cohere_dir.h"
#include "tests/support/model_dir.h"
#include "tests/support/temp_dir.h"

namespace cohere_stt {
namespace {

namespace mx = mlx::core;

// One default cache per decoder layer, sized from the loaded config; Decode refuses a vector of
// any other length.
std::vector<DecoderLayerCache> NewCaches(const CohereModel& model) {
  return std::vector<DecoderLayerCache>(model.config().num_layers);
}

// Wraps ids as a single-row int32 batch of shape {1, n}.
mx::array Tokens(const std::vector<int>& ids) {
  return mx::array(ids.data(), {1, static_cast<int>(ids.size())}, mx::int32);
}

// Each test gets a model with the fixture's optional biases and a fixed random memory of five
// frames (seed 21), so results repeat from run to run.
class CohereDecode : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_.some_biases = true;
    test_support::WriteCohereDir(dir_.path(), fixture_);
    model_ = std::make_unique<CohereModel>(dir_.path());
    memory_ = test_support::RandomArray({1, 5, fixture_.hidden_size}, 21, 1.0f);
  }

  test_support::CohereFixture fixture_;
  test_support::TempDir dir_;
  std::unique_ptr<CohereModel> model_;
  // Scalar placeholder until SetUp assigns the real memory.
  mx::array memory_ = mx::array(0.0f);
};

// For k = 3: the prompt {2, 3, 4} fills the caches, the step feeds 5 at position 3 and leaves
// offset 4, and its logits must match, within 1e-4, those of {2, 3, 4, 5} decoded at once from
// empty caches.
TEST_F(CohereDecode, CachedStepEqualsTheLongerPrompt) {
  const std::vector<int> ids = {2, 3, 4, 5, 5, 7, 12};
  for (int k = 1; k < static_cast<int>(ids.size()); ++k) {
    SCOPED_TRACE(k);
    std::vector<DecoderLayerCache> caches = NewCaches(*model_);
    const std::vector<int> prompt(ids.begin(), ids.begin() + k);
    mx::array first = model_->Decode(Tokens(prompt), 0, memory_, caches);
    mx::eval(first);
    const mx::array step = model_->Decode(Tokens({ids[k]}), k, memory_, caches);
    EXPECT_EQ(caches[0].self_attention.offset, k + 1);

    std::vector<DecoderLayerCache> fresh = NewCaches(*model_);
    const std::vector<int> longer(ids.begin(), ids.begin() + k + 1);
    const mx::array whole = model_->Decode(Tokens(longer), 0, memory_, fresh);
    ASSERT_EQ(step.shape(), (mx::Shape{static_cast<int>(test_support::CoherePieces().size())}));
    EXPECT_EQ(whole.shape(), step.shape());
    EXPECT_TRUE(mx::allclose(step, whole, /*rtol=*/0.0, /*atol=*/1e-4).item<bool>());
  }
}

// Both cache sets see the same prompt and memory; the later step then gets a different nine-frame
// memory in one set, and equal logits show that the cross-attention keeps what its first call
// stored.
TEST_F(CohereDecode, LaterCallsDoNotReadTheMemory) {
  std::vector<DecoderLayerCache> caches = NewCaches(*model_);
  std::vector<DecoderLayerCache> other = NewCaches(*model_);
  const mx::array prompt = Tokens({2, 3, 5});
  mx::eval(model_->Decode(prompt, 0, memory_, caches), model_->Decode(prompt, 0, memory_, other));
  const mx::array different = test_support::RandomArray({1, 9, fixture_.hidden_size}, 22, 1.0f);
  const mx::array a = model_->Decode(Tokens({12}), 3, memory_, caches);
  const mx::array b = model_->Decode(Tokens({12}), 3, different, other);
  EXPECT_TRUE(mx::array_equal(a, b).item<bool>());
  // The first call of a piece does read it.
  std::vector<DecoderLayerCache> fresh = NewCaches(*model_);
  const mx::array c = model_->Decode(prompt, 0, different, fresh);
  std::vector<DecoderLayerCache> again = NewCaches(*model_);
  EXPECT_FALSE(mx::allclose(c, model_->Decode(prompt, 0, memory_, again)).item<bool>());
}

// With limit positions, a prompt one token longer, a token at position limit and a negative start
// are all refused, as is a one-entry cache vector.
TEST_F(CohereDecode, RefusesPositionsOutsideTheTableAndWrongCacheCounts) {
  std::vector<DecoderLayerCache> caches = NewCaches(*model_);
  const int limit = fixture_.max_sequence_length;
  EXPECT_THROW(model_->Decode(Tokens(std::vector<int>(limit + 1, 2)), 0, memory_, caches),
               std::invalid_argument);
  EXPECT_THROW(model_->Decode(Tokens({2}), limit, memory_, caches), std::invalid_argument);
  EXPECT_THROW(model_->Decode(Tokens({2}), -1, memory_, caches), std::invalid_argument);
  std::vector<DecoderLayerCache> short_caches(1);
  EXPECT_THROW(model_->Decode(Tokens({2}), 0, memory_, short_caches), std::invalid_argument);
  // The last position is allowed.
  std::vector<DecoderLayerCache> full = NewCaches(*model_);
  mx::eval(model_->Decode(Tokens(std::vector<int>(limit, 2)), 0, memory_, full));
}

// 8000 samples of a small sine give bfloat16 memory; a four-token prompt and a step at position 4
// must both give finite bfloat16 logits.
TEST(CohereDecodeBfloat16, RunsInBfloat16EndToEnd) {
  test_support::CohereFixture fixture;
  fixture.dtype = mx::bfloat16;
  test_support::TempDir dir;
  test_support::WriteCohereDir(dir.path(), fixture);
  const CohereModel model(dir.path());
  std::vector<float> samples(8000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.1f * std::sin(0.05f * i);
  const mx::array memory = model.Encode(samples);
  EXPECT_EQ(memory.dtype(), mx::bfloat16);
  std::vector<DecoderLayerCache> caches = NewCaches(model);
  const mx::array first = model.Decode(Tokens({2, 3, 5, 7}), 0, memory, caches);
  const mx::array second = model.Decode(Tokens({12}), 4, memory, caches);
  for (const mx::array& logits : {first, second}) {
    EXPECT_EQ(logits.dtype(), mx::bfloat16);
    EXPECT_TRUE(mx::all(mx::isfinite(logits)).item<bool>());
  }
  EXPECT_EQ(caches[0].self_attention.keys->dtype(), mx::bfloat16);
}

}  // namespace
}  // namespace cohere_stt
