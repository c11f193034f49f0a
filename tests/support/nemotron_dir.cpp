/*
 * Builds a small Nemotron checkpoint directory for tests. NemotronConfigJson produces the
 * config.json, and NemotronTensors produces seeded weights whose shapes follow the fixture's
 * widths. WriteNemotronDir writes both, in one safetensors file or several. ForceJointOutput and
 * FollowSuccessors overwrite tensors in a set that is already built, so they run after
 * NemotronTensors and before the write, as WriteForcedNemotron does. Values turns host floats into
 * an evaluated array of the requested type for these overwrites.
 */
#include "tests/support/nemotron_dir.h"

#include <string>

#include "tests/support/fast_conformer_tensors.h"

namespace test_support {
namespace {

namespace mx = mlx::core;

// Frames after one causal subsampling stage: kernel 3, stride 2, 2 zeros before and 1 after.
int Halved(int length) { return length / 2 + 1; }

// The array is built in float32 from the host values and then cast, so one vector of floats serves
// every dtype; eval materializes it before it goes into a tensor map.
mx::array Values(const std::vector<float>& values, const mx::Shape& shape, mx::Dtype dtype) {
  mx::array array = mx::astype(mx::array(values.data(), shape, mx::float32), dtype);
  mx::eval(array);
  return array;
}

}  // namespace

nlohmann::json NemotronConfigJson(const NemotronFixture& f) {
  const auto vocabulary_size = static_cast<int>(f.vocabulary.size());
  nlohmann::json preprocessor = FastConformerPreprocessorJson(f.features);
  preprocessor["normalize"] = "NA";
  nlohmann::json encoder = FastConformerEncoderJson(f);
  // att_context_size is a list holding one [left, right] pair, while default_att_context_size
  // below is the bare pair.
  encoder.update({{"causal_downsampling", true},
                  {"att_context_size", {{f.left_context, f.right_context}}},
                  {"use_bias", false},
                  {"conv_norm_type", "layer_norm"},
                  {"conv_context_size", "causal"}});
  nlohmann::json config = {
      {"preprocessor", preprocessor},
      {"encoder", encoder},
      {"default_att_context_size", {f.left_context, f.right_context}},
      {"prompt",
       {{"num_prompts", f.num_prompts},
        {"prompt_dictionary", f.prompts},
        {"prompt_hidden", f.prompt_hidden}}},
      {"default_language", f.default_language},
      {"decoder",
       {{"vocab_size", vocabulary_size},
        {"pred_hidden", f.pred_hidden},
        {"pred_rnn_layers", f.pred_rnn_layers}}},
      {"joint",
       {{"num_classes", vocabulary_size},
        {"activation", "relu"},
        {"joint_hidden", f.joint_hidden}}},
      {"vocabulary", f.vocabulary},
  };
  // The key is written only when max_symbols is set, so a default fixture's config lacks it.
  if (f.max_symbols) config["max_symbols"] = *f.max_symbols;
  return config;
}

Tensors NemotronTensors(const NemotronFixture& f) {
  TensorMaker make(f.seed, f.dtype);
  const int ch = f.subsampling_channels;
  const int d = f.d_model;
  // Gives the band count left after the three subsampling stages, which sizes the subsampling
  // tensors; for example 10 bands give 10 -> 6 -> 4 -> 3.
  const int bands = Halved(Halved(Halved(f.features)));

  AddSubsamplingTensors(make, ch, 3, bands, d);

  for (int i = 0; i < f.n_layers; ++i) {
    const std::string p = "encoder.layers." + std::to_string(i);
    // Encoder blocks carry no biases, matching use_bias false in the config, and linear_pos is
    // among the unbiased projections.
    AddConformerNormAndFeedForwardTensors(make, p, d, f.ff_width, /*bias=*/false);
    for (const char* proj : {"linear_q", "linear_k", "linear_v", "linear_pos", "linear_out"}) {
      make.Linear(p + ".self_attn." + proj, d, d, /*bias=*/false);
    }
    AddConformerPositionAndConvTensors(make, p, d, f.n_heads, f.conv_kernel);
  }

  // Linear takes the output width before the input width (FollowSuccessors writes joint.enc with
  // shape {joint_hidden, d_model}). So the prompt kernel maps d_model plus one slot per prompt to
  // prompt_hidden, and then back to d_model.
  make.Linear("prompt_kernel.0", f.prompt_hidden, d + f.num_prompts, /*bias=*/true);
  make.Linear("prompt_kernel.2", d, f.prompt_hidden, /*bias=*/true);

  const auto vocabulary_size = static_cast<int>(f.vocabulary.size());
  const int hp = f.pred_hidden;
  AddLstmPredictionTensors(make, vocabulary_size, hp, f.pred_rnn_layers);
  make.Linear("joint.enc", f.joint_hidden, d, /*bias=*/true);
  make.Linear("joint.pred", f.joint_hidden, hp, /*bias=*/true);
  // One output per token plus one for the blank, which sits at index vocabulary_size.
  make.Linear("joint.joint_net.2", vocabulary_size + 1, f.joint_hidden, /*bias=*/true);
  return make.Take();
}

void WriteNemotronDir(const std::filesystem::path& dir, const NemotronFixture& fixture,
                      int shards) {
  WriteNemotronDir(dir, NemotronConfigJson(fixture), NemotronTensors(fixture), shards);
}

void WriteNemotronDir(const std::filesystem::path& dir, const nlohmann::json& config,
                      const Tensors& tensors, int shards) {
  WriteJson(dir / "config.json", config);
  // A single shard is written as model.safetensors; any other count goes through the sharded
  // writer.
  if (shards == 1) {
    WriteSafetensors(dir / "model.safetensors", tensors);
  } else {
    WriteShardedSafetensors(dir, tensors, shards);
  }
}

// With the output weights zeroed, the logits equal the bias, which is 1 at id and 0 elsewhere, so
// id wins whatever the joint's hidden state. id may be the blank, vocabulary_size; a larger id
// makes bias.at throw std::out_of_range. The replacements keep the weight's dtype.
void ForceJointOutput(Tensors& tensors, int vocabulary_size, int id) {
  const std::string stem = "joint.joint_net.2";
  const mx::array& weight = tensors.at(stem + ".weight");
  const mx::Dtype type = weight.dtype();
  std::vector<float> bias(static_cast<std::size_t>(vocabulary_size) + 1, 0.0f);
  bias.at(id) = 1.0f;
  mx::array zeros = mx::zeros(weight.shape(), type);
  mx::eval(zeros);
  tensors.insert_or_assign(stem + ".weight", zeros);
  tensors.insert_or_assign(stem + ".bias", Values(bias, {vocabulary_size + 1}, type));
}

void WriteForcedNemotron(const std::filesystem::path& dir, const NemotronFixture& fixture, int id,
                         const nlohmann::json& preprocessor) {
  Tensors tensors = NemotronTensors(fixture);
  ForceJointOutput(tensors, static_cast<int>(fixture.vocabulary.size()), id);
  nlohmann::json config = NemotronConfigJson(fixture);
  // update overwrites only the keys the caller passes, such as those of SlowNemotronClock, and
  // keeps the rest.
  config["preprocessor"].update(preprocessor);
  WriteNemotronDir(dir, config, tensors);
}

// A stride of 100 s at 4 samples a second is 400 samples, and the 25 s window is 100 samples.
nlohmann::json SlowNemotronClock() {
  return {{"sample_rate", 4}, {"window_size", 25.0}, {"window_stride", 100.0}};
}

// successors needs an entry for each vocabulary token, since successors.at throws otherwise. Each
// entry, like first, indexes the v + 1 output rows, so it may be at most the vocabulary size.
void FollowSuccessors(Tensors& tensors, const NemotronFixture& f,
                      const std::vector<int>& successors, int first) {
  const auto v = static_cast<int>(f.vocabulary.size());
  const int h = f.pred_hidden;
  const int j = f.joint_hidden;
  const mx::Dtype type = f.dtype;
  // Saturated gates: input and output open, forget shut, so c = tanh(20 x) and h = tanh(c).
  constexpr float kSaturation = 20.0f;
  // One-hot embeddings; the blank's row stays zero.
  std::vector<float> embed(static_cast<std::size_t>(v + 1) * h, 0.0f);
  // Row k has a 1 in column k, so pred_hidden must be at least v for the rows to stay in bounds
  // and distinct.
  for (int k = 0; k < v; ++k) embed[static_cast<std::size_t>(k) * h + k] = 1.0f;
  tensors.insert_or_assign("decoder.prediction.embed.weight", Values(embed, {v + 1, h}, type));
  for (int l = 0; l < f.pred_rnn_layers; ++l) {
    const std::string stem = "decoder.prediction.dec_rnn.lstm." + std::to_string(l);
    std::vector<float> wx(static_cast<std::size_t>(4 * h) * h, 0.0f);
    std::vector<float> bias(static_cast<std::size_t>(4 * h), 0.0f);
    // The gate rows come in blocks of h in the order input, forget, g, output, as the bias indices
    // show. Input 1 gives g = tanh(20) ~ 1, c ~ 1 and h ~ tanh(1) = 0.76. The next layer's input
    // of 0.76 gives g = tanh(15.2) ~ 1 again, so every layer outputs about 0.76 on the token's
    // unit.
    for (int u = 0; u < h; ++u) {
      wx[static_cast<std::size_t>(2 * h + u) * h + u] = kSaturation;  // the g gate copies x
      bias[u] = kSaturation;                                          // input gate open
      bias[h + u] = -kSaturation;                                     // forget gate shut
      bias[3 * h + u] = kSaturation;                                  // output gate open
    }
    tensors.insert_or_assign(stem + ".Wx", Values(wx, {4 * h, h}, type));
    // With the recurrent weights at zero, a layer's state depends on the current input alone, and
    // earlier tokens leave no trace.
    tensors.insert_or_assign(stem + ".Wh",
                             Values(std::vector<float>(static_cast<std::size_t>(4 * h) * h, 0.0f),
                                    {4 * h, h}, type));
    tensors.insert_or_assign(stem + ".bias", Values(bias, {4 * h}, type));
  }
  // The encoder side contributes nothing; the prediction side passes through unchanged.
  tensors.insert_or_assign("joint.enc.weight",
                           Values(std::vector<float>(static_cast<std::size_t>(j) * f.d_model, 0.0f),
                                  {j, f.d_model}, type));
  tensors.insert_or_assign("joint.enc.bias", Values(std::vector<float>(j, 0.0f), {j}, type));
  std::vector<float> identity(static_cast<std::size_t>(j) * h, 0.0f);
  // The loop stops at the smaller width; when joint_hidden is below pred_hidden, the units past
  // joint_hidden are dropped.
  for (int u = 0; u < h && u < j; ++u) identity[static_cast<std::size_t>(u) * h + u] = 1.0f;
  tensors.insert_or_assign("joint.pred.weight", Values(identity, {j, h}, type));
  tensors.insert_or_assign("joint.pred.bias", Values(std::vector<float>(j, 0.0f), {j}, type));
  // A hidden state of about tanh(1) = 0.76 on token k's unit scores its successor 7.6; with no
  // token yet all units are 0 and the bias picks `first`.
  std::vector<float> out(static_cast<std::size_t>(v + 1) * j, 0.0f);
  // Column k feeds only the logit of successors[k]. For example, after token 2 with successors[2]
  // = 4, logit 4 is about 7.6 (plus 1 if 4 is also first), which beats first's 1.
  for (int k = 0; k < v; ++k) out[static_cast<std::size_t>(successors.at(k)) * j + k] = 10.0f;
  std::vector<float> out_bias(static_cast<std::size_t>(v + 1), 0.0f);
  out_bias.at(first) = 1.0f;
  tensors.insert_or_assign("joint.joint_net.2.weight", Values(out, {v + 1, j}, type));
  tensors.insert_or_assign("joint.joint_net.2.bias", Values(out_bias, {v + 1}, type));
}

}  // namespace test_support
