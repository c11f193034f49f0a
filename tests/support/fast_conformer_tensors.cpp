#include "tests/support/fast_conformer_tensors.h"

#include <string>

namespace test_support {

void AddSubsamplingTensors(TensorMaker& make, int channels, int first_kernel, int bands,
                           int d_model) {
  const int ch = channels;
  const std::string sub = "encoder.pre_encode.";
  make.Weight(sub + "conv.0.weight", {ch, first_kernel, first_kernel, 1},
              first_kernel * first_kernel);
  make.Small(sub + "conv.0.bias", {ch});
  for (const char* stage : {"conv.2", "conv.5"}) {  // depthwise, strided
    make.Weight(sub + stage + ".weight", {ch, 3, 3, 1}, 9);
    make.Small(sub + stage + ".bias", {ch});
  }
  for (const char* stage : {"conv.3", "conv.6"}) {  // pointwise
    make.Weight(sub + stage + ".weight", {ch, 1, 1, ch}, ch);
    make.Small(sub + stage + ".bias", {ch});
  }
  make.Linear(sub + "out", d_model, ch * bands, /*bias=*/true);
}

void AddLstmPredictionTensors(TensorMaker& make, int vocabulary_size, int hidden, int layers) {
  const int hp = hidden;
  make.Weight("decoder.prediction.embed.weight", {vocabulary_size + 1, hp}, 1);
  for (int l = 0; l < layers; ++l) {
    const std::string stem = "decoder.prediction.dec_rnn.lstm." + std::to_string(l);
    make.Weight(stem + ".Wx", {4 * hp, hp}, hp);
    make.Weight(stem + ".Wh", {4 * hp, hp}, hp);
    make.Small(stem + ".bias", {4 * hp});
  }
}

}  // namespace test_support
