#pragma once

// The MOSS model the benchmarks measure: random weights at a realistic size, an audio encoder of
// Whisper medium's shape (24 layers, width 1024, 16 heads, feed-forward 4096) on 128 mel bins,
// merge 4, adaptor 4096 -> 2048 -> 1024, and a decoder shaped like Qwen3-0.6B (28 layers, hidden
// 1024, 16 query and 8 key/value heads of 128, MLP 3072, vocabulary 151,936), as in
// qwen3_asr_bench.cpp. The stop tokens' embedding rows are zero, so their logit is 0 and greedy
// decoding never picks them: every decode runs to its token budget.

#include <filesystem>
#include <utility>

#include <mlx/mlx.h>

#include "tests/support/moss_dir.h"
#include "tests/support/qwen3_asr_dir.h"

namespace bench_moss {

inline test_support::MossSizes RealisticSizes() {
  const test_support::Qwen3AsrSizes decoder = test_support::Qwen3Asr06BSizes();
  test_support::MossSizes sizes;
  sizes.vocabulary = decoder.vocabulary;
  sizes.hidden = decoder.hidden;
  sizes.layers = decoder.layers;
  sizes.heads = decoder.heads;
  sizes.kv_heads = decoder.kv_heads;
  sizes.head_dim = decoder.head_dim;
  sizes.intermediate = decoder.intermediate;
  sizes.mel_bins = 128;
  sizes.encoder_layers = 24;
  sizes.encoder_heads = 16;
  sizes.d_model = 1024;
  sizes.encoder_ffn = 4096;
  sizes.positions = 1500;
  sizes.merge = 4;
  sizes.adaptor_hidden = 2048;
  return sizes;
}

// Writes the realistic model with bfloat16 weights into `dir`: tokenizer, config.json, weights.
inline void WriteRealisticMoss(const std::filesystem::path& dir) {
  namespace mx = mlx::core;
  const auto sizes = RealisticSizes();
  auto tensors = test_support::RandomMossTensors(sizes, /*seed=*/1, mx::bfloat16);
  auto& embedding = tensors.at("model.language_model.embed_tokens.weight");
  for (const char* stop : {"<|im_end|>", "<|endoftext|>"}) {
    const int row = test_support::MossTokenId(stop);
    embedding = mx::slice_update(embedding, mx::zeros({1, sizes.hidden}, mx::bfloat16),
                                 mx::Shape{row, 0}, mx::Shape{row + 1, sizes.hidden});
  }
  mx::eval(embedding);
  test_support::WriteMossTokenizer(dir);
  test_support::WriteMossWeights(dir, sizes, test_support::MossConfig(sizes), std::move(tensors),
                                 test_support::MossStorage::kPlain);
  mx::clear_cache();
}

}  // namespace bench_moss
