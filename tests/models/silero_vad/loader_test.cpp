/*
 * Tests how the SileroVAD constructor accepts or refuses the tensors of a checkpoint directory.
 * Each case starts from the small model's tensors and removes, replaces or adds some. It writes
 * them with WriteDir and compares the single error string that LoadError reports. The cases cover
 * the first missing tensor in network order, shapes and dtypes that don't fit, the vad_16k. prefix
 * that selects the branch, and which of several .safetensors files wins a shared name.
 */
#include "models/silero_vad/loader.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "models/silero_vad/detector.h"
#include "tests/support/silero_vad_dir.h"
#include "tests/support/temp_dir.h"

namespace silero_vad {
namespace {

namespace mx = mlx::core;
using test_support::RandomArray;
using test_support::TempDir;
using test_support::Tensors;

// The required names without the vad_16k. prefix, in the order the tests expect them to be
// checked.
const std::vector<std::string> kNames = {
    "stft_conv.weight", "conv1.weight", "conv1.bias",        "conv2.weight",   "conv2.bias",
    "conv3.weight",     "conv3.bias",   "conv4.weight",      "conv4.bias",     "lstm.Wx",
    "lstm.Wh",          "lstm.bias",    "final_conv.weight", "final_conv.bias"};

// Maps the constructor's outcome to one string. A runtime_error gives its message, any other
// exception is marked unexpected so it can't match a case, and no exception gives "no error".
std::string LoadError(const std::filesystem::path& dir) {
  try {
    SileroVAD model(dir);
  } catch (const std::runtime_error& error) {
    return error.what();
  } catch (const std::exception& error) {
    return std::string("unexpected exception: ") + error.what();
  }
  return "no error";
}

// A directory with the tiny model's config and these tensors.
void WriteDir(const std::filesystem::path& dir, const Tensors& tensors) {
  test_support::WriteJson(dir / "config.json", test_support::SileroVadConfig());
  test_support::WriteSafetensors(dir / "model.safetensors", tensors);
}

TEST(SileroVadLoader, NamesTheFirstMissingTensor) {
  for (const auto& name : kNames) {
    SCOPED_TRACE(name);
    TempDir dir;
    auto tensors = test_support::SileroVadTensors(1);
    // The stored names carry the prefix; the reported name does not.
    tensors.erase("vad_16k." + name);
    WriteDir(dir.path(), tensors);
    EXPECT_EQ(LoadError(dir.path()), "Silero VAD checkpoint is missing " + name);
  }
  // Names are checked in the network's order.
  const struct {
    // With two tensors gone, the one reported is whichever comes first in kNames: lstm.Wh before
    // final_conv.bias, and conv1.bias before lstm.Wh.
    const char* first;
    const char* second;
    const char* reported;
  } pairs[] = {{"lstm.Wh", "final_conv.bias", "lstm.Wh"}, {"lstm.Wh", "conv1.bias", "conv1.bias"}};
  for (const auto& pair : pairs) {
    SCOPED_TRACE(std::string(pair.first) + " and " + pair.second);
    TempDir dir;
    auto tensors = test_support::SileroVadTensors(1);
    tensors.erase(std::string("vad_16k.") + pair.first);
    tensors.erase(std::string("vad_16k.") + pair.second);
    WriteDir(dir.path(), tensors);
    EXPECT_EQ(LoadError(dir.path()),
              std::string("Silero VAD checkpoint is missing ") + pair.reported);
  }
  // No tensor file at all.
  TempDir empty;
  test_support::WriteJson(empty.path() / "config.json", test_support::SileroVadConfig());
  // With no tensor file, every tensor is absent, so the first name, stft_conv.weight, is reported.
  EXPECT_EQ(LoadError(empty.path()), "Silero VAD checkpoint is missing stft_conv.weight");
}

// In the expected shapes, a star marks a dimension not checked for that tensor, while the given
// shape is quoted in full.
TEST(SileroVadLoader, RefusesTensorsThatDoNotFit) {
  const struct {
    const char* name;
    const char* tensor;
    mx::array value;
    std::string message;
  } cases[] = {
      {"conv2 reading the wrong channels", "conv2.weight", RandomArray({8, 3, 5}, 1),
       "Silero VAD checkpoint: conv2.weight has shape [8, 3, 5], expected [*, *, 12]"},
      {"bias of another layer's width", "conv3.bias", RandomArray({7}, 1),
       "Silero VAD checkpoint: conv3.bias has shape [7], expected [8]"},
      {"two-dimensional convolution", "conv1.weight", RandomArray({12, 27}, 1),
       "Silero VAD checkpoint: conv1.weight has shape [12, 27], expected [*, *, 9]"},
      {"STFT with two input channels", "stft_conv.weight", RandomArray({18, 16, 2}, 1),
       "Silero VAD checkpoint: stft_conv.weight has shape [18, 16, 2], expected [*, *, 1]"},
      {"recurrent weight not [4H, H]", "lstm.Wh", RandomArray({32, 9}, 1),
       "Silero VAD checkpoint: lstm.Wh has shape [32, 9], expected [36, 9]"},
      {"input weight for other channels", "lstm.Wx", RandomArray({32, 11}, 1),
       "Silero VAD checkpoint: lstm.Wx has shape [32, 11], expected [32, 10]"},
      {"gate bias too short", "lstm.bias", RandomArray({16}, 1),
       "Silero VAD checkpoint: lstm.bias has shape [16], expected [32]"},
      {"two output channels", "final_conv.weight", RandomArray({2, 1, 8}, 1),
       "Silero VAD checkpoint: final_conv.weight has shape [2, 1, 8], expected [1, *, 8]"},
      {"integer weights", "conv4.bias", mx::zeros({10}, mx::int32),
       "Silero VAD checkpoint: conv4.bias must hold floating-point values"},
      // 580 samples (576 and 4 reflected) cannot fill a 600-tap STFT kernel.
      {"STFT wider than the window", "stft_conv.weight", RandomArray({18, 600, 1}, 1),
       "Silero VAD checkpoint: stft_conv leaves no frames of a 512-sample chunk"},
      // 18 frames reach the output convolution.
      {"output convolution wider than the frames", "final_conv.weight", RandomArray({1, 19, 8}, 1),
       "Silero VAD checkpoint: final_conv leaves no frames of a 512-sample chunk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto tensors = test_support::SileroVadTensors(1);
    // insert_or_assign replaces the valid tensor of that name, so each case differs from a
    // loadable model in one tensor only.
    tensors.insert_or_assign(std::string("vad_16k.") + c.tensor, c.value);
    WriteDir(dir.path(), tensors);
    EXPECT_EQ(LoadError(dir.path()), c.message);
  }
}

TEST(SileroVadLoader, KeepsOnlyTheBranchPrefix) {
  TempDir dir;
  auto tensors = test_support::SileroVadTensors(1);
  // Without the prefix, or under another branch's prefix, a tensor is not the model's.
  tensors.insert_or_assign("conv1.weight", tensors.at("vad_16k.conv1.weight"));
  tensors.insert_or_assign("vad_8k.conv1.bias", tensors.at("vad_16k.conv1.bias"));
  // Only the unprefixed copy and the vad_8k copy remain, and neither counts, so conv1.weight is
  // reported missing.
  tensors.erase("vad_16k.conv1.weight");
  WriteDir(dir.path(), tensors);
  EXPECT_EQ(LoadError(dir.path()), "Silero VAD checkpoint is missing conv1.weight");

  // An extra tensor under the prefix is kept; the others are dropped.
  tensors = test_support::SileroVadTensors(1);
  tensors.insert_or_assign("vad_16k.extra", RandomArray({3}, 2));
  tensors.insert_or_assign("vad_8k.conv1.bias", RandomArray({3}, 2));
  WriteDir(dir.path(), tensors);
  const SileroVAD model(dir.path());
  // The prefix is stripped on lookup, so vad_16k.extra is reached as extra.
  EXPECT_EQ(model.Weight("extra").shape(), (mx::Shape{3}));
  EXPECT_EQ(model.Weight("conv1.bias").shape(), (mx::Shape{12}));
  // The vad_8k tensor is not reachable, even by its full name.
  EXPECT_THROW(model.Weight("vad_8k.conv1.bias"), std::runtime_error);
}

TEST(SileroVadLoader, LaterFileWinsASharedName) {
  TempDir dir;
  auto tensors = test_support::SileroVadTensors(1);
  const auto later = RandomArray({12}, 99);
  WriteDir(dir.path(), tensors);
  // The override file holds only conv1.bias, and the test expects its value over the one in
  // model.safetensors.
  test_support::WriteSafetensors(dir.path() / "zz-override.safetensors",
                                 {{"vad_16k.conv1.bias", later}});
  // Not a tensor file: the extension must be exactly ".safetensors".
  test_support::WriteSafetensors(dir.path() / "zzz.safetensors",
                                 {{"vad_16k.conv1.bias", later * 2}});
  // After the rename, this file's value, later * 2, must not be the one loaded.
  std::filesystem::rename(dir.path() / "zzz.safetensors", dir.path() / "zzz.SAFETENSORS");
  const SileroVAD model(dir.path());
  EXPECT_TRUE(mx::array_equal(model.Weight("conv1.bias"), later).item<bool>());
}

}  // namespace
}  // namespace silero_vad
