#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <mlx/mlx.h>
#include <nlohmann/json.hpp>

namespace qwen3_asr {

using WeightMap = std::unordered_map<std::string, mlx::core::array>;

// The bytes of `path` when it names a regular file (after symbolic links), or no value when it
// cannot be opened or names anything else. Opening never waits: a pipe or device in the file's
// place is refused, not read.
std::optional<std::string> ReadRegularFile(const std::filesystem::path& path);

// The JSON value of a whole file (sorted objects, no comments). Throws std::runtime_error
// "cannot read <path>" when it cannot be opened or is not a regular file (ReadRegularFile);
// syntax errors pass through.
nlohmann::json ReadJson(const std::filesystem::path& path);

// The tensors of one safetensors file, unevaluated; they read the file when evaluated. The file
// is opened once, without waiting, and kept only when it is a regular file: std::runtime_error
// "<path> is not a regular file" otherwise, MLX's own errors for one it cannot open or parse.
WeightMap LoadSafetensorsFile(const std::filesystem::path& path);

// The files directly in a model directory whose extension is exactly `extension` (".safetensors"),
// in the order the directory lists them. An empty path names the working directory.
std::vector<std::filesystem::path> FilesWithExtension(const std::filesystem::path& directory,
                                                      const std::string& extension);

// The tensors of every "*.safetensors" file directly in `directory`, unevaluated. Files are read
// in ascending path order, so a name held by two shards keeps the later shard's tensor.
WeightMap LoadSafetensors(const std::filesystem::path& directory);

// The weights with every half-precision tensor (weights, quantization scales and offsets)
// widened to float32; packed codes and other types stay as they are. On this CPU MLX computes
// half-precision products, norms and attention in scalar code, while float32 products run in
// OpenBLAS on every core: one token through a 2048 x 1024 projection takes a third of the
// bfloat16 time, a 170-token prompt through a Qwen3 decoder a seventh, and quantized products
// with float32 scales run several times faster too. The price is twice the memory of the
// half-precision weights.
WeightMap WidenHalfPrecision(WeightMap weights);

// The same, except for the half-precision tensors that only products read, which keep their
// type: every 2-D ".weight" (a layer's weight, or an embedding table, whose gathered rows then
// come out in half precision) and, with 4-bit affine settings in `config` that the 4-bit
// kernels take, the scales and offsets of every layer but an embedding table ("embed_tokens."),
// which MLX's dequantize reads. Linear and TiedProjection compute with such weights as with their
// float32 widening (core/row_product.h), as fast or faster, in half the memory.
WeightMap WidenAllButProductWeights(WeightMap weights, const nlohmann::json& config);

// The immutable weight store of one model and the layer operations over it. A layer is a tensor
// name stem: stem + ".weight", optional stem + ".bias"; stem + ".scales" (and optional
// stem + ".biases") mark a weight packed in MLX's affine quantized layout, whose group size, bit
// width and mode come from config.json's "quantization" object.
class Checkpoint {
 public:
  // Takes the weights and evaluates them all before returning. Throws std::runtime_error when a
  // quantized tensor is present without a "quantization" object or with a group size or bit
  // width that is not positive.
  Checkpoint(WeightMap weights, const nlohmann::json& config);

  // The tensor of that full name; std::runtime_error "checkpoint is missing <name>" when absent.
  const mlx::core::array& Weight(const std::string& name) const;
  bool Has(const std::string& name) const;

  // x [..., in] times the transposed weight [out, in], plus the bias when held: [..., out].
  // Float32 x with a float32, bfloat16 or float16 weight gives float32, computed as for the
  // weight widened to float32 (core/row_product.h); a 4-bit affine weight is read packed.
  mlx::core::array Linear(const mlx::core::array& x, const std::string& stem) const;
  // Normalisation over the last axis; LayerNorm needs ".weight" and ".bias", RmsNorm ".weight".
  mlx::core::array LayerNorm(const mlx::core::array& x, const std::string& stem, float eps) const;
  mlx::core::array RmsNorm(const mlx::core::array& x, const std::string& stem, float eps) const;
  // Rows of the [vocabulary, dimension] table for integer ids of shape S: S + [dimension].
  // A quantized table dequantizes only the gathered rows.
  mlx::core::array Embed(const mlx::core::array& ids, const std::string& stem) const;
  // x [..., dimension] times the transposed embedding table: [..., vocabulary]; never a bias.
  mlx::core::array TiedProjection(const mlx::core::array& x, const std::string& stem) const;

  std::int32_t group_size() const { return group_size_; }
  std::int32_t bits() const { return bits_; }
  const std::string& mode() const { return mode_; }

 private:
  std::optional<mlx::core::array> QuantBiases(const std::string& stem) const;
  mlx::core::array QuantizedProduct(const mlx::core::array& x, const std::string& stem) const;
  static bool UsesWeightProduct(const mlx::core::array& x, const mlx::core::array& weight);

  WeightMap weights_;
  std::int32_t group_size_ = 0;  // 0: the configuration has no "quantization" object
  std::int32_t bits_ = 0;        // 0: the configuration has no "quantization" object
  std::string mode_ = "affine";
};

}  // namespace qwen3_asr
