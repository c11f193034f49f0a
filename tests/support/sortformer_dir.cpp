/*
 * Builds tiny Sortformer model directories for tests. It writes a config.json from a fixture and
 * seeded tensors under the checkpoint names for the fc_encoder subsampling and layers, the
 * tf_encoder layers and the speaker heads. All tensors come from one TensorMaker seeded by the
 * fixture, so an unchanged fixture gives the same weights. SetConstantSpeakerHead edits a tensor
 * map before it is written. SortformerFeaturesReference gets comparison features from a Python
 * script.
 */
#include "tests/support/sortformer_dir.h"

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace test_support {
namespace {

namespace mx = mlx::core;

// Frames after one subsampling stage of kernel 3, stride 2 and padding 1.
int Halved(int length) { return (length - 1) / 2 + 1; }

}  // namespace

SortformerFixture DefaultCacheSortformer() { return SortformerFixture{}; }

// Only the cache settings in modules change, together with a 128-row position table.
// SortformerConfigJson fills in the remaining module keys.
SortformerFixture SmallCacheSortformer() {
  SortformerFixture fixture;
  fixture.max_source_positions = 128;
  fixture.modules = {{"chunk_len", 8},
                     {"fifo_len", 8},
                     {"spkcache_len", 24},
                     {"spkcache_update_period", 8},
                     {"spkcache_sil_frames_per_spk", 1}};
  return fixture;
}

nlohmann::json SortformerConfigJson(const SortformerFixture& f) {
  // Keys already in the fixture's modules win. num_speakers, use_aosc (true), fc_d_model and
  // tf_d_model are added only when absent, so SmallCacheSortformer still gets num_speakers from
  // the fixture.
  nlohmann::json modules = f.modules;
  if (!modules.contains("num_speakers")) modules["num_speakers"] = f.num_speakers;
  if (!modules.contains("use_aosc")) modules["use_aosc"] = true;
  if (!modules.contains("fc_d_model")) modules["fc_d_model"] = f.hidden_size;
  if (!modules.contains("tf_d_model")) modules["tf_d_model"] = f.d_model;
  // Subsampling is fixed at factor 8, as three kernel-3, stride-2 stages. This matches the three
  // Halved steps that SortformerTensors uses for the band count.
  return {
      {"num_speakers", f.num_speakers},
      {"fc_encoder_config",
       {{"hidden_size", f.hidden_size},
        {"num_hidden_layers", f.num_hidden_layers},
        {"num_attention_heads", f.num_attention_heads},
        {"intermediate_size", f.intermediate_size},
        {"num_mel_bins", f.feature_size},
        {"conv_kernel_size", f.conv_kernel_size},
        {"subsampling_factor", 8},
        {"subsampling_conv_channels", f.subsampling_conv_channels},
        {"subsampling_conv_kernel_size", 3},
        {"subsampling_conv_stride", 2},
        {"attention_bias", f.attention_bias},
        {"scale_input", true}}},
      {"tf_encoder_config",
       {{"d_model", f.d_model},
        {"encoder_layers", f.encoder_layers},
        {"encoder_attention_heads", f.encoder_attention_heads},
        {"encoder_ffn_dim", f.encoder_ffn_dim},
        {"layer_norm_eps", 1e-5},
        {"max_source_positions", f.max_source_positions},
        {"k_proj_bias", f.k_proj_bias}}},
      {"modules_config", modules},
      {"processor_config",
       {{"feature_size", f.feature_size},
        {"sampling_rate", 16000},
        {"hop_length", 160},
        {"n_fft", 512},
        {"win_length", 400},
        {"preemphasis", 0.97}}},
  };
}

Tensors SortformerTensors(const SortformerFixture& f) {
  TensorMaker make(f.seed, f.dtype);
  const int ch = f.subsampling_conv_channels;
  const int d = f.hidden_size;
  const int dt = f.d_model;
  // These are the feature bins left after the three stride-2 stages: 80 bins give 40, 20, then 10,
  // and 9 give 5, 3, then 2. The subsampling linear layer reads ch * bands values.
  const int bands = Halved(Halved(Halved(f.feature_size)));

  const std::string sub = "fc_encoder.subsampling.";
  make.Weight(sub + "layers_0.weight", {ch, 1, 3, 3}, 9);
  make.Small(sub + "layers_0.bias", {ch});
  // Stages 2 and 5 are depthwise, and stages 3 and 6 are pointwise; the other indices get no
  // tensors.
  for (const char* stage : {"layers_2", "layers_5"}) {  // depthwise, strided
    make.Weight(sub + stage + ".weight", {ch, 1, 3, 3}, 9);
    make.Small(sub + stage + ".bias", {ch});
  }
  for (const char* stage : {"layers_3", "layers_6"}) {  // pointwise
    make.Weight(sub + stage + ".weight", {ch, ch, 1, 1}, ch);
    make.Small(sub + stage + ".bias", {ch});
  }
  make.Linear(sub + "linear", d, ch * bands, /*bias=*/true);

  const int heads = f.num_attention_heads;
  // Each layer gets five norms, two feed-forward blocks, attention projections whose bias follows
  // attention_bias, a bias-free relative-position key projection, per-head bias_u and bias_v, and
  // a convolution block.
  for (int i = 0; i < f.num_hidden_layers; ++i) {
    const std::string p = "fc_encoder.layers." + std::to_string(i);
    for (const char* norm :
         {"norm_feed_forward1", "norm_self_att", "norm_conv", "norm_feed_forward2", "norm_out"}) {
      make.Norm(p + "." + norm, d);
    }
    for (const char* ff : {".feed_forward1", ".feed_forward2"}) {
      make.Linear(p + ff + ".linear1", f.intermediate_size, d, /*bias=*/true);
      make.Linear(p + ff + ".linear2", d, f.intermediate_size, /*bias=*/true);
    }
    for (const char* proj : {"q_proj", "k_proj", "v_proj", "o_proj"}) {
      make.Linear(p + ".self_attn." + proj, d, d, f.attention_bias);
    }
    make.Linear(p + ".self_attn.relative_k_proj", d, d, /*bias=*/false);
    // d / heads is integer division, so d must be a multiple of heads for the per-head widths to
    // cover d.
    make.Small(p + ".self_attn.bias_u", {heads, d / heads});
    make.Small(p + ".self_attn.bias_v", {heads, d / heads});
    // The first pointwise convolution has 2 * d outputs. The depthwise one has one kernel of
    // conv_kernel_size per channel.
    make.Weight(p + ".conv.pointwise_conv1.weight", {2 * d, d, 1}, d);
    make.Small(p + ".conv.pointwise_conv1.bias", {2 * d});
    make.Weight(p + ".conv.depthwise_conv.weight", {d, 1, f.conv_kernel_size}, f.conv_kernel_size);
    make.Small(p + ".conv.depthwise_conv.bias", {d});
    make.Weight(p + ".conv.pointwise_conv2.weight", {d, d, 1}, d);
    make.Small(p + ".conv.pointwise_conv2.bias", {d});
    make.Norm(p + ".conv.norm", d);
    make.Small(p + ".conv.norm.running_mean", {d});
    make.Positive(p + ".conv.norm.running_var", {d});
  }

  // One row per source position, giving max_source_positions rows of width d_model.
  make.Small("tf_encoder.embed_positions.weight", {f.max_source_positions, dt});
  for (int j = 0; j < f.encoder_layers; ++j) {
    const std::string q = "tf_encoder.layers." + std::to_string(j) + ".";
    make.Linear(q + "self_attn.q_proj", dt, dt, /*bias=*/true);
    // Only the key projection's bias is optional, following k_proj_bias.
    make.Linear(q + "self_attn.k_proj", dt, dt, f.k_proj_bias);
    make.Linear(q + "self_attn.v_proj", dt, dt, /*bias=*/true);
    make.Linear(q + "self_attn.out_proj", dt, dt, /*bias=*/true);
    make.Norm(q + "self_attn_layer_norm", dt);
    make.Linear(q + "fc1", f.encoder_ffn_dim, dt, /*bias=*/true);
    make.Linear(q + "fc2", dt, f.encoder_ffn_dim, /*bias=*/true);
    make.Norm(q + "final_layer_norm", dt);
  }

  // encoder_proj maps the fc width d to the tf width dt. hidden_to_spks reads 2 * dt values, and
  // single_hidden_to_spks reads dt.
  make.Linear("sortformer_modules.encoder_proj", dt, d, /*bias=*/true);
  make.Linear("sortformer_modules.first_hidden_to_hidden", dt, dt, /*bias=*/true);
  make.Linear("sortformer_modules.single_hidden_to_spks", f.num_speakers, dt, /*bias=*/true);
  make.Linear("sortformer_modules.hidden_to_spks", f.num_speakers, 2 * dt, /*bias=*/true);
  return make.Take();
}

void WriteSortformerDir(const std::filesystem::path& dir, const SortformerFixture& fixture) {
  WriteSortformerDir(dir, fixture, SortformerTensors(fixture));
}

void WriteSortformerDir(const std::filesystem::path& dir, const SortformerFixture& fixture,
                        const Tensors& tensors) {
  WriteJson(dir / "config.json", SortformerConfigJson(fixture));
  WriteSafetensors(dir / "model.safetensors", tensors);
}

// Needs the head already in `tensors` (at throws std::out_of_range otherwise). It also needs one
// logit per speaker, so the bias matches the head's outputs.
void SetConstantSpeakerHead(Tensors& tensors, const std::vector<float>& logits) {
  const std::string stem = "sortformer_modules.single_hidden_to_spks";
  const mx::array& weight = tensors.at(stem + ".weight");
  // Shape and type are read before the entries are replaced.
  const mx::Dtype type = weight.dtype();
  mx::array zeros = mx::zeros(weight.shape(), type);
  // The bias takes the checkpoint's type, so a float16 fixture keeps float16 tensors. With zero
  // weights, every frame's speaker logits equal `logits`.
  mx::array bias =
      mx::astype(mx::array(logits.data(), {static_cast<int>(logits.size())}, mx::float32), type);
  // Evaluated here, so the stored arrays hold computed values.
  mx::eval(zeros, bias);
  tensors.insert_or_assign(stem + ".weight", zeros);
  tensors.insert_or_assign(stem + ".bias", bias);
}

std::vector<float> SortformerFeaturesReference(const std::filesystem::path& scratch,
                                               const std::string& args) {
  const std::string out = (scratch / "reference.npy").string();
  // One BLAS thread: the suite runs test programs in parallel.
  const std::string command = std::string("OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 '") +
                              PROJECT_PYTHON + "' '" + PROJECT_SOURCE_DIR +
                              "/tests/models/sortformer/features_reference.py' " + args + " '" +
                              out + "'";
  // `args` is spliced in unquoted, so the caller quotes whatever needs it. PROJECT_PYTHON and
  // PROJECT_SOURCE_DIR are macros from the build. A nonzero exit status throws with the whole
  // command in the message.
  if (std::system(command.c_str()) != 0) throw std::runtime_error("reference failed: " + command);
  mx::array values = mx::astype(mx::load(out), mx::float32);
  mx::eval(values);
  // The values come back flattened and converted to float32.
  return {values.data<float>(), values.data<float>() + values.size()};
}

}  // namespace test_support
