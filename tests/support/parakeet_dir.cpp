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
  return {
      {"preprocessor",
       {{"sample_rate", 16000},
        {"normalize", "per_feature"},
        {"window_size", 0.025},
        {"window_stride", 0.01},
        {"window", "hann"},
        {"features", f.features},
        {"n_fft", 512},
        {"log", true},
        {"frame_splicing", 1},
        {"dither", 1e-05},
        {"pad_to", 0},
        {"pad_value", 0.0},
        {"preemph", 0.97}}},
      {"encoder",
       {{"feat_in", f.features},
        {"feat_out", -1},
        {"n_layers", f.n_layers},
        {"d_model", f.d_model},
        {"subsampling", "dw_striding"},
        {"subsampling_factor", 8},
        {"subsampling_conv_channels", f.subsampling_channels},
        {"causal_downsampling", false},
        {"ff_expansion_factor", f.ff_width / f.d_model},
        {"self_attention_model", "rel_pos"},
        {"n_heads", f.n_heads},
        {"att_context_size", {-1, -1}},
        {"xscaling", false},
        {"untie_biases", true},
        {"pos_emb_max_len", 5000},
        {"conv_kernel_size", f.conv_kernel},
        {"conv_norm_type", "batch_norm"},
        {"dropout", 0.1}}},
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
    for (const char* norm :
         {"norm_feed_forward1", "norm_self_att", "norm_conv", "norm_feed_forward2", "norm_out"}) {
      make.Norm(p + "." + norm, d);
    }
    for (const char* ff : {".feed_forward1", ".feed_forward2"}) {
      make.Linear(p + ff + ".linear1", f.ff_width, d, /*bias=*/true);
      make.Linear(p + ff + ".linear2", d, f.ff_width, /*bias=*/true);
    }
    for (const char* proj : {"linear_q", "linear_k", "linear_v", "linear_out"}) {
      make.Linear(p + ".self_attn." + proj, d, d, /*bias=*/true);
    }
    make.Linear(p + ".self_attn.linear_pos", d, d, /*bias=*/false);
    make.Small(p + ".self_attn.pos_bias_u", {f.n_heads, d / f.n_heads});
    make.Small(p + ".self_attn.pos_bias_v", {f.n_heads, d / f.n_heads});
    make.Weight(p + ".conv.pointwise_conv1.weight", {2 * d, 1, d}, d);
    make.Weight(p + ".conv.depthwise_conv.weight", {d, f.conv_kernel, 1}, f.conv_kernel);
    make.Weight(p + ".conv.pointwise_conv2.weight", {d, 1, d}, d);
    make.Norm(p + ".conv.batch_norm", d);
    make.Small(p + ".conv.batch_norm.running_mean", {d});
    make.Positive(p + ".conv.batch_norm.running_var", {d});
  }

  const auto vocabulary_size = static_cast<int>(f.vocabulary.size());
  const int hp = f.pred_hidden;
  AddLstmPredictionTensors(make, vocabulary_size, hp, f.pred_rnn_layers);
  make.Linear("joint.enc", f.joint_hidden, d, /*bias=*/true);
  make.Linear("joint.pred", f.joint_hidden, hp, /*bias=*/true);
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
  const std::size_t tokens = fixture.vocabulary.size() + 1;
  std::vector<float> bias(tokens + fixture.durations.size(), 0.0f);
  bias.at(static_cast<std::size_t>(token)) = 5.0f;
  bias.at(tokens + static_cast<std::size_t>(duration_index)) = 5.0f;
  SetConstantJoint(tensors, bias);
  WriteParakeetDir(dir, ParakeetConfigJson(fixture), tensors);
}

}  // namespace test_support
