/*
 * Builds the on-disk model directory that tests load: a config.json from a CohereFixture's sizes,
 * seeded tensors under the checkpoint's tensor names, and a tokenizer model and tokenizer config
 * built from one fixed piece list. CohereTensors drives a CohereMaker through every tensor in one
 * fixed order. As a result the same seed yields the same values whether the fixture asks for the
 * checkpoint's channels-first layout or MLX's channels-last one. The maker only records which
 * convolution weights to transpose and applies that in Take, after all draws. WriteCohereDir
 * writes all four files. DropAddedToken edits a written directory, and SetConstantLogits edits
 * tensors before they are written.
 */
#include "tests/support/cohere_dir.h"

#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/sentencepiece_model.h"

namespace test_support {
namespace {

namespace mx = mlx::core;

// Frames after one subsampling stage of kernel 3, stride 2 and padding 1.
int Halved(int length) { return (length - 1) / 2 + 1; }

// Pieces 1 .. kLastSpecial are the prompt's special tokens.
constexpr int kLastSpecial = 11;

// Makes the fixture's tensors in one fixed order, so that both layouts draw the same values.
class CohereMaker {
 public:
  // Keeps a reference to the fixture, so the fixture must outlive the maker. The TensorMaker is
  // seeded from the fixture's seed and dtype, and the values it gives depend on the order of calls
  // made through this class.
  explicit CohereMaker(const CohereFixture& f) : f_(f), make_(f.seed, f.dtype) {}

  // With some_biases set, only the even-numbered Linear calls, counted across the whole model, get
  // a bias. For example, the subsampling output projection is call 0 and gets one, while layer 0's
  // feed_forward1.linear1 is call 1 and does not. Without some_biases the || short-circuits, every
  // linear layer gets a bias and the counter never advances.
  void Linear(const std::string& stem, int out, int in) {
    make_.Linear(stem, out, in, !f_.some_biases || linear_count_++ % 2 == 0);
  }
  // Always draws a bias and leaves linear_count_ untouched, so it does not shift which Linear
  // calls get one.
  void BiasedLinear(const std::string& stem, int out, int in) {
    make_.Linear(stem, out, in, /*bias=*/true);
  }

  // A subsampling convolution drawn as [out, in, k, k]; in MLX's layout it is stored as
  // [out, k, k, in] under "conv<n>" instead of "conv.<n>".
  void Conv2d(int stage, int out, int in, int kernel) {
    const std::string dotted = "encoder.subsampling.conv." + std::to_string(stage);
    const std::string plain = "encoder.subsampling.conv" + std::to_string(stage);
    // Only one of the two names is used: the checkpoint layout names stage 0
    // "encoder.subsampling.conv.0", MLX's layout "encoder.subsampling.conv0".
    const std::string stem = f_.checkpoint_layout ? dotted : plain;
    // The weight is drawn channels-first in both layouts, with in*k*k as the third argument (9 for
    // a 3x3 single-input stage, ch for a 1x1 stage). This keeps the drawn values identical
    // whichever layout is asked for.
    make_.Weight(stem + ".weight", {out, in, kernel, kernel}, in * kernel * kernel);
    // In MLX's layout the weight is only queued here. Permutation {0,2,3,1} turns [out,in,k,k]
    // into [out,k,k,in] later in Take, so transposing never sits between two draws.
    if (!f_.checkpoint_layout)
      channels_last_.emplace_back(stem + ".weight", std::vector{0, 2, 3, 1});
    // The bias follows the same stem, so its name changes with the layout but its shape never
    // does.
    make_.Small(stem + ".bias", {out});
  }
  // A conformer convolution drawn as [out, in, k]; in MLX's layout stored as [out, k, in].
  void Conv1d(const std::string& stem, int out, int in, int kernel) {
    make_.Weight(stem + ".weight", {out, in, kernel}, in * kernel);
    // Permutation {0,2,1} moves [out,in,k] to [out,k,in]; with d=8 and kernel 3, the depthwise
    // weight goes from [8,1,3] to [8,3,1].
    if (!f_.checkpoint_layout) channels_last_.emplace_back(stem + ".weight", std::vector{0, 2, 1});
    make_.Small(stem + ".bias", {out});
  }

  // Gives direct access to the same TensorMaker for draws that need no layout handling, such as
  // norms and small tensors, so they share one sequence with the maker's own draws.
  TensorMaker& make() { return make_; }

