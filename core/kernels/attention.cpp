#include "core/kernels/attention.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "core/kernels/blas.h"
#include "core/kernels/thread_pool.h"
#include "core/kernels/vector_math.h"

namespace qwen3_asr {

namespace {

// Below this many multiply-adds the whole attention runs on the caller (a decoding step's
// attention over a short history).
constexpr double kSerialMultiplyAdds = 2e6;

// A matrix view [rows, columns] as OpenBLAS takes it: row-major with a leading dimension,
// stored transposed, or packed into `buffer` when its strides fit neither.
struct Operand {
  const float* data;
  int ld;
  bool transposed;
};

Operand View(const float* base, std::int64_t row_stride, std::int64_t column_stride, int rows,
             int columns, std::vector<float>& buffer) {
  constexpr std::int64_t kLargest = std::numeric_limits<int>::max();
  if (column_stride == 1 && row_stride >= columns && row_stride <= kLargest) {
    return {base, static_cast<int>(std::max<std::int64_t>(row_stride, 1)), false};
  }
  if (row_stride == 1 && column_stride >= rows && column_stride <= kLargest) {
    return {base, static_cast<int>(std::max<std::int64_t>(column_stride, 1)), true};
  }
  buffer.resize(static_cast<std::size_t>(rows) * columns);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < columns; ++c) {
      buffer[static_cast<std::size_t>(r) * columns + c] = base[r * row_stride + c * column_stride];
    }
  }
  return {buffer.data(), std::max(columns, 1), false};
}

// c [m, n] (rows `ldc` apart) = alpha a b^T, for views a [m, k] and b [n, k], on the caller.
void MultiplyTransposed(const Operand& a, const Operand& b, int m, int n, int k, float alpha,
                        float* c, int ldc) {
  SgemmArguments product;
  product.trans_a = a.transposed;
  product.trans_b = !b.transposed;
  product.m = m;
  product.n = n;
  product.k = k;
  product.alpha = alpha;
  product.a = a.data;
  product.lda = a.ld;
  product.b = b.data;
  product.ldb = b.ld;
  product.c = c;
  product.ldc = ldc;
  SerialSgemm(product);
}

// The mask of one query row added to (or selected into) its scores.
void ApplyMask(const AttentionProblem& p, const char* row_mask, float* scores, int count) {
  const std::int64_t step = p.mask_strides[3];
  if (p.mask_kind == AttentionMask::kBoolean) {
    const auto* allowed = reinterpret_cast<const bool*>(row_mask);
    const float masked = AttentionMaskedScore();
    for (int j = 0; j < count; ++j) {
      if (!allowed[j * step]) scores[j] = masked;
    }
  } else {
    const auto* added = reinterpret_cast<const float*>(row_mask);
    if (step == 1) {
      for (int j = 0; j < count; ++j) scores[j] += added[j];
    } else {
      for (int j = 0; j < count; ++j) scores[j] += added[j * step];
    }
  }
}

// Adds the relative-position term of queries [first, first + rows) of one batch entry and query
// head for keys [0, used) to their scores (rows of `ld`): one product of the block's position
// queries with the rows + used - 1 position rows that the block reaches, each query then reading
// its own diagonal of it.
void AddPositionScores(const AttentionProblem& p, int b, int h, int first, int rows, int used,
                       float* scores, int ld) {
  thread_local std::vector<float> terms, q_pack, position_pack;
  const int span = rows + used - 1;
  // The row that the block's last query reads for key 0; its first query reads rows - 1 later.
  const int lowest = p.queries - first - rows;
  const float* q = p.position_q + b * p.position_q_strides[0] + h * p.position_q_strides[1] +
                   first * p.position_q_strides[2];
  const float* positions = p.positions + b * p.positions_strides[0] + h * p.positions_strides[1] +
                           lowest * p.positions_strides[2];
  const Operand qa =
      View(q, p.position_q_strides[2], p.position_q_strides[3], rows, p.head_dim, q_pack);
  const Operand pa = View(positions, p.positions_strides[2], p.positions_strides[3], span,
                          p.head_dim, position_pack);
  terms.resize(static_cast<std::size_t>(rows) * span);
  MultiplyTransposed(qa, pa, rows, span, p.head_dim, p.scale, terms.data(), span);
  for (int r = 0; r < rows; ++r) {
    const float* diagonal = terms.data() + static_cast<std::size_t>(r) * span + (rows - 1 - r);
    float* row = scores + static_cast<std::size_t>(r) * ld;
    for (int j = 0; j < used; ++j) row[j] += diagonal[j];
  }
}

