/*
 * Gathers the prefixed tensors from a directory's safetensors files, then checks and rearranges
 * the fourteen that the network reads. BindWeights walks the layers in forward order, carrying
 * each layer's output channels and frame count into the next. Each shape check and each frame
 * check therefore uses what the previous layer leaves. It converts tensors to float32 and lays
 * convolution weights out as matrices, without evaluating anything.
 */
#include "models/silero_vad/loader.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "core/checkpoint.h"

namespace silero_vad {

namespace mx = mlx::core;

namespace {

// Only names under this prefix are kept, and they are stored with the prefix removed.
const std::string kPrefix = "vad_16k.";

const mx::array& Required(const WeightMap& tensors, const std::string& name) {
  const auto found = tensors.find(name);
  if (found == tensors.end()) {
    throw std::runtime_error("Silero VAD checkpoint is missing " + name);
  }
  return found->second;
}

std::string ShapeText(const std::vector<int>& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) text += ", ";
    // A wildcard prints as "*", so {-1, -1, 1} reads "[*, *, 1]".
    text += shape[i] < 0 ? std::string("*") : std::to_string(shape[i]);
  }
  return text + "]";
}

// The tensor as float32 after checking its shape; -1 in `expected` accepts any length.
mx::array Checked(const WeightMap& tensors, const std::string& name,
                  const std::vector<int>& expected) {
  const auto& tensor = Required(tensors, name);
  const std::vector<int> shape(tensor.shape().begin(), tensor.shape().end());
  bool fits = shape.size() == expected.size();
  for (std::size_t i = 0; fits && i < shape.size(); ++i) {
    // A wildcard still demands a positive length, so a zero-length dimension is refused.
    fits = expected[i] < 0 ? shape[i] > 0 : shape[i] == expected[i];
  }
  if (!fits) {
    throw std::runtime_error("Silero VAD checkpoint: " + name + " has shape " + ShapeText(shape) +
                             ", expected " + ShapeText(expected));
  }
  if (!mx::issubdtype(tensor.dtype(), mx::floating)) {
    throw std::runtime_error("Silero VAD checkpoint: " + name + " must hold floating-point values");
  }
  return mx::astype(tensor, mx::float32);
}

// Frames left by a convolution of `width` taps over `frames` frames; at least one is needed.
int FramesAfter(const std::string& layer, int frames, int width, int stride, int padding) {
  // Example: 10 frames, width 3, stride 2, padding 1 give (10 + 2 - 3) / 2 + 1 = 5.
  const int out = (frames + 2 * padding - width) / stride + 1;
  // The first test is needed because division truncates toward zero: 2 frames, width 5, stride 4
  // give (2 - 5) / 4 + 1 = 1 although the taps never fit.
  if (frames + 2 * padding < width || out < 1) {
    throw std::runtime_error("Silero VAD checkpoint: " + layer +
                             " leaves no frames of a 512-sample chunk");
  }
  return out;
}

// weight [out, width, in] as the contiguous matrix [width * in, out].
ConvWeights AsMatrix(const mx::array& weight, std::optional<mx::array> bias) {
  const int out = weight.shape(0);
  const int width = weight.shape(1);
  // Reshaping to [out, width * in] and transposing puts each tap's input channels together, tap
  // after tap. This is the row order in which the forward pass gathers its inputs.
  auto matrix = mx::contiguous(mx::transpose(mx::reshape(weight, {out, width * weight.shape(2)})));
  return {std::move(matrix), std::move(bias), width};
}

}  // namespace

WeightMap LoadBranchTensors(const std::filesystem::path& dir) {
  auto files = qwen3_asr::FilesWithExtension(dir, ".safetensors");
  // Sorting makes the result independent of directory order, so the file that wins a shared name
  // is always the same one.
  std::sort(files.begin(), files.end());
  WeightMap tensors;
  for (const auto& file : files) {
    for (auto& [name, value] : qwen3_asr::LoadSafetensorsFile(file)) {
      if (name.compare(0, kPrefix.size(), kPrefix) == 0) {
        tensors.insert_or_assign(name.substr(kPrefix.size()), std::move(value));
      }
    }
  }
  return tensors;
}

