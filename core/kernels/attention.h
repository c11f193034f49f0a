#pragma once

#include <cstdint>

namespace qwen3_asr {

// Which scores a query may not use, and how.
enum class AttentionMask {
  kNone,
  kCausal,    // query i sees keys 0 .. i + keys - queries; later keys are left out, and a
              // query that sees none (more queries than keys) weighs every key alike, as MLX does
  kBoolean,   // false leaves the key out
  kAdditive,  // added to the scaled score
};

// softmax(scale * q k^T (+ mask)) v for every batch entry and query head, float32. Arrays are
// given by element strides over their axes, so transposed and sliced views are read in place;
// key/value head h / (heads / kv_heads) serves query head h.
struct AttentionProblem {
  int batch = 0;
  int heads = 0;
  int kv_heads = 0;
  int queries = 0;
  int keys = 0;
  int head_dim = 0;   // of queries and keys
  int value_dim = 0;  // of values and the output
  float scale = 1.0f;
  const float* q = nullptr;  // [batch, heads, queries, head_dim]
  std::int64_t q_strides[4] = {};
  const float* k = nullptr;  // [batch, kv_heads, keys, head_dim]
  std::int64_t k_strides[4] = {};
  const float* v = nullptr;  // [batch, kv_heads, keys, value_dim]
  std::int64_t v_strides[4] = {};
  AttentionMask mask_kind = AttentionMask::kNone;
  const void* mask = nullptr;  // [batch, heads, queries, keys] of bool or float, strides may be 0
  std::int64_t mask_strides[4] = {};
  // The relative-position term of Transformer-XL attention, when `positions` is set: query i's
  // score for key j gains scale * position_q[i] . positions[queries - 1 - i + j], so row r of
  // the positions encodes the distance of a query from a key r - queries + 1 places after it.
  // Formed a block of queries at a time, never whole.
  const float* position_q = nullptr;  // [batch, heads, queries, head_dim]
  std::int64_t position_q_strides[4] = {};
  const float* positions = nullptr;  // [batch, heads, position_rows, head_dim], strides may be 0
  std::int64_t positions_strides[4] = {};
  int position_rows = 0;  // at least queries + keys - 1
  float* out = nullptr;  // [batch, heads, queries, value_dim], row-major
};

// Scores are formed a block of queries at a time (OpenBLAS), the relative-position term of the
// block likewise, softmax-normalized in place with the widest vector kernels the processor
// allows and multiplied into the values (OpenBLAS); blocks of every head spread over the
// process's thread pool, so the memory used grows with the keys, not with queries x keys. A
// masked-out key weighs exactly zero; a query whose every key is masked gets what MLX gives it (see
// AttentionMaskedScore).
void Attend(const AttentionProblem& problem);

// The score that a false boolean mask entry gives a key before the softmax: MLX's choice, the
// lowest float, so that a query whose every key is masked weighs them all alike.
float AttentionMaskedScore();

}  // namespace qwen3_asr
