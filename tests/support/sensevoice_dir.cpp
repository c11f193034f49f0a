/*
 * Writes a small SenseVoice model directory from a fixture. It holds config.json built from the
 * fixture's widths, seeded tensors under the checkpoint names, a SentencePiece tokens.model and,
 * when asked, an am.mvn of CMVN statistics. Every tensor comes from one TensorMaker seeded by the
 * fixture, so an unchanged fixture gives the same weights on each run. WriteSenseVoiceDir ties the
 * parts together, and its three-argument form takes tensors that the caller built or altered.
 */
#include "tests/support/sensevoice_dir.h"

#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace test_support {
namespace {

namespace mx = mlx::core;

// Adds one encoder layer under prefix p. `in` is the layer's input width, which differs from d
// only for the first layer. With the defaults, the first layer's fused q/k/v projection has 3 * 16
// = 48 outputs from 3 * 8 = 24 inputs.
void Layer(TensorMaker& make, const SenseVoiceFixture& f, const std::string& p, int in) {
  const int d = f.output_size;
  make.Norm(p + ".norm1", in);
  make.Linear(p + ".self_attn.linear_q_k_v", 3 * d, in, /*bias=*/true);
  make.Scaled(p + ".self_attn.fsmn_block.weight", {d, 1, f.kernel_size}, 0.3f);
  make.Linear(p + ".self_attn.linear_out", d, d, /*bias=*/true);
  make.Norm(p + ".norm2", d);
  make.Linear(p + ".feed_forward.w_1", f.linear_units, d, /*bias=*/true);
  make.Linear(p + ".feed_forward.w_2", d, f.linear_units, /*bias=*/true);
}

// Gives input_size values: RandomArray's draw for that seed and scale, plus `offset`. The salt
// gives each statistic its own seed from the one fixture seed.
std::vector<float> Statistics(const SenseVoiceFixture& f, std::uint64_t salt, float scale,
                              float offset) {
  return FloatValues(
      mx::add(RandomArray({f.input_size()}, f.seed * 7919 + salt, scale), mx::array(offset)));
}

}  // namespace

// Only the front-end widths change, so input_size becomes 7 * 80 = 560 while the model widths stay
// tiny.
SenseVoiceFixture RealFrontEndSenseVoice() {
  SenseVoiceFixture fixture;
  fixture.n_mels = 80;
  fixture.lfr_m = 7;
  fixture.lfr_n = 6;
  return fixture;
}

// The token must lie below vocab_size for the one-hot bias in SenseVoiceTensors to mark it.
SenseVoiceFixture ConstantTokenSenseVoice(int token) {
  SenseVoiceFixture fixture;
  fixture.vocab_size = 25055;
  fixture.constant_token = token;
  return fixture;
}

std::vector<SentencePieceEntry> GeneratedPieces(int vocab_size) {
  auto piece = [](std::string text, std::uint64_t type) {
    SentencePieceEntry entry;
    entry.text = std::move(text);
    entry.type = type;
    return entry;
  };
  // Ids 0 to 2 are the unknown piece (type 2) and two control pieces (type 3). Normal pieces (type
  // 1) fill ids 3 to vocab_size - 1.
  std::vector<SentencePieceEntry> pieces = {piece("<unk>", 2), piece("<s>", 3), piece("</s>", 3)};
  for (int id = 3; id < vocab_size; ++id) {
    pieces.push_back(piece("\xE2\x96\x81w" + std::to_string(id), 1));
  }
  // This only matters below 3, where the loop adds nothing: vocab_size 2 keeps just "<unk>" and
  // "<s>".
  pieces.resize(static_cast<std::size_t>(vocab_size));
  return pieces;
}

nlohmann::json SenseVoiceConfigJson(const SenseVoiceFixture& f) {
  return {
      {"model_type", "sensevoice"},
      {"vocab_size", f.vocab_size},
      {"input_size", f.input_size()},
      {"encoder_conf",
       {{"output_size", f.output_size},
        {"attention_heads", f.attention_heads},
        {"linear_units", f.linear_units},
        {"num_blocks", f.num_blocks},
        {"tp_blocks", f.tp_blocks},
        {"dropout_rate", 0.1},
        {"kernel_size", f.kernel_size},
        {"sanm_shift", f.sanm_shift},
        {"normalize_before", true}}},
      {"frontend_conf",
       {{"fs", 16000},
        {"window", "hamming"},
        {"n_mels", f.n_mels},
        {"frame_length", 25},
        {"frame_shift", 10},
        {"lfr_m", f.lfr_m},
        {"lfr_n", f.lfr_n}}},
  };
}

