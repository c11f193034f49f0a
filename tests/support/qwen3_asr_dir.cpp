/*
 * Builds small Qwen3-ASR model directories for tests: a byte-level tokenizer with a few whole
 * words and the added tokens, a config.json, and random or hand-built weights under the
 * checkpoint's tensor names. Token ids are FixtureVocabulary's order followed by the added tokens,
 * so Qwen3AsrTokenId, Qwen3AsrTokenCount and WriteQwen3AsrTokenizer agree on them. Config and
 * weights size the embedding to at least that count. WriteDeterministicQwen3Asr starts from random
 * tensors and replaces the decoder with SuccessorDecoderTensors, so greedy decoding follows a
 * fixed chain of tokens.
 */
#include "tests/support/qwen3_asr_dir.h"

#include <algorithm>
#include <stdexcept>

namespace test_support {

namespace mx = mlx::core;

namespace {

// Built once as a function-local static; these words and the prefixes their merges create follow
// the byte tokens in the vocabulary.
const std::vector<std::string>& Words() {
  static const std::vector<std::string> words = {"language", "Language", "ĠEnglish", "ĠNone",
                                                 "Ġhello",   "Ġworld",   "Ġhi",      "Ġthere",
                                                 "Ġla",      "system",   "user",     "assistant"};
  return words;
}

const std::vector<AddedTokenEntry>& AddedTokens() {
  // The ids assigned here are not written out: WriteQwen3AsrTokenizer replaces each one with
  // Qwen3AsrTokenId of the token's content.
  static const std::vector<AddedTokenEntry> added = QwenAddedTokens(/*first_id=*/0);
  return added;
}

// The vocabulary texts in id order (bytes first, then the words and every prefix that the
// merges build on the way) and the merges.
struct Vocabulary {
  std::vector<std::string> texts;
  std::vector<std::string> merges;
};

const Vocabulary& FixtureVocabulary() {
  // Built once by an immediately invoked lambda. A text's position in texts is used as its token
  // id throughout this file.
  static const Vocabulary vocabulary = [] {
    const TokenizerFiles files = WordVocabulary(Words());
    Vocabulary v;
    for (const auto& [text, id] : files.vocab) v.texts.push_back(text);
    v.merges = files.merges;
    return v;
  }();
  return vocabulary;
}

mx::array Ones(int size) { return mx::ones({size}, mx::float32); }

mx::array Norm(int size, std::uint64_t seed) {
  // Norm weights near 1: ones plus seeded random values of scale 0.1.
  return Ones(size) + RandomArray({size}, seed, 0.1f);
}

// F' of the mel axis after the three stride-2, padding-1 convolutions.
int ConvolvedBins(int bins, int kernel) {
  // Each pass computes (bins + 2 - kernel) / 2 + 1. Worked example with 128 bins and kernel 3: 128
  // becomes 64, then 32, then 16.
  for (int i = 0; i < 3; ++i) bins = (bins + 2 - kernel) / 2 + 1;
  return bins;
}

std::vector<std::string> LinearStems(const Qwen3AsrSizes& sizes) {
  std::vector<std::string> stems = {"model.embed_tokens", "audio_tower.conv_out",
                                    "audio_tower.proj1", "audio_tower.proj2"};
  // Starts from the embedding, the audio tower's conv_out and its two projections, then adds every
  // decoder and encoder linear layer; this is the list quantized at 4 bits.
  AddLinearStems(stems, "model", sizes.layers, sizes.encoder_layers, "audio_tower");
  return stems;
}

}  // namespace

int Qwen3AsrTokenId(const std::string& token_text) {
  const auto& texts = FixtureVocabulary().texts;
  // Linear search in id order. Vocabulary texts are checked before added tokens, so a text found
  // in both resolves to its vocabulary id.
  const auto text = std::find(texts.begin(), texts.end(), token_text);
  if (text != texts.end()) return static_cast<int>(text - texts.begin());
  for (std::size_t i = 0; i < AddedTokens().size(); ++i) {
    // Added tokens take the ids right after the vocabulary, in AddedTokens order.
    if (AddedTokens()[i].content == token_text) return static_cast<int>(texts.size() + i);
  }
  throw std::invalid_argument("no fixture token " + token_text);
}

int Qwen3AsrTokenCount() {
  return static_cast<int>(FixtureVocabulary().texts.size() + AddedTokens().size());
}

void WriteQwen3AsrTokenizer(const std::filesystem::path& dir,
                            const std::vector<std::string>& omit) {
  const Vocabulary& v = FixtureVocabulary();
  TokenizerFiles files;
  for (std::size_t id = 0; id < v.texts.size(); ++id) {
    files.vocab.emplace_back(v.texts[id], static_cast<std::int32_t>(id));
  }
  files.merges = v.merges;
  for (AddedTokenEntry token : AddedTokens()) {
    // Skipping an omitted token does not shift the others: each remaining token keeps its id from
    // Qwen3AsrTokenId, which leaves a gap where the omitted one was.
    if (std::find(omit.begin(), omit.end(), token.content) != omit.end()) continue;
    token.id = Qwen3AsrTokenId(token.content);
    files.added_tokens.push_back(token);
  }
  WriteTokenizerFiles(dir, files);
}

nlohmann::json Qwen3AsrConfig(const Qwen3AsrSizes& sizes) {
  // The default vocabulary of 0 yields exactly the tokenizer's count; a larger value such as
  // 151936 keeps its extra rows.
  const int vocabulary = std::max(sizes.vocabulary, Qwen3AsrTokenCount());
  return {{"model_type", "qwen3_asr"},
          {"thinker_config",
           {{"audio_config",
             {{"num_mel_bins", 128},
              {"encoder_layers", sizes.encoder_layers},
              {"encoder_attention_heads", sizes.encoder_heads},
              {"d_model", sizes.d_model},
              {"encoder_ffn_dim", sizes.encoder_ffn},
              {"n_window", sizes.n_window},
              {"n_window_infer", sizes.n_window_infer}}},
            {"text_config",
             {{"num_hidden_layers", sizes.layers},
              {"num_attention_heads", sizes.heads},
              {"num_key_value_heads", sizes.kv_heads},
              {"head_dim", sizes.head_dim},
              {"hidden_size", sizes.hidden},
              {"intermediate_size", sizes.intermediate},
              {"vocab_size", vocabulary},
              {"rms_norm_eps", 1e-6},
              {"rope_theta", 1000000.0}}}}}};
}

Qwen3AsrSizes Qwen3Asr06BSizes() {
  Qwen3AsrSizes sizes;
  // Fields not set here keep the struct defaults: conv_kernel 3, n_window 50, n_window_infer 800.
  sizes.vocabulary = 151936;
  sizes.hidden = 1024;
  sizes.layers = 28;
  sizes.heads = 16;
  sizes.kv_heads = 8;
  sizes.head_dim = 128;
  sizes.intermediate = 3072;
  sizes.encoder_layers = 24;
  sizes.encoder_heads = 16;
  sizes.d_model = 1024;
  sizes.encoder_ffn = 4096;
  sizes.conv_channels = 480;
  return sizes;
}

void SilenceStopTokens(Tensors& tensors, const Qwen3AsrSizes& sizes) {
  auto& embedding = tensors.at("model.embed_tokens.weight");
  // Each listed token must be in the fixture tokenizer, or Qwen3AsrTokenId throws.
  for (const char* stop : {"<|im_end|>", "<|endoftext|>"}) {
    const int row = Qwen3AsrTokenId(stop);
    // slice_update returns a new array, and assigning it through the map reference replaces the
    // stored tensor. The row is replaced by a 1 × hidden block of zeros in the embedding's own
    // dtype.
    embedding = mx::slice_update(embedding, mx::zeros({1, sizes.hidden}, embedding.dtype()),
                                 mx::Shape{row, 0}, mx::Shape{row + 1, sizes.hidden});
  }
  // Evaluating here makes the map hold computed values rather than a chain of pending updates.
  mx::eval(embedding);
}

Tensors RandomQwen3AsrTensors(const Qwen3AsrSizes& sizes, std::uint64_t seed, mx::Dtype dtype) {
  Tensors t;
  // Every random or Norm draw takes next++, so each tensor gets its own seed. The same seed
  // reproduces the same weights only while the order of the draws below stays the same.
  std::uint64_t next = seed * 1000;
  auto random = [&](const mx::Shape& shape, float scale) {
    return RandomArray(shape, next++, scale, dtype);
  };
  const int vocabulary = std::max(sizes.vocabulary, Qwen3AsrTokenCount());
  const int h = sizes.hidden;
  const int q_width = sizes.heads * sizes.head_dim;
  const int kv_width = sizes.kv_heads * sizes.head_dim;
  t.emplace("model.embed_tokens.weight", random({vocabulary, h}, 0.5f));
  // Norm draws in float32 and is then cast, so norm weights follow the same seeds in every dtype.
  t.emplace("model.norm.weight", mx::astype(Norm(h, next++), dtype));
  for (int i = 0; i < sizes.layers; ++i) {
    const std::string s = "model.layers." + std::to_string(i);
    t.emplace(s + ".input_layernorm.weight", mx::astype(Norm(h, next++), dtype));
    t.emplace(s + ".post_attention_layernorm.weight", mx::astype(Norm(h, next++), dtype));
    t.emplace(s + ".self_attn.q_norm.weight", mx::astype(Norm(sizes.head_dim, next++), dtype));
    t.emplace(s + ".self_attn.k_norm.weight", mx::astype(Norm(sizes.head_dim, next++), dtype));
    t.emplace(s + ".self_attn.q_proj.weight", random({q_width, h}, 0.1f));
    t.emplace(s + ".self_attn.k_proj.weight", random({kv_width, h}, 0.1f));
    t.emplace(s + ".self_attn.v_proj.weight", random({kv_width, h}, 0.1f));
    t.emplace(s + ".self_attn.o_proj.weight", random({h, q_width}, 0.1f));
    t.emplace(s + ".mlp.gate_proj.weight", random({sizes.intermediate, h}, 0.1f));
    t.emplace(s + ".mlp.up_proj.weight", random({sizes.intermediate, h}, 0.1f));
    t.emplace(s + ".mlp.down_proj.weight", random({h, sizes.intermediate}, 0.1f));
  }

  const int d = sizes.d_model;
  const int c = sizes.conv_channels;
  const int k = sizes.conv_kernel;
  // Shapes are {out, k, k, in}; the first convolution has a single input channel and the other two
  // take c channels.
  t.emplace("audio_tower.conv2d1.weight", random({c, k, k, 1}, 0.3f));
  t.emplace("audio_tower.conv2d2.weight", random({c, k, k, c}, 0.3f));
  t.emplace("audio_tower.conv2d3.weight", random({c, k, k, c}, 0.3f));
  for (const char* conv : {"audio_tower.conv2d1", "audio_tower.conv2d2", "audio_tower.conv2d3"}) {
    t.emplace(std::string(conv) + ".bias", random({c}, 0.1f));
  }
  // The input width is channels times the mel bins left after the three convolutions; with the
  // defaults this is 4 × 16 = 64.
  t.emplace("audio_tower.conv_out.weight", random({d, c * ConvolvedBins(128, k)}, 0.1f));
  for (int i = 0; i < sizes.encoder_layers; ++i) {
    AddWhisperEncoderLayer(t, "audio_tower.layers." + std::to_string(i), d, sizes.encoder_ffn,
                           /*projection_scale=*/0.1f, next, dtype);
  }
  t.emplace("audio_tower.ln_post.weight", mx::astype(Norm(d, next++), dtype));
  t.emplace("audio_tower.ln_post.bias", random({d}, 0.1f));
  t.emplace("audio_tower.proj1.weight", random({d, d}, 0.1f));
  t.emplace("audio_tower.proj1.bias", random({d}, 0.1f));
  t.emplace("audio_tower.proj2.weight", random({h, d}, 0.1f));
  t.emplace("audio_tower.proj2.bias", random({h}, 0.1f));
  return t;
}

void WriteQwen3AsrWeights(const std::filesystem::path& dir, const Qwen3AsrSizes& sizes,
                          Tensors tensors, Qwen3AsrStorage storage) {
  nlohmann::json config = Qwen3AsrConfig(sizes);
  if (storage == Qwen3AsrStorage::kQuantized4Bit) {
    // The quantization entry that QuantizeStems returns is stored in the config before the config
    // is written.
    config["quantization"] = QuantizeStems(tensors, LinearStems(sizes), /*group_size=*/64,
                                           /*bits=*/4);
  }
  WriteJson(dir / "config.json", config);
  // kQuantized4Bit and kPlain both write a single model.safetensors; only kTwoShards splits the
  // weights.
  if (storage == Qwen3AsrStorage::kTwoShards) {
    WriteShardedSafetensors(dir, tensors, /*shards=*/2);
  } else {
    WriteSafetensors(dir / "model.safetensors", tensors);
  }
}

void WriteRandomQwen3Asr(const std::filesystem::path& dir, const Qwen3AsrSizes& sizes,
                         Qwen3AsrStorage storage, std::uint64_t seed) {
  // The tokenizer and the weights go into the same directory; the random tensors use
  // sizes.vocabulary or the token count, whichever is larger.
  WriteQwen3AsrTokenizer(dir);
  WriteQwen3AsrWeights(dir, sizes, RandomQwen3AsrTensors(sizes, seed), storage);
}

void AddLinearStems(std::vector<std::string>& stems, const std::string& decoder_prefix,
                    int decoder_layers, int encoder_layers, const std::string& encoder_prefix) {
  // Seven stems per decoder layer and six per encoder layer. With the default 2 + 2 layers this
  // adds 14 + 12 = 26, which LinearStems brings to 30.
  for (int i = 0; i < decoder_layers; ++i) {
    const std::string s = decoder_prefix + ".layers." + std::to_string(i);
    for (const char* name :
         {".self_attn.q_proj", ".self_attn.k_proj", ".self_attn.v_proj", ".self_attn.o_proj",
          ".mlp.gate_proj", ".mlp.up_proj", ".mlp.down_proj"}) {
      stems.push_back(s + name);
    }
  }
  for (int i = 0; i < encoder_layers; ++i) {
    const std::string s = encoder_prefix + ".layers." + std::to_string(i);
    for (const char* name : {".self_attn.q_proj", ".self_attn.k_proj", ".self_attn.v_proj",
                             ".self_attn.out_proj", ".fc1", ".fc2"}) {
      stems.push_back(s + name);
    }
  }
}

Tensors SuccessorDecoderTensors(const std::string& prefix, int vocabulary,
                                const std::map<int, int>& successors, int fallback, int head_dim) {
  // Token t enters as the one-hot row e_t, about sqrt(v) e_t after the first norm. Zero
  // attention projections add nothing. Gate and up projections keep sqrt(v) e_t, so the
  // feed-forward block gives silu(sqrt(v)) sqrt(v), about v, at row t, and the down projection
  // moves that to row successor(t). The residual e_t is far smaller, so the largest logit of
  // the tied (identity) head is successor(t).
  const int v = vocabulary;
  // A v × v row-major matrix. Column t holds a single 1, in the row of t's successor.
  std::vector<float> down(static_cast<std::size_t>(v) * v, 0.0f);
  for (int token = 0; token < v; ++token) {
    const auto next = successors.find(token);
    // A token without an entry is sent to fallback, so every column gets exactly one 1.
    const int row = next == successors.end() ? fallback : next->second;
    // Worked example: with v = 300 and token 5 followed by 7, element 7 × 300 + 5 = 2105 is set.
    down[static_cast<std::size_t>(row) * v + token] = 1.0f;
  }
  const std::string s = prefix + ".layers.0";
  auto zeros = [](const mx::Shape& shape) { return mx::zeros(shape, mx::float32); };
  Tensors t;
  // The identity embedding makes token t the one-hot row e_t.
  t.emplace(prefix + ".embed_tokens.weight", mx::eye(v));
  t.emplace(prefix + ".norm.weight", Ones(v));
  t.emplace(s + ".input_layernorm.weight", Ones(v));
  t.emplace(s + ".post_attention_layernorm.weight", Ones(v));
  t.emplace(s + ".self_attn.q_norm.weight", Ones(head_dim));
  t.emplace(s + ".self_attn.k_norm.weight", Ones(head_dim));
  // Shapes fit a single head of head_dim that reads and writes width v.
  t.emplace(s + ".self_attn.q_proj.weight", zeros({head_dim, v}));
  t.emplace(s + ".self_attn.k_proj.weight", zeros({head_dim, v}));
  t.emplace(s + ".self_attn.v_proj.weight", zeros({head_dim, v}));
  t.emplace(s + ".self_attn.o_proj.weight", zeros({v, head_dim}));
  t.emplace(s + ".mlp.gate_proj.weight", mx::eye(v));
  t.emplace(s + ".mlp.up_proj.weight", mx::eye(v));
  t.emplace(s + ".mlp.down_proj.weight", mx::array(down.data(), {v, v}));
  // Evaluating before returning means the caller gets computed tensors, not pending ones that
  // still refer to the local down buffer.
  for (auto& [name, value] : t) mx::eval(value);
  return t;
}

void WriteDeterministicQwen3Asr(const std::filesystem::path& dir,
                                const std::map<std::string, std::string>& successors) {
  // Hidden and intermediate widths equal the token count, so the identity embedding and the gate
  // and up projections have matching shapes.
  const int v = Qwen3AsrTokenCount();
  Qwen3AsrSizes sizes;
  sizes.hidden = v;
  sizes.intermediate = v;
  sizes.layers = 1;
  sizes.heads = 1;
  sizes.kv_heads = 1;
  sizes.head_dim = 8;
  // With vocabulary left at 0, the random embedding has exactly v rows. The random tensors provide
  // the audio tower and the final layout, and the decoder entries are replaced next.
  Tensors t = RandomQwen3AsrTensors(sizes, /*seed=*/7);

  std::map<int, int> by_id;
  // Each string must be a fixture token, or Qwen3AsrTokenId throws.
  for (const auto& [from, to] : successors) by_id[Qwen3AsrTokenId(from)] = Qwen3AsrTokenId(to);
  for (auto& [name, value] :
       SuccessorDecoderTensors("model", v, by_id, Qwen3AsrTokenId("<|im_end|>"), sizes.head_dim)) {
    // With layers = 1, every name produced here is already among the random tensors, so
    // insert_or_assign replaces the decoder and leaves the audio tower random.
    t.insert_or_assign(name, std::move(value));
  }

  WriteQwen3AsrTokenizer(dir);
  WriteQwen3AsrWeights(dir, sizes, std::move(t), Qwen3AsrStorage::kPlain);
}

}  // namespace test_support
