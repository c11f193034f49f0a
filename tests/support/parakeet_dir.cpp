/*
 * Builds a small Parakeet TDT checkpoint directory for tests. ParakeetConfigJson produces the
 * config.json, ParakeetTensors produces seeded weights sized from the fixture, and
 * WriteParakeetDir writes both as one safetensors file. SetConstantJoint rewrites a built tensor
 * set so that the joint ignores its inputs, and WriteConstantParakeetDir chains the build, the
 * rewrite and the write. The joint's outputs are the token logits, blank included, followed by one
 * logit per duration.
 */
#include "tests/support/parakeet_dir.h"

#include <cmath>
#include <string>
#include <utility>

#include "tests/support/fast_conformer_tensors.h"

namespace test_support {
namespace {

namespace mx = mlx::core;

// Frames after one subsampling stage of kernel 3, stride 2 and padding 1.
int Halved(int length) { return (length - 1) / 2 + 1; }

}  // namespace

nlohmann::json ParakeetConfigJson(const ParakeetFixture& f) {
  const auto vocabulary_size = static_cast<int>(f.vocabulary.size());
  nlohmann::json preprocessor = FastConformerPreprocessorJson(f.features);
  // update adds these keys to the shared preprocessor block and replaces any of the same name.
  preprocessor.update({{"normalize", "per_feature"}, {"frame_splicing", 1}, {"pad_value", 0.0}});
  nlohmann::json encoder = FastConformerEncoderJson(f);
  encoder.update({{"feat_out", -1},
                  {"causal_downsampling", false},
                  {"att_context_size", {-1, -1}},
                  {"untie_biases", true},
                  {"pos_emb_max_len", 5000},
                  {"conv_norm_type", "batch_norm"},
                  {"dropout", 0.1}});
  return {
      {"preprocessor", preprocessor},
      {"encoder", encoder},
      {"decoder",
       {{"blank_as_pad", true},
        {"vocab_size", vocabulary_size},
        {"prednet", {{"pred_hidden", f.pred_hidden}, {"pred_rnn_layers", f.pred_rnn_layers}}}}},
      {"joint",
       {{"num_classes", vocabulary_size},
        {"vocabulary", f.vocabulary},
        {"num_extra_outputs", f.durations.size()},
        {"jointnet",
         {{"joint_hidden", f.joint_hidden},
          {"activation", "relu"},
          {"encoder_hidden", f.d_model},
          {"pred_hidden", f.pred_hidden}}}}},
      {"decoding",
       {{"model_type", "tdt"},
        {"durations", f.durations},
        {"greedy", {{"max_symbols", f.max_symbols}}}}},
  };
}

Tensors ParakeetTensors(const ParakeetFixture& f) {
  TensorMaker make(f.seed, f.dtype);
  const int ch = f.subsampling_channels;
  const int d = f.d_model;
  const int first = f.first_kernel;
  // A first kernel of height 1 runs with stride 1 and no padding; the others halve.
  const int bands0 = first == 1 ? f.features : Halved(f.features);
  const int bands = Halved(Halved(bands0));

  AddSubsamplingTensors(make, ch, first, bands, d);

  for (int i = 0; i < f.n_layers; ++i) {
    const std::string p = "encoder.layers." + std::to_string(i);
    AddConformerNormAndFeedForwardTensors(make, p, d, f.ff_width, /*bias=*/true);
    for (const char* proj : {"linear_q", "linear_k", "linear_v", "linear_out"}) {
      make.Linear(p + ".self_attn." + proj, d, d, /*bias=*/true);
    }
    // Only linear_pos is unbiased; q, k, v and out carry biases.
    make.Linear(p + ".self_attn.linear_pos", d, d, /*bias=*/false);
    AddConformerPositionAndConvTensors(make, p, d, f.n_heads, f.conv_kernel);
    // The batch-norm running statistics get small means and positive variances, and the config
    // selects batch_norm to match.
    make.Small(p + ".conv.batch_norm.running_mean", {d});
    make.Positive(p + ".conv.batch_norm.running_var", {d});
  }

  const auto vocabulary_size = static_cast<int>(f.vocabulary.size());
  const int hp = f.pred_hidden;
  AddLstmPredictionTensors(make, vocabulary_size, hp, f.pred_rnn_layers);
  make.Linear("joint.enc", f.joint_hidden, d, /*bias=*/true);
  make.Linear("joint.pred", f.joint_hidden, hp, /*bias=*/true);
  // The output width is the vocabulary, plus 1 for the blank, plus the number of durations; with
  // the defaults that is 4 + 1 + 5 = 10.
  make.Linear("joint.joint_net.2",
              vocabulary_size + 1 + static_cast<int>(f.durations.size()), f.joint_hidden,
              /*bias=*/true);
  return make.Take();
}

void WriteParakeetDir(const std::filesystem::path& dir, const ParakeetFixture& fixture) {
  WriteParakeetDir(dir, ParakeetConfigJson(fixture), ParakeetTensors(fixture));
}

void WriteParakeetDir(const std::filesystem::path& dir, const nlohmann::json& config,
                      const Tensors& tensors) {
  WriteJson(dir / "config.json", config);
  WriteSafetensors(dir / "model.safetensors", tensors);
}

// bias needs one value per output row. The zeros take the weight's shape and dtype, the bias is
// cast to that dtype, and both are evaluated in one call.
void SetConstantJoint(Tensors& tensors, const std::vector<float>& bias) {
  const std::string stem = "joint.joint_net.2";
  const mx::array& weight = tensors.at(stem + ".weight");
  const mx::Dtype type = weight.dtype();
  mx::array zeros = mx::zeros(weight.shape(), type);
  mx::array values =
      mx::astype(mx::array(bias.data(), {static_cast<int>(bias.size())}, mx::float32), type);
  mx::eval(zeros, values);
  tensors.insert_or_assign(stem + ".weight", zeros);
  tensors.insert_or_assign(stem + ".bias", values);
}

void WriteConstantParakeetDir(const std::filesystem::path& dir, const ParakeetFixture& fixture,
                              int token, int duration_index) {
  Tensors tensors = ParakeetTensors(fixture);
  // Two biases of 5 over zeros, one in the token block and one in the duration block, fix each
  // block's largest logit. With the defaults, token 4 (the blank) and duration index 2 set
  // positions 4 and 5 + 2 = 7.
  const std::size_t tokens = fixture.vocabulary.size() + 1;
  std::vector<float> bias(tokens + fixture.durations.size(), 0.0f);
  bias.at(static_cast<std::size_t>(token)) = 5.0f;
  bias.at(tokens + static_cast<std::size_t>(duration_index)) = 5.0f;
  SetConstantJoint(tensors, bias);
  WriteParakeetDir(dir, ParakeetConfigJson(fixture), tensors);
}

}  // namespace test_support