Tensors SenseVoiceTensors(const SenseVoiceFixture& f) {
  TensorMaker make(f.seed, f.dtype);
  const int d = f.output_size;
  make.Scaled("embed.weight", {f.embed_rows, f.input_size()}, 1.0f);
  // The first layer reads input_size-wide features. The loop adds num_blocks - 1 more at width d,
  // e.g. encoders.0 and encoders.1 for the default of 3.
  Layer(make, f, "encoder.encoders0.0", f.input_size());
  for (int i = 0; i + 1 < f.num_blocks; ++i)
    Layer(make, f, "encoder.encoders." + std::to_string(i), d);
  make.Norm("encoder.after_norm", d);
  for (int i = 0; i < f.tp_blocks; ++i)
    Layer(make, f, "encoder.tp_encoders." + std::to_string(i), d);
  make.Norm("encoder.tp_norm", d);
  make.Linear("ctc.ctc_lo", f.vocab_size, d, /*bias=*/true);
  // The zero weight makes every logit equal the bias, which is 1 at constant_token and 0
  // elsewhere. So each row's best id is that token, whatever the encoder produces.
  if (f.constant_token >= 0) {
    make.Put("ctc.ctc_lo.weight", mx::zeros({f.vocab_size, d}));
    make.Put(
        "ctc.ctc_lo.bias",
        mx::astype(mx::equal(mx::arange(f.vocab_size), mx::array(f.constant_token)), mx::float32));
  }
  return make.Take();
}

// Distinct salts (1 here, 2 for the scale) keep the shift and the scale from repeating one draw.
std::vector<float> CmvnShift(const SenseVoiceFixture& f) { return Statistics(f, 1, 1.0f, -8.0f); }

std::vector<float> CmvnScale(const SenseVoiceFixture& f) { return Statistics(f, 2, 0.05f, 0.25f); }

// Writes the Nnet layout: a Splice block with context [ 0 ], then an AddShift and a Rescale block.
// Each block carries its size twice, a zero learning-rate coefficient and the bracketed values.
// For example, two shifts give "<AddShift> 2 2" then "<LearnRateCoef> 0 [ a b ]". Nine significant
// digits let the floats read back as written.
std::string AmMvnText(const std::vector<float>& shift, const std::vector<float>& scale) {
  std::ostringstream out;
  out.precision(9);
  auto block = [&](const char* tag, const std::vector<float>& values) {
    out << tag << " " << values.size() << " " << values.size() << "\n<LearnRateCoef> 0 [";
    for (float value : values) out << " " << value;
    out << " ]\n";
  };
  out << "<Nnet>\n<Splice> " << shift.size() << " " << shift.size() << "\n[ 0 ]\n";
  block("<AddShift>", shift);
  block("<Rescale>", scale);
  out << "</Nnet>\n";
  return out.str();
}

void WriteSenseVoiceDir(const std::filesystem::path& dir, const SenseVoiceFixture& fixture) {
  WriteSenseVoiceDir(dir, fixture, SenseVoiceTensors(fixture));
}

namespace {

// Binary mode keeps the bytes unchanged. The stream check after writing also catches a file that
// could not be opened, such as one in a folder that does not exist.
void WriteText(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace

void WriteSenseVoiceDir(const std::filesystem::path& dir, const SenseVoiceFixture& fixture,
                        const Tensors& tensors) {
  WriteJson(dir / "config.json", SenseVoiceConfigJson(fixture));
  WriteSafetensors(dir / "model.safetensors", tensors);
  // The fixture's own pieces are used when given; an empty list means GeneratedPieces for its
  // vocab_size.
  WriteText(dir / "tokens.model",
            SentencePieceModelBytes(fixture.pieces.empty() ? GeneratedPieces(fixture.vocab_size)
                                                           : fixture.pieces));
  if (fixture.cmvn) WriteText(dir / "am.mvn", AmMvnText(CmvnShift(fixture), CmvnScale(fixture)));
}

}  // namespace test_support
