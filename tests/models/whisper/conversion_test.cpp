// The CTranslate2 converter on tiny model.bin files written by the tests: an intact one becomes a
// model directory we load, a damaged one is refused with status 1 and a message.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mlx/mlx.h>
#include <nlohmann/json.hpp>

#include "core/checkpoint.h"
#include "models/whisper/model.h"
#include "tests/support/model_dir.h"
#include "tests/support/python.h"
#include "tests/support/temp_dir.h"

namespace {

namespace mx = mlx::core;

// The fixture script is handed the checkpoint directory under kRealCt2, an output directory and a
// damage name, and writes a model.bin there; the converter is handed that directory and a target
// directory.
constexpr char kConverter[] = "scripts/convert_whisper_ct2.py";
constexpr char kFixture[] = "tests/models/whisper/ct2_fixture.py";
// Adjacent string literals join at compile time, so PROJECT_SOURCE_DIR must expand to a string
// literal.
const std::filesystem::path kRealCt2 = PROJECT_SOURCE_DIR "/.deps/whisper-base/ct2";

// Each damage kind gets its own ct2-<damage> directory, so several fixtures can share one TempDir,
// as the refusal loop below needs; "none" asks for an intact file.
std::filesystem::path WriteFixture(const test_support::TempDir& dir, const std::string& damage) {
  const auto ct2 = dir.path() / ("ct2-" + damage);
  test_support::RunPython(kFixture, {kRealCt2.string(), ct2.string(), damage});
  return ct2;
}

TEST(WhisperConversion, MakesADirectoryTheModelLoads) {
  test_support::TempDir dir;
  const auto ct2 = WriteFixture(dir, "none");
  const auto out = dir.path() / "model";
  test_support::RunPython(kConverter, {ct2.string(), out.string()});

  // Loading the converter's output with the C++ model checks the whole path: config, weight names
  // and weight shapes.
  const whisper::WhisperModel model(out);
  const auto& c = model.config();
  // The nine values follow the order of the braced list of config fields, so the two vectors
  // compare position by position.
  EXPECT_EQ(std::vector<int>({c.n_mels, c.n_audio_ctx, c.n_audio_state, c.n_audio_head,
                              c.n_audio_layer, c.n_vocab, c.n_text_ctx, c.n_text_head,
                              c.n_text_layer}),
            std::vector<int>({8, 1500, 16, 2, 1, 51865, 24, 2, 1}));
  // Convolutions in MLX's layout; the fused projections split, the keys without a bias.
  EXPECT_EQ(model.Weight("encoder.conv1.weight").shape(), (mx::Shape{16, 3, 8}));
  EXPECT_EQ(model.Weight("decoder.blocks.0.cross_attn.value.weight").shape(),
            (mx::Shape{16, 16}));
  // The key projections must carry no bias, while the self-attention value projection keeps its
  // bias.
  EXPECT_THROW(model.Weight("encoder.blocks.0.attn.key.bias"), std::runtime_error);
  EXPECT_THROW(model.Weight("decoder.blocks.0.cross_attn.key.bias"), std::runtime_error);
  EXPECT_NO_THROW(model.Weight("decoder.blocks.0.attn.value.bias"));

  const auto generation = qwen3_asr::ReadJson(out / "generation_config.json");
  EXPECT_EQ(generation.at("decoder_start_token_id"), 50258);
  EXPECT_EQ(generation.at("eos_token_id"), 50257);
  EXPECT_EQ(generation.at("no_timestamps_token_id"), 50363);
  EXPECT_EQ(generation.at("lang_to_id").at("<|en|>"), 50259);
  EXPECT_EQ(generation.at("task_to_id").at("transcribe"), 50359);
  EXPECT_EQ(generation.at("is_multilingual"), true);
  EXPECT_EQ(generation.at("begin_suppress_tokens"), nlohmann::json({220, 50257}));
  // Only the count of suppressed tokens is checked, not which tokens they are.
  EXPECT_EQ(generation.at("suppress_tokens").size(), 88u);
  const auto tokenizer = qwen3_asr::ReadJson(out / "tokenizer_config.json");
  EXPECT_EQ(tokenizer.at("added_tokens_decoder").at("50257").at("content"), "<|endoftext|>");
  // The 18 bytes are the version line and the start of the first merge rule.
  EXPECT_EQ(test_support::ReadFile(out / "merges.txt").substr(0, 18), "#version: 0.2\n\xC4\xA0 a");
}

TEST(WhisperConversion, RefusesDamagedModels) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"version", "model.bin has format version 5, not 6"},
      {"model_type", "model.bin holds a TransformerSpec, not a WhisperSpec"},
      {"dtype", "model.bin stores encoder/conv1/bias in data type 9"},
      {"trailing", "model.bin goes on after its alias table"},
      {"missing", "model.bin is missing decoder/layer_0/attention/linear_1/weight"},
  };
  test_support::TempDir dir;
  // All cases share one TempDir; the distinct ct2-<damage> and out-<damage> names keep their files
  // apart.
  for (const auto& [damage, message] : cases) {
    SCOPED_TRACE(damage);
    const auto out = dir.path() / ("out-" + damage);
    const auto run =
        test_support::RunPythonCapturing(kConverter, {WriteFixture(dir, damage).string(),
                                                      out.string()});
    // A refusal exits with status 1 and prints exactly one line: the script name, a colon, then
    // the case's message.
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.output, "convert_whisper_ct2.py: " + message + "\n");
  }
  // A wrong argument count exits with 2, which keeps usage errors apart from the refusals' status
  // 1.
  const auto usage = test_support::RunPythonCapturing(kConverter, {"only-one-argument"});
  EXPECT_EQ(usage.exit_status, 2);
}

}  // namespace
