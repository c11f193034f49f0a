#pragma once

#include "tests/support/model_dir.h"

namespace test_support {

// The FastConformer pieces that the Parakeet and Nemotron checkpoints name alike, drawn from
// `make` in a fixed order.

// "encoder.pre_encode.": a first convolution of `first_kernel` x `first_kernel` taps, two
// depthwise and two pointwise stages of `channels`, and the output projection from
// `channels` x `bands` to `d_model`.
void AddSubsamplingTensors(TensorMaker& make, int channels, int first_kernel, int bands,
                           int d_model);

// "decoder.prediction.": the embedding of `vocabulary_size` tokens plus the blank and
// `layers` LSTM layers of width `hidden`.
void AddLstmPredictionTensors(TensorMaker& make, int vocabulary_size, int hidden, int layers);

}  // namespace test_support
