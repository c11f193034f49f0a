#include "models/silero_vad/model.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include <mlx/primitives.h>

#include "core/cpu_primitive.h"
#include "core/kernels/blas.h"
#include "core/kernels/thread_pool.h"
#include "core/kernels/vector_math.h"

namespace silero_vad {

namespace mx = mlx::core;

namespace {

// Strides of the four encoder convolutions; each pads one zero frame on both sides.
constexpr int kEncoderStrides[4] = {1, 2, 2, 1};
constexpr int kEncoderPadding = 1;

// Buffers one thread reuses from window to window, so a chunk allocates nothing once warm.
struct Scratch {
  std::vector<float> signal;
  std::vector<float> rows;
  std::vector<float> x;
  std::vector<float> y;
};

Scratch& ThreadScratch() {
  thread_local Scratch scratch;
  return scratch;
}

// rows [m, k] times matrix [k, n] into out [m, n], on the calling thread.
void Product(const float* rows, int m, int k, const float* matrix, int n, float* out) {
  qwen3_asr::SgemmArguments p;
  p.m = m;
  p.n = n;
  p.k = k;
  p.a = rows;
  p.lda = k;
  p.b = matrix;
  p.ldb = n;
  p.c = out;
  p.ldc = n;
  qwen3_asr::SerialSgemm(p);
}

// x [frames, in] through `layer`: out [layer.Frames(frames), out], bias added, then ReLU where
// asked. Frames outside x read as zeros. Returns the output frames.
int Apply(const Layer& layer, const float* x, int frames, bool relu, std::vector<float>& rows,
          std::vector<float>& out) {
  const int out_frames = layer.Frames(frames);
  const int row = layer.width * layer.in;
  rows.resize(static_cast<std::size_t>(out_frames) * row);
  for (int t = 0; t < out_frames; ++t) {
    float* dst = rows.data() + static_cast<std::size_t>(t) * row;
    for (int j = 0; j < layer.width; ++j) {
      const int source = t * layer.stride - layer.padding + j;
      if (source < 0 || source >= frames) {
        std::fill_n(dst + j * layer.in, layer.in, 0.0f);
      } else {
        std::copy_n(x + static_cast<std::size_t>(source) * layer.in, layer.in, dst + j * layer.in);
      }
    }
  }
  out.resize(static_cast<std::size_t>(out_frames) * layer.out);
  Product(rows.data(), out_frames, row, layer.matrix, layer.out, out.data());
  for (int t = 0; t < out_frames; ++t) {
    float* values = out.data() + static_cast<std::size_t>(t) * layer.out;
    if (layer.bias) {
      for (int o = 0; o < layer.out; ++o) values[o] += layer.bias[o];
    }
    if (relu) {
      // As max(x, 0): NaN stays NaN.
      for (int o = 0; o < layer.out; ++o) values[o] = values[o] < 0.0f ? 0.0f : values[o];
    }
  }
  return out_frames;
}

// MLX's sigmoid with its exponential: y = 1 / (1 + exp(|x|)), then y below zero, 1 - y above.
// `out` must not overlap `x`.
void Sigmoid(const float* x, float* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = std::abs(x[i]);
  qwen3_asr::HostVectorMath().exp_shifted_sum(out, n, 0.0f);
  for (int i = 0; i < n; ++i) {
    const float y = 1.0f / (1.0f + out[i]);
    out[i] = x[i] < 0.0f ? y : 1.0f - y;
  }
}

// The LSTM's gate inputs [frames, 4H] of one window, bias included: reflected pad, STFT
// magnitude, the four convolutions with ReLU, and the input projection.
void EncodeWindow(const Network& net, const float* window, float* gates) {
  Scratch& s = ThreadScratch();
  // A reflection about the last sample, which itself is not repeated: x[N-2], x[N-3], ...
  s.signal.assign(window, window + kWindowSamples);
  for (int j = 0; j < net.pad; ++j) s.signal.push_back(window[kWindowSamples - 2 - j]);

  // The STFT is a strided convolution with a learned kernel: cutoff real parts, then cutoff
  // imaginary parts, per frame.
  int frames =
      Apply(net.stft, s.signal.data(), static_cast<int>(s.signal.size()), false, s.rows, s.y);
  s.x.resize(static_cast<std::size_t>(frames) * net.cutoff);
  for (int t = 0; t < frames; ++t) {
    const float* spectrum = s.y.data() + static_cast<std::size_t>(t) * net.stft.out;
    float* magnitude = s.x.data() + static_cast<std::size_t>(t) * net.cutoff;
    for (int j = 0; j < net.cutoff; ++j) {
      const float re = spectrum[j];
      const float im = spectrum[net.cutoff + j];
      magnitude[j] = std::sqrt(re * re + im * im);
    }
  }
  for (const Layer& layer : net.encoder) {
    frames = Apply(layer, s.x.data(), frames, true, s.rows, s.y);
    std::swap(s.x, s.y);
  }
  const int width = 4 * net.hidden;
  Product(s.x.data(), frames, net.encoder[3].out, net.wx_t, width, gates);
  for (int t = 0; t < frames; ++t) {
    float* row = gates + static_cast<std::size_t>(t) * width;
    for (int o = 0; o < width; ++o) row[o] += net.lstm_bias[o];
  }
}

// One LSTM step: `gates` [4H] holds the input projection and is overwritten. With `state`, the
// recurrent product is added and (h, c) continue; without, they start from zero.
void LstmStep(const Network& net, float* gates, bool state, float* h, float* c,
              std::vector<float>& activations) {
  const int hidden = net.hidden;
  if (state) {
    // gates += h Wh^T
    qwen3_asr::SgemmArguments p;
    p.trans_b = true;
    p.m = 1;
    p.n = 4 * hidden;
    p.k = hidden;
    p.a = h;
    p.lda = hidden;
    p.b = net.wh;
    p.ldb = hidden;
    p.beta = 1.0f;
    p.c = gates;
    p.ldc = 4 * hidden;
    qwen3_asr::SerialSgemm(p);
  }
  activations.resize(4 * static_cast<std::size_t>(hidden));
  float* input_gate = activations.data();
  float* forget_gate = input_gate + hidden;
  float* candidate = forget_gate + hidden;
  float* output_gate = candidate + hidden;
  Sigmoid(gates, input_gate, 2 * hidden);  // input and forget gates
  for (int j = 0; j < hidden; ++j) candidate[j] = std::tanh(gates[2 * hidden + j]);
  Sigmoid(gates + 3 * hidden, output_gate, hidden);
  for (int j = 0; j < hidden; ++j) {
    const float kept = input_gate[j] * candidate[j];
    c[j] = state ? forget_gate[j] * c[j] + kept : kept;
    h[j] = output_gate[j] * std::tanh(c[j]);
  }
}

// The speech probability of one window from its LSTM outputs [frames, H]: ReLU, the output
// convolution, sigmoid and the mean over its frames.
float Probability(const Network& net, const float* hidden_states) {
  Scratch& s = ThreadScratch();
  const std::size_t values = static_cast<std::size_t>(net.frames) * net.hidden;
  s.x.resize(values);
  for (std::size_t i = 0; i < values; ++i) {
    s.x[i] = hidden_states[i] < 0.0f ? 0.0f : hidden_states[i];
  }
  const int frames = Apply(net.output, s.x.data(), net.frames, false, s.rows, s.y);
  s.signal.resize(static_cast<std::size_t>(frames));
  Sigmoid(s.y.data(), s.signal.data(), frames);
  float sum = 0.0f;
  for (int t = 0; t < frames; ++t) sum += s.signal[t];
  return sum * static_cast<float>(1.0 / frames);
}

}  // namespace

void RunNetwork(const Network& net, const float* windows, int count, bool state, float* h,
                float* c, float* probabilities) {
  const std::size_t gate_row = 4 * static_cast<std::size_t>(net.hidden);
  const std::size_t per_window = static_cast<std::size_t>(net.frames) * gate_row;
  thread_local std::vector<float> gates;
  thread_local std::vector<float> hidden_states;
  thread_local std::vector<float> activations;
  gates.resize(per_window * count);
  hidden_states.resize(static_cast<std::size_t>(net.frames) * net.hidden);
  float* gate_data = gates.data();
  qwen3_asr::ParallelFor(count, [&](std::int64_t i) {
    EncodeWindow(net, windows + i * kWindowSamples, gate_data + i * per_window);
  });
  for (int i = 0; i < count; ++i) {
    for (int t = 0; t < net.frames; ++t) {
      LstmStep(net, gate_data + i * per_window + t * gate_row, state, h, c, activations);
      std::copy_n(h, net.hidden, hidden_states.data() + static_cast<std::size_t>(t) * net.hidden);
      state = true;
    }
    probabilities[i] = Probability(net, hidden_states.data());
  }
}

namespace {

// Whether the network reads `a` in place: evaluated, float32 and contiguous.
bool IsReadInPlace(const mx::array& a) {
  return a.dtype() == mx::float32 && a.is_available() && qwen3_asr::IsWholeContiguous(a);
}

// The values of an evaluated contiguous float32 array, read in place.
const float* Values(const mx::array& a) {
  if (!IsReadInPlace(a)) {
    throw std::logic_error("Silero VAD weights must be evaluated contiguous float32 arrays");
  }
  return a.data<float>();
}

// Inputs: the windows [count, 576], then h and c [1, H] when the LSTM runs on from a state, then
// the weights, all contiguous float32. Outputs: the probabilities [count], h and c [1, H].
class NetworkPrimitive : public mx::Primitive {
 public:
  NetworkPrimitive(mx::Stream stream, const Network& net, bool state)
      : Primitive(stream), net_(net), state_(state) {}