  // Meant to be called once, after every draw: it takes all tensors from the TensorMaker, then
  // replaces each queued weight with its transposed form.
  Tensors Take() {
    Tensors tensors = make_.Take();
    for (const auto& [name, axes] : channels_last_) {
      // contiguous lays the transposed weight out row-major rather than leaving a strided view.
      // eval materialises it before it replaces the channels-first entry under the same name.
      mx::array moved = mx::contiguous(mx::transpose(tensors.at(name), axes));
      mx::eval(moved);
      tensors.insert_or_assign(name, moved);
    }
    return tensors;
  }

 private:
  // A reference, not a copy; see the constructor.
  const CohereFixture& f_;
  TensorMaker make_;
  // Advances only on Linear calls made while some_biases is set; even values mean a bias is drawn.
  int linear_count_ = 0;
  // Weight names to transpose in Take, each with its permutation; stays empty in the checkpoint
  // layout.
  std::vector<std::pair<std::string, std::vector<int>>> channels_last_;
};

}  // namespace

// The position in this list is the token id: index 0 is the unknown piece, 1 to kLastSpecial (11)
// are special tokens, and 12 to 15 follow. By default the token table and lm_head have one row per
// entry, and the tokenizer files use the same ids.
const std::vector<std::string>& CoherePieces() {
  static const std::vector<std::string> pieces = {"<unk>",
                                                  "<|endoftext|>",
                                                  "<|startofcontext|>",
                                                  "<|startoftranscript|>",
                                                  "<|emo:undefined|>",
                                                  "<|en|>",
                                                  "<|fr|>",
                                                  "<|pnc|>",
                                                  "<|nopnc|>",
                                                  "<|noitn|>",
                                                  "<|notimestamp|>",
                                                  "<|nodiarize|>",
                                                  "\xE2\x96\x81hi",
                                                  "<0x21>",
                                                  "<0xC3>",
                                                  "<0xA9>"};
  return pieces;
}

// A linear search over the sixteen pieces, all distinct, so each text maps to exactly one id.
int CohereTokenId(const std::string& piece) {
  const auto& pieces = CoherePieces();
  for (std::size_t id = 0; id < pieces.size(); ++id) {
    if (pieces[id] == piece) return static_cast<int>(id);
  }
  throw std::out_of_range("no fixture piece " + piece);
}

// inner_size is derived as ff_expansion*hidden_size, 16 with the defaults. vocab_size falls back
// to the piece count, 16, when vocabulary is 0, matching the rows CohereTensors draws.
// subsampling_factor 8 matches the three calls to Halved there.
nlohmann::json CohereConfigJson(const CohereFixture& f) {
  return {
      {"encoder",
       {{"feat_in", f.feat_in},
        {"d_model", f.d_model},
        {"n_heads", f.n_heads},
        {"n_layers", f.n_layers},
        {"ff_expansion_factor", f.ff_expansion},
        {"conv_kernel_size", f.conv_kernel_size},
        {"pos_emb_max_len", f.pos_emb_max_len},
        {"subsampling_conv_channels", f.subsampling_channels},
        {"subsampling_factor", 8}}},
      {"transf_decoder",
       {{"config_dict",
         {{"hidden_size", f.hidden_size},
          {"inner_size", f.ff_expansion * f.hidden_size},
          {"num_attention_heads", f.num_attention_heads},
          {"num_layers", f.num_layers},
          {"max_sequence_length", f.max_sequence_length},
          {"vocab_size",
           f.vocabulary > 0 ? f.vocabulary : static_cast<int>(CoherePieces().size())}}}}},
      {"sample_rate", 16000},
  };
}

Tensors CohereTensors(const CohereFixture& f) {
  CohereMaker maker(f);
  TensorMaker& make = maker.make();
  const int ch = f.subsampling_channels;
  const int d = f.d_model;
  const int ff = f.ff_expansion * d;
  // The frequency axis after three strided stages: with feat_in 16 it runs 16 -> 8 -> 4 -> 2, so
  // the output projection reads ch*2 = 8 inputs with the defaults. An odd count rounds up, as in
  // 17 -> 9 -> 5 -> 3.
  const int bands = Halved(Halved(Halved(f.feat_in)));

  // Stage numbers are the tensor names' own and are not consecutive. Stages 0, 2 and 5 are 3x3,
  // and 3 and 6 are 1x1 stages that mix ch channels; the order of these calls is part of the draw
  // order.
  maker.Conv2d(0, ch, 1, 3);
  maker.Conv2d(2, ch, 1, 3);  // depthwise
  maker.Conv2d(3, ch, ch, 1);
  maker.Conv2d(5, ch, 1, 3);  // depthwise
  maker.Conv2d(6, ch, ch, 1);
  maker.Linear("encoder.subsampling.out", d, ch * bands);

  // Within each encoder layer the order below fixes the draws: five norms, both feed-forward
  // modules, attention, then the convolution module and its batch norm statistics.
  for (int i = 0; i < f.n_layers; ++i) {
    const std::string p = "encoder.layers." + std::to_string(i);
    for (const char* norm :
         {"norm_feed_forward1", "norm_self_att", "norm_conv", "norm_feed_forward2", "norm_out"}) {
      make.Norm(p + "." + norm, d);
    }
    for (const char* block : {".feed_forward1", ".feed_forward2"}) {
      maker.Linear(p + block + ".linear1", ff, d);
      maker.Linear(p + block + ".linear2", d, ff);
    }
    // One fused projection for queries, keys and values, hence 3*d rows (24 with d=8).
    maker.Linear(p + ".self_attn.qkv_proj", 3 * d, d);
    maker.Linear(p + ".self_attn.pos_proj", d, d);
    maker.Linear(p + ".self_attn.out_proj", d, d);
    // One bias row per head, of width d/n_heads: {2,4} with the defaults.
    make.Small(p + ".self_attn.pos_bias_u", {f.n_heads, d / f.n_heads});
    make.Small(p + ".self_attn.pos_bias_v", {f.n_heads, d / f.n_heads});
    // pointwise_conv1 produces 2*d channels, and the depthwise convolution takes one input channel
    // per output with conv_kernel_size taps.
    maker.Conv1d(p + ".conv.pointwise_conv1", 2 * d, d, 1);
    maker.Conv1d(p + ".conv.depthwise_conv", d, 1, f.conv_kernel_size);
    maker.Conv1d(p + ".conv.pointwise_conv2", d, d, 1);
    make.Norm(p + ".conv.batch_norm", d);
    make.Small(p + ".conv.batch_norm.running_mean", {d});
    make.Positive(p + ".conv.batch_norm.running_var", {d});
  }
  // Maps the encoder width d_model to the decoder width hidden_size; drawn between the encoder and
  // decoder tensors, so it sits in the middle of the sequence.
  maker.Linear("bridge_proj", f.hidden_size, d);

  const int h = f.hidden_size;
  // The same fallback as CohereConfigJson, so config and tensors agree on the row count.
  const int vocabulary =
      f.vocabulary > 0 ? f.vocabulary : static_cast<int>(CoherePieces().size());
  make.Weight("decoder.embedding.token_embedding.weight", {vocabulary, h}, 1);
  make.Norm("decoder.embedding.layer_norm", h);
  for (int i = 0; i < f.num_layers; ++i) {
    const std::string p = "decoder.core.layers." + std::to_string(i);
    make.Norm(p + ".layer_norm_1", h);
    maker.Linear(p + ".first_sub_layer.qkv_proj", 3 * h, h);
    maker.Linear(p + ".first_sub_layer.out_proj", h, h);
    make.Norm(p + ".layer_norm_2", h);
    // The second sub-layer's fused projection always takes a bias, even where some_biases drops
    // the others.
    maker.BiasedLinear(p + ".second_sub_layer.qkv_proj", 3 * h, h);
    maker.Linear(p + ".second_sub_layer.out_proj", h, h);
    make.Norm(p + ".layer_norm_3", h);
    // The decoder feed-forward width reuses the encoder's ff_expansion: 2*8 = 16 with the
    // defaults.
    maker.Linear(p + ".third_sub_layer.dense_in", f.ff_expansion * h, h);
    maker.Linear(p + ".third_sub_layer.dense_out", h, f.ff_expansion * h);
  }
  make.Norm("decoder.core.final_layer_norm", h);
  // One bias per vocabulary row; SetConstantLogits later overwrites both this bias and the weight.
  maker.BiasedLinear("lm_head", vocabulary, h);

  // These draws come after all others, so adding them for the checkpoint layout leaves every
  // earlier tensor's values as in MLX's layout.
  if (f.checkpoint_layout) {
    // Tensors a training checkpoint carries and the loader drops.
    make.Small("preprocessor.featurizer.fb", {1, f.feat_in, 257});
    make.Small("preprocessor.featurizer.window", {400});
    make.Small("decoder.embedding.position_embedding.pos_enc", {f.max_sequence_length, h});
    for (int i = 0; i < f.n_layers; ++i) {
      // A fixed scalar zero, one per encoder layer, put rather than drawn.
      make.Put("encoder.layers." + std::to_string(i) + ".conv.batch_norm.num_batches_tracked",
               mx::array(0.0f));
    }
  }
  return maker.Take();
}

// Draws the tensors from the fixture and writes them. The other overload lets a test change
// tensors first, for example with SetConstantLogits.
void WriteCohereDir(const std::filesystem::path& dir, const CohereFixture& fixture) {
  WriteCohereDir(dir, fixture, CohereTensors(fixture));
}

void WriteCohereDir(const std::filesystem::path& dir, const CohereFixture& fixture,
                    const Tensors& tensors) {
  WriteJson(dir / "config.json", CohereConfigJson(fixture));
  WriteSafetensors(dir / "model.safetensors", tensors);
  nlohmann::json added = nlohmann::json::object();
  // Ids 0 to kLastSpecial, so 0 to 11 including the unknown piece at 0, become added tokens. Each
  // is keyed by its id as a string and marked special and not normalized.
  for (int id = 0; id <= kLastSpecial; ++id) {
    added[std::to_string(id)] = {{"content", CoherePieces()[id]}, {"lstrip", false},
                                 {"normalized", false},           {"rstrip", false},
                                 {"single_word", false},          {"special", true}};
  }
  WriteJson(dir / "tokenizer_config.json", {{"added_tokens_decoder", added}});

  // Piece types: unknown, control for the special tokens, normal, byte.
  std::vector<SentencePieceEntry> pieces;
  for (std::size_t id = 0; id < CoherePieces().size(); ++id) {
    const std::string& text = CoherePieces()[id];
    // SentencePiece type numbers: 2 for id 0 and 3 for ids 1 to 11. Later pieces get 6 if their
    // text starts with "<0x" (rfind at position 0 is a prefix test) and 1 otherwise. So id 12 gets
    // 1 and ids 13 to 15 get 6.
    const std::uint64_t type = id == 0                     ? 2
                               : id <= kLastSpecial        ? 3
                               : text.rfind("<0x", 0) == 0 ? 6
                                                           : 1;
    // The score is minus the id (0, -1, -2, ...), so a piece listed earlier always scores higher.
    pieces.push_back({text, type, -static_cast<float>(id), ""});
  }
  std::ofstream out(dir / "tokenizer.model", std::ios::binary);
  out << SentencePieceModelBytes(pieces);
  // The stream is checked only after writing, so a failed open and a failed write both surface as
  // this one error.
  if (!out) throw std::runtime_error("cannot write tokenizer.model");
}

// Reads the written config back, erases the first added token whose content equals piece, and
// rewrites the file. If no token matches it throws, so a test cannot drop nothing by mistake.
void DropAddedToken(const std::filesystem::path& dir, const std::string& piece) {
  const std::filesystem::path file = dir / "tokenizer_config.json";
  std::ifstream in(file, std::ios::binary);
  nlohmann::json config = nlohmann::json::parse(in);
  nlohmann::json& added = config.at("added_tokens_decoder");
  for (auto it = added.begin(); it != added.end(); ++it) {
    if (it.value().at("content") == piece) {
      // Returning straight after erase is needed, because the erased iterator can no longer be
      // advanced.
      added.erase(it);
      WriteJson(file, config);
      return;
    }
  }
  throw std::runtime_error("no added token " + piece + " in " + file.string());
}

// With a zero weight, every input gives the bias as its scores, one per element of logits. Both
// arrays take the weight's dtype and shape rules, and the old entries are replaced by name.
void SetConstantLogits(Tensors& tensors, const std::vector<float>& logits) {
  const mx::array& weight = tensors.at("lm_head.weight");
  const mx::Dtype type = weight.dtype();
  mx::array zeros = mx::zeros(weight.shape(), type);
  mx::array bias =
      mx::astype(mx::array(logits.data(), {static_cast<int>(logits.size())}, mx::float32), type);
  mx::eval(zeros, bias);
  tensors.insert_or_assign("lm_head.weight", zeros);
  tensors.insert_or_assign("lm_head.bias", bias);
}

}  // namespace test_support
