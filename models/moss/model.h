#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <mlx/mlx.h>
#include <nlohmann/json.hpp>

#include "core/checkpoint.h"
#include "core/qwen3_decoder.h"
#include "models/moss/config.h"

namespace moss {

// Windows encoded together in one graph. Attention scores grow with the square of a window's
// 1500 frames per head, so a whole 20-minute chunk (40 windows) at once would take gigabytes;
// a group's result is evaluated before the next group starts.
inline constexpr int kEncoderWindowsPerGroup = 4;

// Audio tokens of a window whose first `samples` samples are real (1 to 480000): the merged
// encoder frames those samples touch, (samples - 1) / (320 x merge size) + 1.
int WindowTokenCount(int samples, int merge_size);

// Audio tokens of `count` (at least 1) samples cut into 30-second windows, the sum of
// WindowTokenCount over the windows: ChunkAudio's total_tokens without the features.
int AudioTokenCount(std::int64_t count, int merge_size);

// The log-mel windows of one chunk and the audio tokens of each.
struct ChunkAudio {
  mlx::core::array features;     // float32 [windows, 3000, mel bins]
  std::vector<int> window_tokens;
  int total_tokens = 0;
};

// The MOSS transcribe-and-diarize network: a Whisper-style audio encoder whose frames are merged
// in groups and passed through an adaptor, feeding the Qwen3 text decoder of the speech core.
// Immutable after loading. The decoder points into the model's own checkpoint, so a model is
// never copied or moved.
class MossSttDiarize {
 public:
  // Reads model_dir / "config.json" and loads the directory.
  explicit MossSttDiarize(const std::filesystem::path& model_dir);
  // Loads the directory's weights with an already-read configuration. Encoder and adaptor
  // tensors are first looked up when audio is encoded.
  MossSttDiarize(const nlohmann::json& config, const std::filesystem::path& model_dir);
  MossSttDiarize(const MossSttDiarize&) = delete;
  MossSttDiarize& operator=(const MossSttDiarize&) = delete;

  // Convolution of channels-last x [B, frames, in] with "<stem>.weight" [out, 3, in] and the
  // given stride, one zero frame padded at each end, plus "<stem>.bias".
  mlx::core::array Conv1d(const mlx::core::array& x, const std::string& stem, int stride) const;

  // Encoder layer `layer` over [B, frames, width].
  mlx::core::array WhisperEncoderLayer(const mlx::core::array& x, int layer) const;

  // Stacked window features [W, 3000, mel bins] and each window's audio tokens -> the audio
  // embeddings [total tokens, hidden] in the type of the decoder's embeddings. Windows run
  // `windows_per_group` at a time; the result does not depend on the grouping.
  mlx::core::array EncodeAudio(const mlx::core::array& features,
                               const std::vector<int>& window_tokens,
                               int windows_per_group = kEncoderWindowsPerGroup) const;

  // The 30-second windows of `count` (at least 1) samples at 16 kHz, the last one zero-filled.
  ChunkAudio ChunkFeatures(const float* samples, int count) const;

  // The decoder input [1, S, hidden] for prompt ids with runs of audio placeholders: the runs
  // take the rows of `audio` [tokens, hidden] in order, the other ids their embeddings.
  // Evaluated. std::runtime_error when the placeholders and the rows differ in number.
  mlx::core::array InputEmbeddings(const std::vector<std::int32_t>& ids,
                                   const mlx::core::array& audio) const;

  std::int32_t num_mel_bins() const { return config_.num_mel_bins; }
  std::int32_t audio_token_id() const { return config_.audio_token_id; }
  std::int32_t audio_merge_size() const { return config_.audio_merge_size; }
  // Rows of the decoder's embedding table: every valid token id is below it.
  std::int64_t vocabulary_size() const;
  const qwen3_asr::Qwen3Decoder& decoder() const { return decoder_; }
  const qwen3_asr::Checkpoint& checkpoint() const { return checkpoint_; }

 private:
  qwen3_asr::Checkpoint checkpoint_;
  qwen3_asr::Qwen3Decoder decoder_;
  MossConfig config_;
};

}  // namespace moss