  void eval_cpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) override {
    qwen3_asr::RequireContiguous(*this, inputs);
    qwen3_asr::DispatchCpuTask(
        stream(), inputs, outputs,
        [net = net_, state = state_](const std::vector<mx::array>& in,
                                     std::vector<mx::array>& out) {
          float* h = out[1].data<float>();
          float* c = out[2].data<float>();
          if (state) {
            std::copy_n(in[1].data<float>(), net.hidden, h);
            std::copy_n(in[2].data<float>(), net.hidden, c);
          }
          RunNetwork(net, in[0].data<float>(), in[0].shape(0), state, h, c, out[0].data<float>());
        });
  }

  void eval_gpu(const std::vector<mx::array>&, std::vector<mx::array>&) override {
    throw std::logic_error("the Silero VAD network runs on the CPU only");
  }

  const char* name() const override { return "SileroVadNetwork"; }
  bool is_equivalent(const mx::Primitive& other) const override {
    const auto& o = static_cast<const NetworkPrimitive&>(other);
    return state_ == o.state_ && net_.wh == o.net_.wh;
  }

 private:
  Network net_;
  bool state_;
};

// `a` as a contiguous float32 array: itself when it already is one, else converted in the graph.
mx::array Float32Contiguous(const mx::array& a) {
  return IsReadInPlace(a) ? a : mx::contiguous(mx::astype(a, mx::float32));
}

}  // namespace

