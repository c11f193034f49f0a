#include "core/checkpoint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/fast_ops.h"
#include "core/kernels/weight_product.h"
#include "core/row_product.h"

namespace qwen3_asr {

namespace mx = mlx::core;

namespace {

const std::string kScalesSuffix = ".scales";

// From this many rows of input on, a quantized product that the 4-bit kernels do not take
// unpacks the weight and multiplies in BLAS. MLX's CPU quantized product is scalar and
// single-threaded: on a 1024 x 3072 layer it costs about as much as unpacking at 4 rows and six
// times as much at 64 (an audio encoder or a prompt has hundreds).
constexpr std::int64_t kUnpackedProductRows = 4;

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A file opened for reading without waiting (a pipe or device would otherwise block the
// opening thread), closed with the object. Only a regular file is read afterwards.
class OpenFile {
 public:
  explicit OpenFile(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)),
        label_(path.string()) {
    struct stat status {};
    regular_ = fd_ >= 0 && ::fstat(fd_, &status) == 0 && S_ISREG(status.st_mode);
    size_ = regular_ ? static_cast<std::size_t>(status.st_size) : 0;
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool is_open() const { return fd_ >= 0; }
  bool regular() const { return regular_; }
  int fd() const { return fd_; }
  std::size_t size() const { return size_; }
  const std::string& label() const { return label_; }

 private:
  int fd_;
  std::string label_;
  bool regular_ = false;
  std::size_t size_ = 0;
};

// MLX's reader over an OpenFile: positioned reads, so tensors may be read from several threads
// at once; the running position serves the header, which is read first and alone.
class FileReader : public mx::io::Reader {
 public:
  explicit FileReader(std::shared_ptr<const OpenFile> file) : file_(std::move(file)) {}

  bool is_open() const override { return file_->is_open(); }
  bool good() const override { return file_->is_open(); }
  size_t tell() override { return position_; }
  void seek(int64_t offset, std::ios_base::seekdir way) override {
    const auto base = way == std::ios_base::beg   ? std::int64_t{0}
                      : way == std::ios_base::end ? static_cast<std::int64_t>(file_->size())
                                                  : static_cast<std::int64_t>(position_);
    position_ = static_cast<std::size_t>(base + offset);
  }
  void read(char* data, size_t n) override {
    read(data, n, position_);
    position_ += n;
  }
  void read(char* data, size_t n, size_t offset) override {
    while (n > 0) {
      const ssize_t got = ::pread(file_->fd(), data, n, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        throw std::runtime_error("[read] Unable to read " + std::to_string(n) +
                                 " bytes from file " + file_->label());
      }
      data += got;
      offset += static_cast<std::size_t>(got);
      n -= static_cast<std::size_t>(got);
    }
  }
  std::string label() const override { return "file " + file_->label(); }

 private:
  std::shared_ptr<const OpenFile> file_;
  std::size_t position_ = 0;
};

// The first ".scales" tensor by name, or "" when the checkpoint holds no quantized layer.
std::string FirstQuantizedTensor(const WeightMap& weights) {
  std::string first;
  for (const auto& [name, value] : weights) {
    if (EndsWith(name, kScalesSuffix) && (first.empty() || name < first)) first = name;
  }
  return first;
}

}  // namespace

std::optional<std::string> ReadRegularFile(const std::filesystem::path& path) {
  const OpenFile file(path);
  if (!file.regular()) return std::nullopt;
  std::string bytes;
  char buffer[1 << 16];
  while (true) {
    const ssize_t got = ::read(file.fd(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

nlohmann::json ReadJson(const std::filesystem::path& path) {
  const auto text = ReadRegularFile(path);
  if (!text) throw std::runtime_error("cannot read " + path.string());
  return nlohmann::json::parse(*text, /*cb=*/nullptr, /*allow_exceptions=*/true,
                               /*ignore_comments=*/false);
}

WeightMap LoadSafetensorsFile(const std::filesystem::path& path) {
  auto file = std::make_shared<OpenFile>(path);
  if (file->is_open() && !file->regular()) {
    throw std::runtime_error(path.string() + " is not a regular file");
  }
  // A file that did not open reaches MLX unopened, which refuses it with its own message.
  return mx::load_safetensors(std::make_shared<FileReader>(std::move(file))).first;
}

std::vector<std::filesystem::path> FilesWithExtension(const std::filesystem::path& directory,
                                                      const std::string& extension) {
  // A model directory path is joined with file names ("" / "config.json" reads the working
  // directory's), so an empty one lists the working directory too.
  std::vector<std::filesystem::path> files;
  for (const auto& entry :
       std::filesystem::directory_iterator(directory.empty() ? "." : directory)) {
    if (entry.path().extension() == extension) files.push_back(entry.path());
  }
  return files;
}

WeightMap LoadSafetensors(const std::filesystem::path& directory) {
  auto files = FilesWithExtension(directory, ".safetensors");
  if (files.empty()) throw std::runtime_error("no .safetensors files in " + directory.string());
  // Shards are named so that their order is the path order; a later shard wins a shared name.
  std::sort(files.begin(), files.end());
  WeightMap weights;
  for (const auto& file : files) {
    for (auto& [name, value] : LoadSafetensorsFile(file)) {
      weights.insert_or_assign(name, std::move(value));
    }
  }
  return weights;
}

Checkpoint::Checkpoint(WeightMap weights, const nlohmann::json& config)
    : weights_(std::move(weights)) {
  if (config.is_object() && config.contains("quantization")) {
    const auto& quantization = config.at("quantization");
    group_size_ = quantization.at("group_size").get<std::int32_t>();
    bits_ = quantization.at("bits").get<std::int32_t>();
    mode_ = quantization.value("mode", std::string("affine"));
  }
  // A zero bit width divides by zero inside the quantized product, and without settings every
  // quantized layer fails on its first use; both are refused before any weight is read.
  const std::string quantized = FirstQuantizedTensor(weights_);
  if (!quantized.empty()) {
    if (!config.is_object() || !config.contains("quantization")) {
      throw std::runtime_error("quantized tensor " + quantized +
                               " needs a \"quantization\" object in config.json");
    }
    if (group_size_ <= 0 || bits_ <= 0) {
      const std::string settings =
          "group_size " + std::to_string(group_size_) + " and bits " + std::to_string(bits_);
      throw std::runtime_error("quantized tensor " + quantized + " needs a positive quantization" +
                               " group_size and bits in config.json, got " + settings);
    }
  }
  std::vector<mx::array> all;
  all.reserve(weights_.size());
  for (const auto& [name, value] : weights_) all.push_back(value);
  mx::eval(all);
}

const mx::array& Checkpoint::Weight(const std::string& name) const {
  const auto found = weights_.find(name);
  if (found == weights_.end()) throw std::runtime_error("checkpoint is missing " + name);
  return found->second;
}

bool Checkpoint::Has(const std::string& name) const { return weights_.count(name) != 0; }

std::optional<mx::array> Checkpoint::QuantBiases(const std::string& stem) const {
  if (!Has(stem + ".biases")) return std::nullopt;
  return Weight(stem + ".biases");
}

mx::array Checkpoint::QuantizedProduct(const mx::array& x, const std::string& stem) const {
  const auto& codes = Weight(stem + ".weight");
  const auto& scales = Weight(stem + kScalesSuffix);
  const auto biases = QuantBiases(stem);
  if (IsQuantizedWeightProduct(x, codes, scales, biases, group_size_, bits_, mode_)) {
    return QuantizedWeightProduct(x, codes, scales, biases, group_size_);
  }
  const std::int64_t rows = x.ndim() == 0 ? 1 : static_cast<std::int64_t>(x.size()) / x.shape(-1);
  if (rows >= kUnpackedProductRows && mx::issubdtype(x.dtype(), mx::floating)) {
    // The whole weight exists only while this product runs.
    auto weight = mx::dequantize(codes, scales, biases, group_size_, bits_, mode_,
                                 /*global_scale=*/std::nullopt, x.dtype());
    return Matmul(x, mx::transpose(weight));
  }
  return mx::quantized_matmul(x, codes, scales, biases, /*transpose=*/true, group_size_, bits_,
                              mode_);
}

// One row, or a half-precision weight, goes to WeightProduct; a float32 weight under several rows
// to MLX's product, which OpenBLAS runs on every core (with the bias folded in by addmm).
bool Checkpoint::UsesWeightProduct(const mx::array& x, const mx::array& weight) {
  if (!IsWeightProduct(x, weight)) return false;
  return weight.dtype() != mx::float32 || static_cast<std::int64_t>(x.size()) == weight.shape(1);
}

mx::array Checkpoint::Linear(const mx::array& x, const std::string& stem) const {
  if (Has(stem + kScalesSuffix)) {
    auto y = QuantizedProduct(x, stem);
    if (Has(stem + ".bias")) y = mx::add(y, Weight(stem + ".bias"));
    return y;
  }
  const auto& weight = Weight(stem + ".weight");
  if (UsesWeightProduct(x, weight)) {
    auto y = WeightProduct(x, weight);
    return Has(stem + ".bias") ? mx::add(y, Weight(stem + ".bias")) : y;
  }
  if (Has(stem + ".bias")) {
    return Addmm(Weight(stem + ".bias"), x, mx::transpose(weight), /*alpha=*/1.0f,
                 /*beta=*/1.0f);
  }
  return Matmul(x, mx::transpose(weight));
}

mx::array Checkpoint::LayerNorm(const mx::array& x, const std::string& stem, float eps) const {
  const auto& weight = Weight(stem + ".weight");
  return qwen3_asr::LayerNorm(x, weight, Weight(stem + ".bias"), eps);
}

mx::array Checkpoint::RmsNorm(const mx::array& x, const std::string& stem, float eps) const {
  return qwen3_asr::RmsNorm(x, Weight(stem + ".weight"), eps);
}

mx::array Checkpoint::Embed(const mx::array& ids, const std::string& stem) const {
  if (!Has(stem + kScalesSuffix)) return mx::take(Weight(stem + ".weight"), ids, /*axis=*/0);
  // Gather the packed rows first so only the requested rows are dequantized.
  std::optional<mx::array> bias_rows;
  if (Has(stem + ".biases")) bias_rows = mx::take(Weight(stem + ".biases"), ids, /*axis=*/0);
  const auto code_rows = mx::take(Weight(stem + ".weight"), ids, /*axis=*/0);
  const auto scale_rows = mx::take(Weight(stem + kScalesSuffix), ids, /*axis=*/0);
  return mx::dequantize(code_rows, scale_rows, bias_rows, group_size_, bits_, mode_);
}

mx::array Checkpoint::TiedProjection(const mx::array& x, const std::string& stem) const {
  if (Has(stem + kScalesSuffix)) return QuantizedProduct(x, stem);
  const auto& weight = Weight(stem + ".weight");
  if (UsesWeightProduct(x, weight)) return WeightProduct(x, weight);
  return Matmul(x, mx::transpose(weight));
}

WeightMap WidenHalfPrecision(WeightMap weights) {
  for (auto& [name, value] : weights) {
    if (value.dtype() == mlx::core::bfloat16 || value.dtype() == mlx::core::float16) {
      value = mlx::core::astype(value, mlx::core::float32);
    }
  }
  return weights;
}

WeightMap WidenAllButProductWeights(WeightMap weights, const nlohmann::json& config) {
  // Scales stay half only where the 4-bit kernels read them; MLX's own quantized product would
  // compute in half precision with them. Malformed settings are the Checkpoint's to refuse.
  const nlohmann::json* quantization =
      config.is_object() && config.contains("quantization") ? &config.at("quantization") : nullptr;
  auto setting = [&](const char* key) {
    const auto* found = quantization && quantization->is_object() && quantization->contains(key)
                            ? &quantization->at(key)
                            : nullptr;
    return found && found->is_number_integer() ? found->get<int>() : 0;
  };
  const bool mode_affine = !quantization || !quantization->is_object() ||
                           !quantization->contains("mode") || quantization->at("mode") == "affine";
  const bool four_bit =
      setting("bits") == 4 && IsAffineGroupSize(setting("group_size")) && mode_affine;
  for (auto& [name, value] : weights) {
    if (value.dtype() != mx::bfloat16 && value.dtype() != mx::float16) continue;
    const bool product_weight = value.ndim() == 2 && EndsWith(name, ".weight");
    const bool product_scales = four_bit && value.ndim() == 2 &&
                                (EndsWith(name, kScalesSuffix) || EndsWith(name, ".biases")) &&
                                name.find("embed_tokens.") == std::string::npos;
    if (!product_weight && !product_scales) value = mx::astype(value, mx::float32);
  }
  return weights;
}

}  // namespace qwen3_asr
