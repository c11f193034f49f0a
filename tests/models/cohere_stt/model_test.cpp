/*
 * Checks the Cohere speech model's feature extraction, encoder and decoder against a numpy script
 * run on the same fixture checkpoint. For each variant the test saves random samples, a random
 * decoder memory, a prompt and one step token as .npy files, runs the script, and loads its
 * outputs as the expected values. The decoder is driven twice with one vector of per-layer caches:
 * first the whole prompt from position 0, then a single token at the prompt's length. The second
 * call therefore relies on the caches that the first call filled.
 */
#include "models/cohere_stt/model.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "tests/support/cohere_dir.h"
#include "tests/support/model_dir.h"
#include "tests/support/python.h"
#include "tests/support/temp_dir.h"

namespace cohere_stt {
namespace {

namespace mx = mlx::core;

using test_support::MaxAbsDifference;

// The encoder and the decoder against the float64 numpy reference on the same checkpoint, with
// biases on some linear layers only.
TEST(CohereModel, MatchesTheReferenceForwardPass) {
  // Each variant has an audio length in samples and a seed. From the names, 8,000 samples are 0.5
  // s. The seed drives the random inputs and also keeps each variant's input and output folders
  // apart.
  struct Variant {
    std::string name;
    int samples;
    int seed;
  };
  const std::vector<Variant> variants = {
      {"0.5 s: the stored position table", 8000, 1},
      {"1.5 s: a table of its own", 24000, 2},
      {"one sample", 1, 3},
  };
  test_support::CohereFixture fixture;
  fixture.some_biases = true;
  test_support::TempDir dir;
  const auto model_dir = dir.path() / "model";
  test_support::WriteCohereDir(model_dir, fixture);
  const CohereModel model(model_dir);
  for (const auto& v : variants) {
    SCOPED_TRACE(v.name);
    const auto inputs = dir.path() / ("inputs" + std::to_string(v.seed));
    const auto out = dir.path() / ("out" + std::to_string(v.seed));
    std::filesystem::create_directories(inputs);
    std::filesystem::create_directories(out);
    const mx::array samples = test_support::RandomArray({v.samples}, v.seed, 0.1f);
    // The cross-attention memory is random rather than encoded audio (batch 1, 6 frames, the
    // fixture's hidden width), so the decode checks do not depend on the encoder.
    const mx::array memory = test_support::RandomArray({1, 6, fixture.hidden_size}, v.seed, 1.0f);
    const std::vector<int> prompt = {2, 3, 4, 5, 5, 7, 9};
    const int step = 12;
    mx::save((inputs / "samples.npy").string(), samples);
    mx::save((inputs / "memory.npy").string(), memory);
    mx::save((inputs / "prompt.npy").string(),
             mx::array(prompt.data(), {static_cast<int>(prompt.size())}, mx::int32));
    mx::save((inputs / "step.npy").string(), mx::array({step}, mx::int32));
    test_support::RunPython("tests/models/cohere_stt/model_reference.py",
                            {"model", model_dir.string(), inputs.string(), out.string()});
    auto expected = [&](const char* name) { return mx::load((out / name).string()); };

    const std::vector<float> audio = test_support::FloatValues(samples);
    EXPECT_LT(MaxAbsDifference(model.Features(audio), expected("features.npy")), 1e-4f);
    EXPECT_LT(MaxAbsDifference(model.Encode(audio), expected("encoded.npy")), 1e-4f);

    // There is one empty cache per decoder layer; both Decode calls below share them.
    std::vector<DecoderLayerCache> caches(fixture.num_layers);
    const mx::array prompt_logits =
        model.Decode(mx::array(prompt.data(), {1, static_cast<int>(prompt.size())}, mx::int32), 0,
                     memory, caches);
    // Evaluating the prompt logits runs the prompt pass before the step call is built on the same
    // caches.
    mx::eval(prompt_logits);
    // The step token goes at position 7, the prompt's length, and continues from the cached
    // prompt.
    const mx::array step_logits = model.Decode(mx::array({step}, {1, 1}, mx::int32),
                                               static_cast<int>(prompt.size()), memory, caches);
    EXPECT_LT(MaxAbsDifference(prompt_logits, expected("prompt_logits.npy")), 1e-4f);
    EXPECT_LT(MaxAbsDifference(step_logits, expected("step_logits.npy")), 1e-4f);
  }
}

}  // namespace
}  // namespace cohere_stt
