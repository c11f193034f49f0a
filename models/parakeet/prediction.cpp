// The decoding half of ParakeetModel: the LSTM prediction network, the joint network and the
// step that picks a token and a duration.
#include <string>
#include <vector>

#include "app_port/activations.h"
#include "core/fast_ops.h"
#include "core/layers.h"
#include "models/parakeet/model.h"

namespace parakeet {

namespace mx = mlx::core;

// Takes its type from the recurrent weight so the state matches the weights; h and c are the same
// zero array.
std::pair<mx::array, mx::array> ParakeetModel::InitialState() const {
  const mx::Dtype type = checkpoint_.Weight("decoder.prediction.dec_rnn.lstm.0.Wh").dtype();
  const mx::array zeros =
      mx::zeros({config_.pred_rnn_layers, 1, prediction_hidden_size_}, type);
  return {zeros, zeros};
}

std::vector<mx::array> ParakeetModel::DecodeGraph(const std::vector<mx::array>& inputs) const {
  const mx::array& frame = inputs[0];     // [1, 1, d_model]
  const mx::array& previous = inputs[1];  // [1, 1] int32
  const mx::array& h = inputs[2];         // [L, 1, Hp]
  const mx::array& c = inputs[3];
  // The blank's id is one past the last vocabulary entry.
  const auto blank = static_cast<int>(config_.vocabulary.size());

  // The blank predicts from a zero embedding, whatever its row holds.
  mx::array x = checkpoint_.Embed(previous, "decoder.prediction.embed");  // [1, 1, E]
  // previous is [1, 1]; the extra axis lets the mask broadcast over the embedding width.
  const mx::array is_blank = mx::expand_dims(mx::equal(previous, mx::array(blank, mx::int32)), -1);
  x = mx::where(is_blank, mx::zeros_like(x), x);

  std::vector<mx::array> hs;
  std::vector<mx::array> cs;
  for (int l = 0; l < config_.pred_rnn_layers; ++l) {
    const std::string stem = "decoder.prediction.dec_rnn.lstm." + std::to_string(l);
    // The input half of the LSTM gates, bias plus x times Wx transposed; LstmStep adds the
    // recurrent half from Wh.
    const mx::array projected =
        qwen3_asr::Addmm(checkpoint_.Weight(stem + ".bias"), x,
                         mx::transpose(checkpoint_.Weight(stem + ".Wx")), /*alpha=*/1.0f,
                         /*beta=*/1.0f);
    // Keeps the single time step and drops the time axis, leaving [1, width].
    const mx::array step = mx::squeeze(mx::slice(projected, {0, 0, 0}, {1, 1, projected.shape(2)}), 1);
    // Layer l's slice of the incoming state.
    const qwen3_asr::LstmCell previous_cell{mx::take(h, l, 0), mx::take(c, l, 0)};
    const qwen3_asr::LstmCell cell =
        qwen3_asr::LstmStep(step, previous_cell, checkpoint_.Weight(stem + ".Wh"));
    hs.push_back(cell.h);
    cs.push_back(cell.c);
    // Each layer's new h is the next layer's input, so after the loop x is the top layer's output.
    x = mx::expand_dims(cell.h, 1);  // [1, 1, Hp]
  }

  // The frame and the prediction output each gain an axis so both become [1, 1, 1, width] and add
  // elementwise; flatten then leaves one vector of logits.
  const mx::array encoder_side = checkpoint_.Linear(mx::expand_dims(frame, 2), "joint.enc");
  const mx::array prediction_side = checkpoint_.Linear(mx::expand_dims(x, 1), "joint.pred");
  const mx::array logits = mx::flatten(checkpoint_.Linear(
      app_port::Relu(mx::add(encoder_side, prediction_side)), "joint.joint_net.2"));
  const int outputs = logits.shape(0);
  // Tokens first (the blank last among them), then one score per duration.
  const mx::array token =
      mx::astype(mx::argmax(mx::slice(logits, {0}, {blank + 1})), mx::int32);
  const mx::array duration =
      mx::astype(mx::argmax(mx::slice(logits, {blank + 1}, {outputs})), mx::int32);
  return {mx::stack({token, duration}), mx::stack(hs), mx::stack(cs)};
}

DecoderStep ParakeetModel::Decode(const mx::array& encoder_frame, int previous_token,
                                  const mx::array& h, const mx::array& c) const {
  // The previous token as a one-element [1, 1] int32 array.
  const mx::array previous(&previous_token, {1, 1}, mx::int32);
  // step_ is DecodeGraph compiled with shapeless false, so it is traced for the input shapes.
  std::vector<mx::array> outputs = step_({encoder_frame, previous, h, c});
  // The graph is lazy; it must be evaluated before the host reads the decision.
  mx::eval(outputs);
  // The new h and c are returned as arrays so the caller can pass them into the next step.
  const std::int32_t* decision = outputs[0].data<std::int32_t>();
  return DecoderStep{decision[0], decision[1], outputs[1], outputs[2]};
}

}  // namespace parakeet