// Queries [first, first + rows) of one batch entry and query head.
void AttendBlock(const AttentionProblem& p, int b, int h, int first, int rows) {
  thread_local std::vector<float> scores, q_pack, k_pack, v_pack;
  const VectorMath& math = HostVectorMath();
  const int kv = h / (p.heads / p.kv_heads);
  // Causal blocks use only the keys their last query sees, or all when their first sees none.
  const int offset = p.keys - p.queries;
  int used = p.keys;
  if (p.mask_kind == AttentionMask::kCausal && first + offset >= 0) {
    used = std::min(p.keys, first + rows + offset);
  }

  const float* q = p.q + b * p.q_strides[0] + h * p.q_strides[1] + first * p.q_strides[2];
  const float* k = p.k + b * p.k_strides[0] + kv * p.k_strides[1];
  const float* v = p.v + b * p.v_strides[0] + kv * p.v_strides[1];
  const Operand qa = View(q, p.q_strides[2], p.q_strides[3], rows, p.head_dim, q_pack);
  const Operand ka = View(k, p.k_strides[2], p.k_strides[3], used, p.head_dim, k_pack);
  const Operand va = View(v, p.v_strides[2], p.v_strides[3], used, p.value_dim, v_pack);

  const int ld = std::max(used, 1);
  scores.resize(static_cast<std::size_t>(rows) * ld);
  if (used > 0) MultiplyTransposed(qa, ka, rows, used, p.head_dim, p.scale, scores.data(), ld);
  if (p.positions != nullptr && used > 0) {
    AddPositionScores(p, b, h, first, rows, used, scores.data(), ld);
  }

  for (int r = 0; r < rows; ++r) {
    const int i = first + r;
    float* row = scores.data() + static_cast<std::size_t>(r) * ld;
    int seen = used;
    if (p.mask_kind == AttentionMask::kCausal) {
      seen = std::min(p.keys, i + offset + 1);
      if (seen <= 0) {
        std::fill(row, row + used, 1.0f / static_cast<float>(p.keys));
        continue;
      }
    } else if (p.mask_kind != AttentionMask::kNone) {
      const char* row_mask = static_cast<const char*>(p.mask) +
                             (b * p.mask_strides[0] + h * p.mask_strides[1] +
                              i * p.mask_strides[2]) *
                                 (p.mask_kind == AttentionMask::kBoolean ? 1 : 4);
      ApplyMask(p, row_mask, row, used);
    }
    const float largest = math.max(row, seen);
    const float sum = math.exp_shifted_sum(row, seen, largest);
    math.scale(row, seen, 1.0f / sum);
    std::fill(row + seen, row + used, 0.0f);
  }

  float* out = p.out + ((static_cast<std::int64_t>(b) * p.heads + h) * p.queries + first) *
                           p.value_dim;
  SgemmArguments mix;
  mix.trans_b = va.transposed;
  mix.m = rows;
  mix.n = p.value_dim;
  mix.k = used;
  mix.a = scores.data();
  mix.lda = ld;
  mix.b = va.data;
  mix.ldb = va.ld;
  mix.c = out;
  mix.ldc = std::max(p.value_dim, 1);
  if (used > 0) {
    SerialSgemm(mix);
  } else {
    std::fill(out, out + static_cast<std::int64_t>(rows) * p.value_dim, 0.0f);
  }
}

}  // namespace

float AttentionMaskedScore() { return std::numeric_limits<float>::lowest(); }

void Attend(const AttentionProblem& p) {
  if (p.batch == 0 || p.heads == 0 || p.queries == 0 || p.value_dim == 0) return;
  // The position term costs about as much as the scores.
  const int score_products = p.positions != nullptr ? 2 : 1;
  const double multiply_adds = static_cast<double>(p.batch) * p.heads * p.queries * p.keys *
                               (score_products * p.head_dim + p.value_dim);
  CountProduct(static_cast<std::int64_t>(multiply_adds), 0);
  const int threads = ParallelThreads();
  // Blocks of 16 to 128 queries, enough of them for two per thread.
  const std::int64_t heads = static_cast<std::int64_t>(p.batch) * p.heads;
  int rows = static_cast<int>(
      std::clamp<std::int64_t>(heads * p.queries / (2 * threads), 16, 128));
  rows = std::min(rows, p.queries);
  const std::int64_t blocks = (p.queries + rows - 1) / rows;
  const auto run = [&](std::int64_t task) {
    const auto head = task / blocks;
    const int first = static_cast<int>(task % blocks) * rows;
    AttendBlock(p, static_cast<int>(head / p.heads), static_cast<int>(head % p.heads), first,
                std::min(rows, p.queries - first));
  };
  if (multiply_adds < kSerialMultiplyAdds || threads == 1) {
    for (std::int64_t task = 0; task < heads * blocks; ++task) run(task);
  } else {
    ParallelFor(heads * blocks, run);
  }
}

}  // namespace qwen3_asr
