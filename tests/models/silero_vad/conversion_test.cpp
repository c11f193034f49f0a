// scripts/convert_silero_vad.py on the models the silero-vad package ships, and on spoiled copies.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "models/silero_vad/detector.h"
#include "tests/support/python.h"
#include "tests/support/temp_dir.h"

namespace silero_vad {
namespace {

const std::filesystem::path kData = PROJECT_SOURCE_DIR "/.deps/silero-vad/package/silero_vad/data";
const std::string kConverter = "scripts/convert_silero_vad.py";

class Conversion : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stops each test with the fetch hint, rather than letting the converter fail later on a
    // missing source.
    ASSERT_TRUE(std::filesystem::exists(kData / "silero_vad.onnx"))
        << "the silero-vad package is missing: run scripts/fetch-silero-vad.sh";
  }
};

TEST_F(Conversion, BothExportsGiveTheSameModel) {
  test_support::TempDir dir;
  // The two-branch model (its 16 kHz branch) and the 16 kHz-only export of the same network.
  test_support::RunPython(kConverter,
                          {(kData / "silero_vad.onnx").string(), (dir.path() / "a").string()});
  // The two outputs go to sibling directories a and b, so the loop below can compare them file by
  // file.
  test_support::RunPython(
      kConverter, {(kData / "silero_vad_16k_op15.onnx").string(), (dir.path() / "b").string()});
  for (const char* file : {"config.json", "model.safetensors"}) {
    SCOPED_TRACE(file);
    // The check is byte equality, not numeric closeness: both exports must give identical
    // config.json and model.safetensors.
    EXPECT_EQ(test_support::ReadFile(dir.path() / "a" / file),
              test_support::ReadFile(dir.path() / "b" / file));
  }
  // After a successful run, no model.safetensors.partial may remain in the output directory.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "a" / "model.safetensors.partial"));

  const auto config = nlohmann::json::parse(test_support::ReadFile(dir.path() / "a/config.json"));
  // nlohmann::json object comparison ignores key order, so only the key set and the values must
  // match.
  EXPECT_EQ(config["branch_16k"],
            nlohmann::json::parse(R"({"sample_rate":16000,"chunk_size":512,"context_size":64,
                                     "filter_length":256,"hop_length":128,"pad":64,
                                     "cutoff":129})"));
  // Loading the converted directory with the detector shows it is usable, and the weight shapes
  // below are those of the full-size network.
  const SileroVAD model(dir.path() / "a");
  EXPECT_EQ(model.Weight("stft_conv.weight").shape(), (mlx::core::Shape{258, 256, 1}));
  EXPECT_EQ(model.Weight("conv1.weight").shape(), (mlx::core::Shape{128, 3, 129}));
  EXPECT_EQ(model.Weight("lstm.Wx").shape(), (mlx::core::Shape{512, 128}));
  EXPECT_EQ(model.Weight("lstm.bias").shape(), (mlx::core::Shape{512}));
  EXPECT_EQ(model.Weight("final_conv.weight").shape(), (mlx::core::Shape{1, 1, 128}));
}

TEST_F(Conversion, RefusesWhatIsNotTheNetwork) {
  test_support::TempDir dir;
  // One tensor renamed wherever it is named, the file otherwise intact.
  auto bytes = test_support::ReadFile(kData / "silero_vad_16k_op15.onnx");
  // The replacement is as long as the name, so every byte offset and length in the file stays as
  // it was and only the tensor's name changes.
  const std::string name = "decoder.rnn.bias_hh";
  int renamed = 0;
  for (auto at = bytes.find(name); at != std::string::npos; at = bytes.find(name, at)) {
    bytes.replace(at, name.size(), "decoder.rnn.bias_xx");
    ++renamed;
  }
  // Without at least one hit, the "a tensor missing" case below would test an unchanged model.
  ASSERT_GT(renamed, 0);
  const auto spoiled = dir.Write("spoiled.onnx", bytes);
  // The first 5000 bytes of the two-branch model, cut off partway through.
  const auto truncated = dir.Write(
      "truncated.onnx", test_support::ReadFile(kData / "silero_vad.onnx").substr(0, 5000));

  const struct {
    const char* name;
    std::filesystem::path source;
    std::string message;
  } cases[] = {
      {"safetensors instead of ONNX", kData / "silero_vad_16k.safetensors", "not an ONNX model"},
      {"truncated model", truncated, "not an ONNX model (truncated protobuf message)"},
      {"a tensor missing", spoiled, "the 16 kHz network has 0 tensors named decoder.rnn.bias_hh"},
      // Both sample rates side by side without a branch on "sr": which one is 16 kHz is unknown.
      {"branches without a choice", kData / "silero_vad_op18_ifless.onnx",
       "the 16 kHz network has 2 tensors named stft.forward_basis_buffer"},
      {"no such file", dir.path() / "absent.onnx", "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own output directory, which must still not exist after the refusal.
    const auto out = dir.path() / (std::string("out-") + c.name);
    const auto run =
        test_support::RunPythonCapturing(kConverter, {c.source.string(), out.string()});
    EXPECT_EQ(run.exit_status, 1);
    // Each refusal names the source path after "cannot convert ", ahead of the case's own message.
    EXPECT_NE(run.output.find("cannot convert " + c.source.string() + ": "), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    EXPECT_FALSE(std::filesystem::exists(out));
  }
  // A single argument is a usage error: exit status 2, not the status 1 of a failed conversion.
  const auto usage = test_support::RunPythonCapturing(kConverter, {"only-one-argument"});
  EXPECT_EQ(usage.exit_status, 2);
  EXPECT_NE(usage.output.find("usage: convert_silero_vad.py SOURCE.onnx OUTPUT_DIR"),
            std::string::npos);
}

}  // namespace
}  // namespace silero_vad
