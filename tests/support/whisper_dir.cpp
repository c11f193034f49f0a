/*
 * Builds a tiny seeded Whisper model on disk for tests. WhisperTensors creates every named weight
 * from consecutive seeds, and WhisperConfig gives the matching sizes. WriteWhisperDir stores both,
 * with the weights either as safetensors or as an npz archive written by WriteNpz.
 * WriteWhisperTranscriberDir adds a small vocabulary, the Whisper control tokens and generation
 * settings on top. It returns the token ids, which depend on where the control tokens are placed.
 */
#include "tests/support/whisper_dir.h"

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/npz_writer.h"

namespace test_support {

namespace mx = mlx::core;

Tensors WhisperTensors(std::uint64_t seed, const WhisperDims& dims) {
  Tensors tensors;
  // Each tensor takes the next seed in call order. Adding, removing or reordering a tensor changes
  // the values of every tensor after it.
  std::uint64_t next = seed;
  const auto add = [&](const std::string& name, const mx::Shape& shape, float scale = 0.2f) {
    tensors.insert_or_assign(name, RandomArray(shape, next++, scale));
  };
  const auto norm = [&](const std::string& name, int width) {
    // Layer norm weights are 1 plus small noise, so the norms start close to identity.
    tensors.insert_or_assign(name + ".weight",
                             mx::add(mx::array(1.0f), RandomArray({width}, next++, 0.1f)));
    add(name + ".bias", {width}, 0.1f);
  };
  const auto linear = [&](const std::string& name, int out, int in, bool bias = true) {
    // The scale is 1.6/in: 0.1 for width 16, and 0.025 for mlp2, whose input is 64 wide.
    add(name + ".weight", {out, in}, 0.4f / static_cast<float>(in) * 4.0f);
    if (bias) add(name + ".bias", {out}, 0.1f);
  };
  const auto attention = [&](const std::string& name, int width) {
    linear(name + ".query", width, width);
    linear(name + ".key", width, width, /*bias=*/false);
    linear(name + ".value", width, width);
    linear(name + ".out", width, width);
  };
  // Encoder blocks have only self-attention; decoder blocks (cross true) add a cross-attention
  // with its own norm.
  const auto block = [&](const std::string& p, int width, bool cross) {
    norm(p + ".attn_ln", width);
    attention(p + ".attn", width);
    if (cross) {
      norm(p + ".cross_attn_ln", width);
      attention(p + ".cross_attn", width);
    }
    norm(p + ".mlp_ln", width);
    linear(p + ".mlp1", 4 * width, width);
    linear(p + ".mlp2", width, 4 * width);
  };

  const int d = dims.n_audio_state;
  // Convolution weights are shaped [out, kernel 3, in]; conv1 reads the mel channels.
  add("encoder.conv1.weight", {d, 3, dims.n_mels}, 0.3f);
  add("encoder.conv1.bias", {d}, 0.1f);
  add("encoder.conv2.weight", {d, 3, d}, 0.15f);
  add("encoder.conv2.bias", {d}, 0.1f);
  add("encoder.positional_embedding", {dims.n_audio_ctx, d}, 0.5f);
  for (int i = 0; i < dims.n_audio_layer; ++i) {
    block("encoder.blocks." + std::to_string(i), d, /*cross=*/false);
  }
  norm("encoder.ln_post", d);
  add("decoder.token_embedding.weight", {dims.n_vocab, d}, 0.5f);
  add("decoder.positional_embedding", {dims.n_text_ctx, d}, 0.5f);
  for (int i = 0; i < dims.n_text_layer; ++i) {
    block("decoder.blocks." + std::to_string(i), d, /*cross=*/true);
  }
  norm("decoder.ln", d);
  return tensors;
}

nlohmann::json WhisperConfig(const WhisperDims& dims) {
  return {{"n_mels", dims.n_mels},
          {"n_audio_ctx", dims.n_audio_ctx},
          {"n_audio_state", dims.n_audio_state},
          {"n_audio_head", dims.n_audio_head},
          {"n_audio_layer", dims.n_audio_layer},
          {"n_vocab", dims.n_vocab},
          {"n_text_ctx", dims.n_text_ctx},
          {"n_text_head", dims.n_text_head},
          {"n_text_layer", dims.n_text_layer}};
}

void WriteNpz(const std::filesystem::path& file, const Tensors& tensors) {
  std::vector<ZipMember> members;
  for (const auto& [name, value] : tensors) {
    // The host's float bytes are stored under the "<f4" descriptor, with the tensor's own shape.
    const std::vector<float> values = FloatValues(value);
    std::string data(values.size() * sizeof(float), '\0');
    std::memcpy(data.data(), values.data(), data.size());
    ZipMember member;
    member.name = name + ".npy";
    member.data = NpyBytes("<f4", {value.shape().begin(), value.shape().end()}, data);
    members.push_back(std::move(member));
  }
  // Creates the parent folder first, so callers may point at a directory that does not exist yet.
  std::filesystem::create_directories(file.parent_path());
  const std::string bytes = ZipBytes(members);
  std::ofstream out(file, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The stream state is checked once, after the whole archive is written; a failed open or write
  // both end here.
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

void WriteWhisperDir(const std::filesystem::path& dir, std::uint64_t seed,
                     const WhisperDims& dims, WhisperWeights format) {
  std::filesystem::create_directories(dir);
  WriteJson(dir / "config.json", WhisperConfig(dims));
  const Tensors tensors = WhisperTensors(seed, dims);
  // Both files hold the same tensors from the same seed, so the two formats are interchangeable
  // fixtures.
  if (format == WhisperWeights::kSafetensors) {
    WriteSafetensors(dir / "model.safetensors", tensors);
  } else {
    WriteNpz(dir / "weights.npz", tensors);
  }
}

WhisperTokenIds WriteWhisperTranscriberDir(const std::filesystem::path& dir, std::uint64_t seed,
                                           const nlohmann::json& generation, int n_text_ctx,
                                           AddedTokensFile added_tokens) {
  TokenizerFiles files =
      WordVocabulary({"\xC4\xA0hello", "\xC4\xA0world", "\xC4\xA0n't", "\xC4\xA0.", "\xC4\xA0,"});
  const std::vector<std::string> added = {
      "<|endoftext|>", "<|startoftranscript|>", "<|en|>",       "<|de|>",
      "<|haw|>",       "<|abcd|>",              "<|En|>",       "<|transcribe|>",
      "<|translate|>", "<|notimestamps|>",      "<|0.00|>",     "<|0.02|>",
      "<|0.04|>"};
  const int words = static_cast<int>(files.vocab.size());
  // With W words, an unlisted file puts the 13 added tokens at W..W+12. Listed mode puts the first
  // nine at 0..8 and the words at 9..W+8.
  const bool listed = added_tokens == AddedTokensFile::kTokenizerConfigList;
  // A list holds the tokens up to translate at ids 0 to 8; the words move up behind them.
  const int listed_count = 9;
  const int first = listed ? 0 : words;
  if (listed) {
    // Listed ids are list positions, so every word moves up by nine to make room.
    for (auto& [text, id] : files.vocab) id += listed_count;
  }
  const std::size_t kept = listed ? static_cast<std::size_t>(listed_count) : added.size();
  for (std::size_t i = 0; i < kept; ++i) {
    files.added_tokens.push_back({added[i], first + static_cast<int>(i), true});
  }
  WhisperTokenIds ids;
  ids.end_of_text = first;
  ids.start_of_transcript = first + 1;
  ids.english = first + 2;
  ids.german = first + 3;
  ids.hawaiian = first + 4;
  ids.transcribe = first + 7;
  // Both layouts give W+9: listed, right after the shifted words; otherwise, ninth after end of
  // text.
  ids.no_timestamps = listed ? words + listed_count : first + 9;
  ids.first_timestamp = ids.no_timestamps + 1;
  // Both layouts have W+13 ids; in listed mode the last four have no entry anywhere.
  ids.n_vocab = words + static_cast<int>(added.size());
  // " hello" moves up nine with the rest of the words in listed mode.
  ids.hello = 256 + 4 + (listed ? listed_count : 0);

  WhisperDims dims;
  dims.n_vocab = ids.n_vocab;
  dims.n_text_ctx = n_text_ctx;
  // Only n_vocab and n_text_ctx differ from the default dims, and the weights use the default
  // safetensors format.
  WriteWhisperDir(dir, seed, dims);
  WriteTokenizerFiles(dir, files, added_tokens);
  nlohmann::json settings = generation;
  // A list has no entry for no-timestamps, so its id is given through the generation settings
  // instead.
  if (listed) settings["no_timestamps_token_id"] = ids.no_timestamps;
  WriteJson(dir / "generation_config.json", settings);
  return ids;
}

}  // namespace test_support