std::vector<mx::array> NetworkOperation(const Network& net, const std::vector<mx::array>& arrays,
                                        const mx::array& windows,
                                        const std::optional<std::pair<mx::array, mx::array>>& state) {
  const int count = windows.shape(0);
  std::vector<mx::array> inputs = {Float32Contiguous(windows)};
  if (state) {
    inputs.push_back(Float32Contiguous(state->first));
    inputs.push_back(Float32Contiguous(state->second));
  }
  inputs.insert(inputs.end(), arrays.begin(), arrays.end());
  const mx::Shape cell{1, net.hidden};
  return mx::array::make_arrays(
      {mx::Shape{count}, cell, cell}, {mx::float32, mx::float32, mx::float32},
      std::make_shared<NetworkPrimitive>(mx::default_stream(mx::default_device()), net,
                                         state.has_value()),
      inputs);
}

std::vector<mx::array> NetworkArrays(const Weights& weights) {
  std::vector<mx::array> arrays;
  for (const auto* layer : {&weights.stft_conv, &weights.conv1, &weights.conv2, &weights.conv3,
                            &weights.conv4, &weights.final_conv}) {
    arrays.push_back(layer->matrix);
    if (layer->bias) arrays.push_back(*layer->bias);
  }
  arrays.insert(arrays.end(), {weights.lstm_wx_t, weights.lstm_wh, weights.lstm_bias});
  return arrays;
}

Network BindNetwork(const Weights& weights, const Config& config) {
  Network net;
  net.pad = std::max(config.pad, 0);
  net.cutoff = config.cutoff;
  // Each layer's input channels are the previous layer's output channels.
  int channels = 1;
  const auto bind = [&channels](Layer& layer, const ConvWeights& conv, int stride, int padding) {
    layer.matrix = Values(conv.matrix);
    layer.bias = conv.bias ? Values(*conv.bias) : nullptr;
    layer.width = conv.width;
    layer.in = channels;
    layer.out = conv.matrix.shape(1);
    layer.stride = stride;
    layer.padding = padding;
    channels = layer.out;
  };
  bind(net.stft, weights.stft_conv, config.hop_length, /*padding=*/0);
  channels = config.cutoff;
  const ConvWeights* encoder[] = {&weights.conv1, &weights.conv2, &weights.conv3, &weights.conv4};
  for (int i = 0; i < 4; ++i) bind(net.encoder[i], *encoder[i], kEncoderStrides[i], kEncoderPadding);
  net.wx_t = Values(weights.lstm_wx_t);
  net.wh = Values(weights.lstm_wh);
  net.lstm_bias = Values(weights.lstm_bias);
  net.hidden = weights.lstm_wh.shape(1);
  channels = net.hidden;
  bind(net.output, weights.final_conv, /*stride=*/1, /*padding=*/0);
  int frames = net.stft.Frames(kWindowSamples + net.pad);
  for (const Layer& layer : net.encoder) frames = layer.Frames(frames);
  net.frames = frames;
  return net;
}

}  // namespace silero_vad
