/*
 * Builds tiny Silero VAD model directories: seeded random tensors under the "vad_16k." names and a
 * matching 16 kHz config. Tensors are drawn in a fixed order from consecutive seeds, so one seed
 * and one set of sizes always give the same weights.
 */
#include "tests/support/silero_vad_dir.h"

#include <string>

namespace test_support {

Tensors SileroVadTensors(std::uint64_t seed, const SileroVadDims& dims) {
  Tensors tensors;
  // The 14 tensors use seeds from seed * 100 onward: seed 3 uses 300 to 313, so different seeds
  // never share one.
  std::uint64_t next = seed * 100;
  // Scales keep the activations of random weights in a range where the probabilities vary.
  auto add = [&](const std::string& name, const mlx::core::Shape& shape, float scale) {
    tensors.insert_or_assign("vad_16k." + name, RandomArray(shape, next++, scale));
  };
  add("stft_conv.weight", {2 * dims.cutoff, dims.stft_width, 1}, 0.5f);
  // Each convolution reads the previous one's outputs, starting from cutoff channels. With the
  // defaults the widths run 9, 12, 8, 8, 10, and the LSTM then reads 10.
  int channels = dims.cutoff;
  for (int i = 0; i < 4; ++i) {
    const std::string stem = "conv" + std::to_string(i + 1);
    add(stem + ".weight", {dims.channels[i], dims.conv_width, channels}, 0.4f);
    add(stem + ".bias", {dims.channels[i]}, 0.1f);
    channels = dims.channels[i];
  }
  // The four gates are stacked in one matrix of 4 * hidden rows, 32 with the defaults.
  add("lstm.Wx", {4 * dims.hidden, channels}, 0.5f);
  add("lstm.Wh", {4 * dims.hidden, dims.hidden}, 0.5f);
  add("lstm.bias", {4 * dims.hidden}, 0.2f);
  add("final_conv.weight", {1, 1, dims.hidden}, 1.0f);
  add("final_conv.bias", {1}, 0.1f);
  return tensors;
}

nlohmann::json SileroVadConfig(const SileroVadDims& dims) {
  return {{"branch_16k",
           {{"sample_rate", 16000},
            {"chunk_size", 512},
            {"context_size", 64},
            {"filter_length", dims.stft_width},
            {"hop_length", dims.hop},
            {"pad", dims.pad},
            {"cutoff", dims.cutoff}}}};
}

void WriteSileroVadDir(const std::filesystem::path& dir, std::uint64_t seed,
                       const SileroVadDims& dims) {
  WriteJson(dir / "config.json", SileroVadConfig(dims));
  WriteSafetensors(dir / "model.safetensors", SileroVadTensors(seed, dims));
}

void WriteConstantSileroVadDir(const std::filesystem::path& dir, float final_bias) {
  const SileroVadDims dims;
  // Only the final layer changes. A zero weight leaves the output equal to final_bias, whatever
  // the other seeded tensors compute.
  Tensors tensors = SileroVadTensors(/*seed=*/7, dims);
  tensors.insert_or_assign("vad_16k.final_conv.weight", mlx::core::zeros({1, 1, dims.hidden}));
  tensors.insert_or_assign("vad_16k.final_conv.bias", mlx::core::array({final_bias}));
  WriteJson(dir / "config.json", SileroVadConfig(dims));
  WriteSafetensors(dir / "model.safetensors", tensors);
}

}  // namespace test_support
