/*
 * Builds tiny MOSS model directories: a fixed tokenizer, config.json and seeded weights. Decoder
 * tensors come from the Qwen3 ASR fixture and are renamed under "model.language_model", while the
 * Whisper-style encoder and the vq adaptor are made here from a running seed. WriteMossWeights can
 * then quantize the tensors or split them over shards. The vocabulary and added tokens are built
 * once as function-local statics, and token ids, embedding rows and the config all derive from
 * them, so tokenizer and weights agree. WriteDeterministicMoss replaces the random decoder with a
 * successor decoder, so the greedy output is known in advance.
 */
#include "tests/support/moss_dir.h"

#include <algorithm>
#include <stdexcept>

#include "tests/support/qwen3_asr_dir.h"
#include "tests/support/tokenizer_files.h"

namespace test_support {

namespace mx = mlx::core;

namespace {

// The list is built on first use and then shared. Its order fixes the word ids, which callers look
// up through MossTokenId rather than hard-code.
const TokenizerFiles& Vocabulary() {
  static const TokenizerFiles files = WordVocabulary(
      {"[0.00]", "[S01]", "Ġhello", "Ġworld", "[1.20]", "[1.5]", "[S02]", "Ġhi", "Ġthere",
       "[2.00]", "system", "user", "assistant"});
  return files;
}

const std::vector<AddedTokenEntry>& AddedTokens() {
  // Passing the vocabulary size here builds Vocabulary() first if it does not exist yet.
  static const std::vector<AddedTokenEntry> added =
      QwenAddedTokens(static_cast<std::int32_t>(Vocabulary().vocab.size()));
  return added;
}

mx::array Norm(int size, std::uint64_t seed) {
  return mx::ones({size}, mx::float32) + RandomArray({size}, seed, 0.1f);
}

// Embedding rows are at least the fixture's token count, so every fixture id has a row. The
// default vocabulary 0 gives exactly MossTokenCount(), and a larger value only adds unused rows.
int Rows(const MossSizes& sizes) { return std::max(sizes.vocabulary, MossTokenCount()); }

// The decoder part of the sizes, for the Qwen3 fixture's decoder tensors.
Qwen3AsrSizes DecoderSizes(const MossSizes& sizes) {
  Qwen3AsrSizes q;
  q.vocabulary = Rows(sizes);
  q.hidden = sizes.hidden;
  q.layers = sizes.layers;
  q.heads = sizes.heads;
  q.kv_heads = sizes.kv_heads;
  q.head_dim = sizes.head_dim;
  q.intermediate = sizes.intermediate;
  // With zero encoder layers the Qwen3 fixture contributes decoder tensors only; the audio side is
  // made below.
  q.encoder_layers = 0;
  return q;
}

// The encoder and adaptor tensors.
Tensors RandomAudioTensors(const MossSizes& sizes, std::uint64_t seed, mx::Dtype dtype) {
  Tensors t;
  // Seeds start at seed * 1000 + 500 (1500 for seed 1) and advance by one per tensor. They are
  // shared with AddWhisperEncoderLayer through `next`, so the order of the emplaces fixes every
  // value.
  std::uint64_t next = seed * 1000 + 500;
  auto random = [&](const mx::Shape& shape, float scale) {
    return RandomArray(shape, next++, scale, dtype);
  };
  const std::string e = "model.whisper_encoder";
  const int d = sizes.d_model;
  t.emplace(e + ".conv1.weight", random({d, sizes.mel_bins, 3}, 0.1f));
  t.emplace(e + ".conv1.bias", random({d}, 0.1f));
  t.emplace(e + ".conv2.weight", random({d, d, 3}, 0.1f));
  t.emplace(e + ".conv2.bias", random({d}, 0.1f));
  t.emplace(e + ".embed_positions.weight", random({sizes.positions, d}, 0.1f));
  for (int i = 0; i < sizes.encoder_layers; ++i) {
    AddWhisperEncoderLayer(t, e + ".layers." + std::to_string(i), d, sizes.encoder_ffn,
                           /*projection_scale=*/0.15f, next, dtype);
  }
  t.emplace(e + ".layer_norm.weight", mx::astype(Norm(d, next++), dtype));
  t.emplace(e + ".layer_norm.bias", random({d}, 0.1f));
  const std::string a = "model.vq_adaptor.layers.";
  // The adaptor's first layer takes merge * d_model inputs, which is 4 * 64 = 256 with the
  // defaults.
  t.emplace(a + "0.weight", random({sizes.adaptor_hidden, sizes.merge * d}, 0.1f));
  t.emplace(a + "0.bias", random({sizes.adaptor_hidden}, 0.1f));
  t.emplace(a + "2.weight", random({sizes.hidden, sizes.adaptor_hidden}, 0.1f));
  t.emplace(a + "2.bias", random({sizes.hidden}, 0.1f));
  // layers.3 gets norm-style weights near one, as the encoder's final layer_norm does.
  t.emplace(a + "3.weight", mx::astype(Norm(sizes.hidden, next++), dtype));
  t.emplace(a + "3.bias", random({sizes.hidden}, 0.1f));
  return t;
}

}  // namespace

// Plain words are searched first, then added tokens; an unknown text throws, so a mistyped token
// stops the test at once.
int MossTokenId(const std::string& token_text) {
  for (const auto& [text, id] : Vocabulary().vocab) {
    if (text == token_text) return id;
  }
  for (const auto& token : AddedTokens()) {
    if (token.content == token_text) return token.id;
  }
  throw std::invalid_argument("no fixture token " + token_text);
}

int MossTokenCount() {
  // Every added token is counted, including any that WriteMossTokenizer is told to omit.
  return static_cast<int>(Vocabulary().vocab.size() + AddedTokens().size());
}

void WriteMossTokenizer(const std::filesystem::path& dir, const std::vector<std::string>& omit) {
  // The shared static is copied, so omitting tokens never changes it. The tokens that remain keep
  // their usual ids.
  TokenizerFiles files = Vocabulary();
  for (const auto& token : AddedTokens()) {
    if (std::find(omit.begin(), omit.end(), token.content) == omit.end()) {
      files.added_tokens.push_back(token);
    }
  }
  WriteTokenizerFiles(dir, files);
}

nlohmann::json MossConfig(const MossSizes& sizes) {
  // vocab_size uses Rows, the same count as the embedding table. The audio token id comes from the
  // fixture tokenizer, so the config matches the written vocabulary.
  return {{"model_type", "moss_stt_diarize"},
          {"audio_config",
           {{"num_mel_bins", sizes.mel_bins},
            {"encoder_layers", sizes.encoder_layers},
            {"encoder_attention_heads", sizes.encoder_heads},
            {"d_model", sizes.d_model},
            {"encoder_ffn_dim", sizes.encoder_ffn},
            {"max_source_positions", sizes.positions}}},
          {"text_config",
           {{"num_hidden_layers", sizes.layers},
            {"num_attention_heads", sizes.heads},
            {"num_key_value_heads", sizes.kv_heads},
            {"head_dim", sizes.head_dim},
            {"hidden_size", sizes.hidden},
            {"intermediate_size", sizes.intermediate},
            {"vocab_size", Rows(sizes)},
            {"rms_norm_eps", 1e-6},
            {"rope_theta", 1000000.0}}},
          {"audio_token_id", MossTokenId("<|audio_pad|>")},
          {"audio_merge_size", sizes.merge}};
}

Tensors RandomMossTensors(const MossSizes& sizes, std::uint64_t seed, mx::Dtype dtype) {
  Tensors t;
  // The Qwen3 fixture's decoder tensors, moved under the language model's prefix.
  const std::string old_prefix = "model.";
  // Only names starting with "model." are kept, and "model.X" becomes "model.language_model.X".
  // Any other name from the Qwen3 fixture is dropped.
  for (auto& [name, value] : RandomQwen3AsrTensors(DecoderSizes(sizes), seed, dtype)) {
    if (name.compare(0, old_prefix.size(), old_prefix) != 0) continue;
    t.emplace("model.language_model." + name.substr(old_prefix.size()), std::move(value));
  }
  for (auto& [name, value] : RandomAudioTensors(sizes, seed, dtype)) {
    t.emplace(name, std::move(value));
  }
  return t;
}

std::vector<std::string> MossLinearStems(const MossSizes& sizes) {
  // embed_tokens is listed as a stem, so a quantized checkpoint packs the embedding table like the
  // linear layers.
  std::vector<std::string> stems = {"model.language_model.embed_tokens", "model.vq_adaptor.layers.0",
                                    "model.vq_adaptor.layers.2"};
  AddLinearStems(stems, "model.language_model", sizes.layers, sizes.encoder_layers,
                 "model.whisper_encoder");
  return stems;
}

void WriteMossWeights(const std::filesystem::path& dir, const MossSizes& sizes,
                      nlohmann::json config, Tensors tensors, MossStorage storage) {
  // The by-value copy of tensors is quantized in place, and the matching settings go into config
  // before config.json is written.
  if (storage == MossStorage::kQuantized4Bit) {
    config["quantization"] = QuantizeStems(tensors, MossLinearStems(sizes), /*group_size=*/64,
                                           /*bits=*/4);
  }
  WriteJson(dir / "config.json", config);
  // Two shards give model-00001-of-00002 and model-00002-of-00002. The plain and the quantized
  // forms both write one model.safetensors.
  if (storage == MossStorage::kTwoShards) {
    WriteShardedSafetensors(dir, tensors, /*shards=*/2);
  } else {
    WriteSafetensors(dir / "model.safetensors", tensors);
  }
}

void WriteRandomMoss(const std::filesystem::path& dir, const MossSizes& sizes,
                     MossStorage storage, std::uint64_t seed) {
  WriteMossTokenizer(dir);
  WriteMossWeights(dir, sizes, MossConfig(sizes), RandomMossTensors(sizes, seed), storage);
}

void WriteDeterministicMoss(const std::filesystem::path& dir,
                            const std::map<std::string, std::string>& successors) {
  MossSizes sizes;
  // hidden and intermediate are both set to the token count v, the width that
  // SuccessorDecoderTensors is given below.
  const int v = MossTokenCount();
  sizes.hidden = v;
  sizes.intermediate = v;
  sizes.layers = 1;
  sizes.heads = 1;
  sizes.kv_heads = 1;
  sizes.head_dim = 8;
  sizes.encoder_layers = 1;
  Tensors t = RandomAudioTensors(sizes, /*seed=*/7, mx::float32);
  std::map<int, int> by_id;
  // Successor texts that are not fixture tokens throw here, through MossTokenId.
  for (const auto& [from, to] : successors) by_id[MossTokenId(from)] = MossTokenId(to);
  for (auto& [name, value] : SuccessorDecoderTensors("model.language_model", v, by_id,
                                                     MossTokenId("<|im_end|>"), sizes.head_dim)) {
    // insert_or_assign lets the successor decoder's tensors replace any random tensor with the
    // same name.
    t.insert_or_assign(name, std::move(value));
  }
  WriteMossTokenizer(dir);
  WriteMossWeights(dir, sizes, MossConfig(sizes), std::move(t), MossStorage::kPlain);
}

}  // namespace test_support