Weights BindWeights(const WeightMap& tensors, const Config& config) {
  // Presence first, in the network's order, so the first missing name is the one reported.
  for (const char* name :
       {"stft_conv.weight", "conv1.weight", "conv1.bias", "conv2.weight", "conv2.bias",
        "conv3.weight", "conv3.bias", "conv4.weight", "conv4.bias", "lstm.Wx", "lstm.Wh",
        "lstm.bias", "final_conv.weight", "final_conv.bias"}) {
    Required(tensors, name);
  }

  const auto& stft = Required(tensors, "stft_conv.weight");
  const std::int64_t bins = 2 * static_cast<std::int64_t>(config.cutoff);
  // Checked first so that the error can name the cutoff; for example, cutoff 129 needs at least
  // 258 channels. A tensor that is not 3-D falls through to Checked's shape error.
  if (stft.ndim() == 3 && stft.shape(0) < bins) {
    throw std::runtime_error("Silero VAD checkpoint: stft_conv.weight has " +
                             std::to_string(stft.shape(0)) + " output channels, fewer than " +
                             std::to_string(bins) + " for cutoff " + std::to_string(config.cutoff));
  }
  auto stft_conv = Checked(tensors, "stft_conv.weight", {-1, -1, 1});
  // The first window is the chunk window plus the reflected pad, clamped at zero the same way
  // BindNetwork clamps it.
  int frames = FramesAfter("stft_conv", kWindowSamples + std::max(config.pad, 0),
                           stft_conv.shape(1), config.hop_length, /*padding=*/0);

  // Encoder: stride and padding of each convolution, as the forward pass runs them.
  const struct {
    const char* name;
    int stride;
  } encoder[] = {{"conv1", 1}, {"conv2", 2}, {"conv3", 2}, {"conv4", 1}};
  std::vector<ConvWeights> convs;
  // conv1 reads the cutoff magnitudes, not the STFT's real and imaginary outputs.
  int channels = config.cutoff;
  for (const auto& layer : encoder) {
    const std::string stem = layer.name;
    auto weight = Checked(tensors, stem + ".weight", {-1, -1, channels});
    // The output channels found here become the expected input of the next layer.
    channels = weight.shape(0);
    auto bias = Checked(tensors, stem + ".bias", {channels});
    frames = FramesAfter(stem, frames, weight.shape(1), layer.stride, /*padding=*/1);
    convs.push_back(AsMatrix(weight, std::move(bias)));
  }

  auto lstm_wh = Checked(tensors, "lstm.Wh", {-1, -1});
  // H is taken from Wh, after which Wx must match 4H rows and conv4's output channels.
  const int hidden = lstm_wh.shape(1);
  if (lstm_wh.shape(0) != 4 * hidden) {
    throw std::runtime_error("Silero VAD checkpoint: lstm.Wh has shape " +
                             ShapeText({lstm_wh.shape(0), hidden}) + ", expected " +
                             ShapeText({4 * hidden, hidden}));
  }
  auto lstm_wx = Checked(tensors, "lstm.Wx", {4 * hidden, channels});
  auto lstm_bias = Checked(tensors, "lstm.bias", {4 * hidden});

  auto final_weight = Checked(tensors, "final_conv.weight", {1, -1, hidden});
  auto final_bias = Checked(tensors, "final_conv.bias", {1});
  // Only the throw matters here: the final layer must leave at least one frame.
  FramesAfter("final_conv", frames, final_weight.shape(1), /*stride=*/1, /*padding=*/0);

  return Weights{AsMatrix(stft_conv, std::nullopt),
                 std::move(convs[0]),
                 std::move(convs[1]),
                 std::move(convs[2]),
                 std::move(convs[3]),
                 mx::contiguous(mx::transpose(lstm_wx)),
                 std::move(lstm_wh),
                 std::move(lstm_bias),
                 AsMatrix(final_weight, std::move(final_bias))};
}

}  // namespace silero_vad
