// The decoder half of NemotronModel: the language prompt, the LSTM prediction network and the
// joint network.
#include <string>
#include <vector>

#include "app_port/activations.h"
#include "core/fast_ops.h"
#include "core/layers.h"
#include "models/nemotron/model.h"

namespace nemotron {

namespace mx = mlx::core;

int NemotronModel::PromptIndex(const std::optional<std::string>& language) const {
  const auto& prompts = config_.prompt_dictionary;
  // With no language, the default language is looked up directly. For an unknown "xx", the default
  // language's index is used, and if the default is missing too, the result is 0.
  const auto found = prompts.find(language.value_or(config_.default_language));
  if (found != prompts.end()) return found->second;
  // An unknown language is no error: it takes the default language's prompt, else the first.
  const auto fallback = prompts.find(config_.default_language);
  return fallback != prompts.end() ? fallback->second : 0;
}

mx::array NemotronModel::ApplyPrompt(const mx::array& encoded, int prompt_index) const {
  const int frames = encoded.shape(1);
  const int width = config_.num_prompts;
  std::vector<float> one_hot(static_cast<std::size_t>(frames) * width, 0.0f);
  // Index 0 is in range, because a non-empty dictionary whose indices are all below num_prompts
  // forces num_prompts to be at least 1.
  for (int t = 0; t < frames; ++t) one_hot[static_cast<std::size_t>(t) * width + prompt_index] = 1.0f;
  // The prompt is built in float32, then cast to the encoder's dtype, so that concatenation along
  // the feature axis sees one type.
  const mx::array prompt =
      mx::astype(mx::array(one_hot.data(), {1, frames, width}, mx::float32), encoded.dtype());
  const mx::array joined = mx::concatenate({encoded, prompt}, /*axis=*/2);
  return checkpoint_.Linear(app_port::Relu(checkpoint_.Linear(joined, "prompt_kernel.0")),
                            "prompt_kernel.2");
}

std::pair<mx::array, LstmState> NemotronModel::Predict(
    std::optional<int> token, const std::optional<LstmState>& state) const {
  const std::string lstm = "decoder.prediction.dec_rnn.lstm.";
  // The hidden width H is taken from the first layer's recurrent weight, so the zero start matches
  // the LSTM's size.
  const int hidden = checkpoint_.Weight(lstm + "0.Wh").shape(1);
  // Before the first token the network starts from zeros, not from an embedding row.
  mx::array x = token ? checkpoint_.Embed(mx::array(&*token, {1, 1}, mx::int32),
                                          "decoder.prediction.embed")
                      : mx::zeros({1, 1, hidden}, mx::float32);
  LstmState next;
  for (int l = 0; l < config_.pred_rnn_layers; ++l) {
    const std::string stem = lstm + std::to_string(l);
    // Input projection x·Wxᵀ plus bias, flattened to one row for LstmStep.
    const mx::array projection = mx::reshape(
        qwen3_asr::Addmm(checkpoint_.Weight(stem + ".bias"), x,
                         mx::transpose(checkpoint_.Weight(stem + ".Wx")), /*alpha=*/1.0f,
                         /*beta=*/1.0f),
        {1, -1});
    std::optional<qwen3_asr::LstmCell> previous;
    // A state from a model with fewer layers makes at() throw rather than read past the end.
    if (state) previous = qwen3_asr::LstmCell{state->hidden.at(l), state->cell.at(l)};
    const qwen3_asr::LstmCell cell =
        qwen3_asr::LstmStep(projection, previous, checkpoint_.Weight(stem + ".Wh"));
    next.hidden.push_back(cell.h);
    next.cell.push_back(cell.c);
    // Each layer's h, reshaped to [1, 1, H], feeds the next layer; the last one is the output.
    x = mx::expand_dims(cell.h, 1);
  }
  return {x, std::move(next)};
}

mx::array NemotronModel::JointLogits(const mx::array& encoded, const mx::array& predicted) const {
  // a has shape [1, T, 1, .] and b has shape [1, 1, U, .]; their sum broadcasts to every
  // frame-token pair, [1, T, U, .].
  const mx::array a = mx::expand_dims(checkpoint_.Linear(encoded, "joint.enc"), 2);
  const mx::array b = mx::expand_dims(checkpoint_.Linear(predicted, "joint.pred"), 1);
  return checkpoint_.Linear(app_port::Relu(mx::add(a, b)), "joint.joint_net.2");
}

}  // namespace nemotron
