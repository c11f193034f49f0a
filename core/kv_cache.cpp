// The key/value cache of one decoder layer (declared with the decoder).
#include "core/qwen3_decoder.h"

#include <cstring>
#include <memory>
#include <stdexcept>

#include <mlx/primitives.h>

#include "core/cpu_primitive.h"

namespace qwen3_asr {

namespace mx = mlx::core;

namespace {

// Writes rows [B, H, L, D] into a cache buffer [B, H, capacity, D] at a position and returns
// the buffer itself, written in place. MLX's slice_update would reuse the buffer only when
// nothing else refers to it, and with one decoding step in flight while the next is built, the
// step in flight always does: every step would copy the whole cache of every layer. Writing in
// place is safe here because a fetch only ever reads the positions before its offset, and
// writes only go to the positions at and after it.
class WriteCacheRows : public CpuPrimitive {
 public:
  WriteCacheRows(mx::Stream stream, int position) : CpuPrimitive(stream), position_(position) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    const mx::array& buffer = inputs[0];
    const mx::array& rows = inputs[1];
    if (!buffer.flags().row_contiguous || buffer.data_size() != buffer.size() ||
        !rows.flags().row_contiguous || buffer.dtype() != rows.dtype()) {
      throw std::logic_error("cache rows need a contiguous buffer and rows of its type");
    }
    out.copy_shared_buffer(buffer);
    const std::size_t heads = static_cast<std::size_t>(buffer.shape(0)) * buffer.shape(1);
    const std::size_t row_bytes = static_cast<std::size_t>(buffer.shape(3)) * buffer.itemsize();
    const std::size_t capacity = buffer.shape(2);
    const std::size_t length = rows.shape(2);
    const auto position = static_cast<std::size_t>(position_);
    DispatchCpuTask(stream(), inputs, out,
                    [heads, row_bytes, capacity, length, position](
                        const std::vector<mx::array>& held, mx::array& result) {
      auto* target = static_cast<char*>(result.data<void>());
      const auto* source = static_cast<const char*>(held[1].data<void>());
      for (std::size_t h = 0; h < heads; ++h) {
        std::memcpy(target + (h * capacity + position) * row_bytes, source + h * length * row_bytes,
                    length * row_bytes);
      }
    });
  }

  const char* name() const override { return "WriteCacheRows"; }

 private:
  int position_;
};

mx::array WriteRows(const mx::array& buffer, const mx::array& rows, int position) {
  return mx::array(
      buffer.shape(), buffer.dtype(),
      std::make_shared<WriteCacheRows>(mx::default_stream(mx::default_device()), position),
      {buffer, mx::contiguous(mx::astype(rows, buffer.dtype()))});
}

}  // namespace

std::pair<mx::array, mx::array> KVCache::UpdateAndFetch(const mx::array& new_keys,
                                                        const mx::array& new_values) {
  const int length = new_keys.shape(2);
  if (!keys || offset + length > keys->shape(2)) {
    // A whole prompt grows the buffers at once; single tokens then mostly write into zeros
    // that are already there, so a decoding step neither reallocates nor concatenates. The
    // buffers are real allocations (zeros are otherwise a broadcast scalar), written in place.
    const int grow = kCacheGrowthStep * ((length + kCacheGrowthStep - 1) / kCacheGrowthStep);
    mx::Shape shape = new_keys.shape();
    shape[2] = grow;
    auto zero_keys = mx::zeros(shape, new_keys.dtype());
    auto zero_values = mx::zeros(shape, new_values.dtype());
    if (keys) {
      mx::Shape filled = keys->shape();
      filled[2] = offset;
      keys = mx::concatenate({mx::slice(*keys, {0, 0, 0, 0}, filled), zero_keys}, 2);
      values = mx::concatenate({mx::slice(*values, {0, 0, 0, 0}, filled), zero_values}, 2);
    } else {
      keys = mx::contiguous(zero_keys);
      values = mx::contiguous(zero_values);
    }
  }
  keys = WriteRows(*keys, new_keys, offset);
  values = WriteRows(*values, new_values, offset);
  offset += length;

  mx::Shape filled = keys->shape();
  filled[2] = offset;
  return {mx::slice(*keys, {0, 0, 0, 0}, filled), mx::slice(*values, {0, 0, 0, 0}, filled)};
}

}  // namespace qwen3_asr
