// What the rest of the tree relies on from the array library (the pinned mlx-cpu wheel) on this
// platform: threads and streams, compilation, affine quantization, fused attention with a mask
// mode, the real FFT, depthwise convolution and the safetensors reader and writer. Expected values
// are worked by hand.
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ios>
#include <memory>
#include <stdexcept>
#include <filesystem>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <mlx/io/load.h>
#include <mlx/mlx.h>
#include <mlx/primitives.h>

#include "tests/support/temp_dir.h"

namespace {

namespace mx = mlx::core;

std::vector<float> ToFloats(const mx::array& a) {
  const auto a32 = mx::astype(a, mx::float32);
  mx::eval(a32);
  return std::vector<float>(a32.data<float>(), a32.data<float>() + a32.size());
}

void ExpectNear(const std::vector<float>& actual, const std::vector<float>& expected,
                float tolerance) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_NEAR(actual[i], expected[i], tolerance) << "at " << i;
  }
}

TEST(MlxPlatform, ArraysEvaluatedOnALoaderThreadServeGraphsOnOtherThreads) {
  // Weights are made and evaluated on a thread that has ended before they are used, as a model
  // loaded on the worker thread serves request threads.
  mx::array weight = mx::array(0.0f);
  mx::array bias = mx::array(0.0f);
  std::thread loader([&] {
    weight = mx::reshape(mx::arange(1.0f, 7.0f, 1.0f), {2, 3});  // [[1 2 3] [4 5 6]]
    bias = mx::multiply(mx::ones({3}), mx::array(0.5f));
    mx::eval(weight, bias);
  });
  loader.join();

  // x = [1 -1] gives [1-4, 2-5, 3-6] + 0.5.
  const std::vector<float> expected = {-2.5f, -2.5f, -2.5f};
  for (int round = 0; round < 2; ++round) {
    std::vector<float> got;
    std::thread request([&] {
      const auto y = mx::add(mx::matmul(mx::array({1.0f, -1.0f}, {1, 2}), weight), bias);
      got = ToFloats(y);
    });
    request.join();
    ExpectNear(got, expected, 0.0f);
  }

  // Each thread has a default stream of its own, so a graph left unevaluated stays with the
  // thread that built it: loaders must evaluate what they keep.
  mx::array lazy = mx::array(0.0f);
  std::thread builder([&] { lazy = mx::add(weight, mx::array(1.0f)); });
  builder.join();
  try {
    mx::eval(lazy);
    ADD_FAILURE() << "a graph built on another thread was evaluated";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("no Stream"), std::string::npos) << e.what();
  }
}

std::vector<mx::array> GeluGraph(const std::vector<mx::array>& inputs) {
  const auto& x = inputs[0];
  auto t = mx::erf(mx::divide(x, mx::array(1.4142135f, x.dtype())));
  return {mx::divide(mx::multiply(x, mx::add(mx::array(1.0f, x.dtype()), t)),
                     mx::array(2.0f, x.dtype()))};
}

// The mechanism the compile decision rests on: enabled, MLX fuses the graph into C++ source, has
// g++ build it, and loads the library from <TMPDIR>/mlx/<version>/cpu. The folder here is a
// fresh private one.
TEST(MlxPlatform, ShapelessCompileFusesThroughGxxUnderTmpdir) {
  test_support::TempDir tmp;
  const char* saved = std::getenv("TMPDIR");
  const std::string saved_tmpdir = saved != nullptr ? saved : "";
  setenv("TMPDIR", tmp.path().c_str(), /*overwrite=*/1);
  mx::enable_compile();

  const auto gelu = mx::compile(GeluGraph, /*shapeless=*/true);
  const auto exact = [](float x) {
    return static_cast<float>(0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))));
  };
  const std::vector<float> values = {0.0f, 1.0f, -1.0f, 2.0f};
  for (const mx::Shape& shape : {mx::Shape{4}, mx::Shape{2, 2}}) {
    auto y = gelu({mx::array(values.data(), shape)})[0];
    EXPECT_TRUE(std::string(y.primitive().name()).starts_with("Compiled")) << y.primitive().name();
    EXPECT_EQ(y.shape(), shape);
    ExpectNear(ToFloats(y), {exact(0), exact(1), exact(-1), exact(2)}, 1e-6f);
  }
  std::vector<float> from_other_thread;
  std::thread other([&] { from_other_thread = ToFloats(gelu({mx::array({1.0f})})[0]); });
  other.join();
  ExpectNear(from_other_thread, {exact(1)}, 1e-6f);

  const auto cpu = tmp.path() / "mlx" / mx::version() / "cpu";
  int libraries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(cpu)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with("lib") && entry.path().extension() == ".so") ++libraries;
  }
  EXPECT_GE(libraries, 1);

  if (saved != nullptr) {
    setenv("TMPDIR", saved_tmpdir.c_str(), /*overwrite=*/1);
  } else {
    unsetenv("TMPDIR");
  }
}

TEST(MlxPlatform, AffineQuantizationRoundTripsGridValuesAndMultipliesPacked) {
  // Each group holds codes 0 .. 2^bits - 1 times a step, both ends present, so the affine
  // scale is the step and dequantization is exact.
  struct Case {
    const char* name;
    int bits;
    int group_size;
    float step;
  };
  const Case cases[] = {
      {"4 bits, groups of 32", 4, 32, 1.0f},
      {"8 bits, groups of 64", 8, 64, 0.5f},
      {"4 bits, groups of 64", 4, 64, 0.25f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int rows = 3;
    const int columns = 2 * c.group_size;
    const int top = (1 << c.bits) - 1;
    std::vector<float> w(rows * columns);
    for (int r = 0; r < rows; ++r) {
      for (int j = 0; j < columns; ++j) {
        const int i = j % c.group_size;
        const int code = i == c.group_size - 1 ? top : (i * (r + 1)) % (top + 1);
        w[r * columns + j] = static_cast<float>(code) * c.step - static_cast<float>(r);
      }
    }
    const auto weight = mx::array(w.data(), {rows, columns});
    const auto parts = mx::quantize(weight, c.group_size, c.bits, "affine");
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].dtype(), mx::uint32);
    EXPECT_EQ(parts[0].shape(), (mx::Shape{rows, columns * c.bits / 32}));
    EXPECT_EQ(parts[1].shape(), (mx::Shape{rows, columns / c.group_size}));
    EXPECT_EQ(parts[2].shape(), (mx::Shape{rows, columns / c.group_size}));

    const auto restored =
        mx::dequantize(parts[0], parts[1], parts[2], c.group_size, c.bits, "affine");
    ExpectNear(ToFloats(restored), w, 0.0f);

    // x · wᵀ with x rows [1 1 ...] and [1 -1 1 -1 ...], summed on the host.
    std::vector<float> x(2 * columns);
    for (int j = 0; j < columns; ++j) {
      x[j] = 1.0f;
      x[columns + j] = j % 2 == 0 ? 1.0f : -1.0f;
    }
    std::vector<float> expected(2 * rows, 0.0f);
    for (int i = 0; i < 2; ++i) {
      for (int r = 0; r < rows; ++r) {
        for (int j = 0; j < columns; ++j) {
          expected[i * rows + r] += x[i * columns + j] * w[r * columns + j];
        }
      }
    }
    const auto y =
        mx::quantized_matmul(mx::array(x.data(), {2, columns}), parts[0], parts[1], parts[2],
                             /*transpose=*/true, c.group_size, c.bits, "affine");
    EXPECT_EQ(y.shape(), (mx::Shape{2, rows}));
    ExpectNear(ToFloats(y), expected, 1e-3f);
  }
}

TEST(MlxPlatform, FusedAttentionTakesAMaskModeString) {
  // Zero queries give equal scores, so each output row is the mean of the values it may see.
  // v rows: [1 2] [3 4] [5 6].
  const auto v = mx::reshape(mx::array({1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f}), {1, 1, 3, 2});
  const auto k = mx::reshape(mx::arange(6.0f), {1, 1, 3, 2});
  struct Case {
    const char* name;
    mx::array q;
    mx::array keys;
    mx::array values;
    std::string mask_mode;
    std::vector<float> expected;
  };
  const float ln3 = std::log(3.0f);
  const Case cases[] = {
      {"causal", mx::zeros({1, 1, 3, 2}), k, v, "causal", {1, 2, 2, 3, 3, 4}},
      {"no mask", mx::zeros({1, 1, 3, 2}), k, v, "", {3, 4, 3, 4, 3, 4}},
      // Two new queries over three cached positions: the causal mask is aligned to the end.
      {"causal, fewer queries than keys", mx::zeros({1, 1, 2, 2}), k, v, "causal", {2, 3, 3, 4}},
      // Scores [0, ln 3] weigh the two values 1/4 and 3/4.
      {"weighted scores",
       mx::reshape(mx::array({0.0f, ln3}), {1, 1, 2, 1}),
       mx::reshape(mx::array({0.0f, 1.0f}), {1, 1, 2, 1}),
       mx::reshape(mx::array({4.0f, 8.0f}), {1, 1, 2, 1}),
       "causal",
       {4.0f, 7.0f}},
      // Two query heads share one key/value head.
      {"grouped heads",
       mx::zeros({1, 2, 3, 2}),
       k,
       v,
       "causal",
       {1, 2, 2, 3, 3, 4, 1, 2, 2, 3, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = mx::fast::scaled_dot_product_attention(c.q, c.keys, c.values, 1.0f,
                                                            c.mask_mode, std::nullopt, {},
                                                            /*force_fused=*/false);
    EXPECT_EQ(out.shape(), c.q.shape());
    ExpectNear(ToFloats(out), c.expected, 1e-5f);
  }
}

TEST(MlxPlatform, RealFftAlongOneAxis) {
  // Row 0 an impulse (every bin 1); row 1 cos(2πn/8) (bin 1 holds 8/2 = 4, the rest 0).
  std::vector<float> x(16, 0.0f);
  x[0] = 1.0f;
  for (int n = 0; n < 8; ++n) x[8 + n] = std::cos(2.0f * std::numbers::pi_v<float> * n / 8.0f);
  const auto spectrum = mx::fft::rfftn(mx::array(x.data(), {2, 8}), {1});
  EXPECT_EQ(spectrum.shape(), (mx::Shape{2, 5}));
  EXPECT_EQ(spectrum.dtype(), mx::complex64);
  const auto power = mx::square(mx::abs(spectrum));
  ExpectNear(ToFloats(power), {1, 1, 1, 1, 1, 0, 16, 0, 0, 0}, 1e-5f);

  // Over both axes of [[1 2] [3 4]]: [[10 -2] [-4 0]], all real.
  const auto both = mx::fft::rfftn(mx::array({1.0f, 2.0f, 3.0f, 4.0f}, {2, 2}), {0, 1});
  mx::eval(both);
  const auto* bins = both.data<std::complex<float>>();
  const std::complex<float> expected[] = {10.0f, -2.0f, -4.0f, 0.0f};
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(bins[i].real(), expected[i].real(), 1e-5f) << i;
    EXPECT_NEAR(bins[i].imag(), 0.0f, 1e-5f) << i;
  }
}

TEST(MlxPlatform, SafetensorsReadsAHandWrittenFileAndRoundTrips) {
  test_support::TempDir dir;
  // A file written byte by byte: 8-byte little-endian header length, JSON header, then data.
  // "a" is F32 [2] = {1.5, -2}; "b" is I32 [1] = {7}.
  const std::string header =
      R"({"__metadata__":{"format":"mlx"},"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},)"
      R"("b":{"dtype":"I32","shape":[1],"data_offsets":[8,12]}})";
  std::string bytes;
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((header.size() >> (8 * i)) & 0xff));
  bytes += header;
  bytes += std::string("\x00\x00\xc0\x3f", 4) + std::string("\x00\x00\x00\xc0", 4) +
           std::string("\x07\x00\x00\x00", 4);
  const auto by_hand = dir.Write("by_hand.safetensors", bytes);

  const auto [arrays, metadata] = mx::load_safetensors(by_hand.string());
  ASSERT_EQ(arrays.size(), 2u);
  EXPECT_EQ(arrays.at("a").dtype(), mx::float32);
  ExpectNear(ToFloats(arrays.at("a")), {1.5f, -2.0f}, 0.0f);
  EXPECT_EQ(arrays.at("b").dtype(), mx::int32);
  auto b = arrays.at("b");
  EXPECT_EQ(b.item<std::int32_t>(), 7);
  EXPECT_EQ(metadata.at("format"), "mlx");

  // Written and read back: names, types, shapes, values and metadata survive.
  const std::unordered_map<std::string, mx::array> saved = {
      {"weight", mx::reshape(mx::arange(6.0f), {2, 3})},
      {"half", mx::astype(mx::array({0.5f, -1.0f}), mx::bfloat16)},
      {"codes", mx::array({1u, 4294967295u}, mx::uint32)},
  };
  const auto file = (dir.path() / "round_trip.safetensors").string();
  mx::save_safetensors(file, saved, {{"note", "round trip"}});
  const auto [loaded, loaded_metadata] = mx::load_safetensors(file);
  ASSERT_EQ(loaded.size(), saved.size());
  for (const auto& [name, array] : saved) {
    SCOPED_TRACE(name);
    EXPECT_EQ(loaded.at(name).dtype(), array.dtype());
    EXPECT_EQ(loaded.at(name).shape(), array.shape());
    EXPECT_TRUE(mx::array_equal(loaded.at(name), array).item<bool>());
  }
  EXPECT_EQ(loaded_metadata.at("note"), "round trip");
}

// A .npy file in memory that serves its header but fails every read of data at an offset.
class FailingDataReader : public mx::io::Reader {
 public:
  explicit FailingDataReader(std::string bytes) : bytes_(std::move(bytes)) {}
  bool is_open() const override { return true; }
  bool good() const override { return true; }
  size_t tell() override { return position_; }
  void seek(int64_t, std::ios_base::seekdir) override { throw std::logic_error("no seek"); }
  void read(char* data, size_t n) override {
    if (position_ + n > bytes_.size()) throw std::runtime_error("past the end");
    std::memcpy(data, bytes_.data() + position_, n);
    position_ += n;
  }
  void read(char*, size_t, size_t) override { throw std::runtime_error("data read failed"); }
  std::string label() const override { return "failing reader"; }

 private:
  std::string bytes_;
  size_t position_ = 0;
};

TEST(MlxPlatform, NpyLoaderReportsALazyReadErrorOnlyAtEvaluation) {
  // mlx::core::load reads the header in order at once and the data later, at an offset, when
  // the array is evaluated. An exception thrown by that later read reaches the first eval; what
  // a second eval does depends on timing (seen both ways): it may report the failure again, or
  // take the array as evaluated and go on with the unwritten buffer. A reader's refusal at
  // evaluation time is therefore no guard against garbage weights; the .npz reader checks each
  // member's extent at load.
  std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': (4,), }";
  header.append(127 - 10 - header.size(), ' ');  // 10 bytes before it, 128 in all
  header += '\n';
  std::string bytes = std::string("\x93NUMPY\x01\x00", 8);
  bytes += static_cast<char>(header.size());
  bytes += '\0';
  bytes += header;
  auto reader = std::make_shared<FailingDataReader>(bytes);
  auto loaded = mx::load(reader);
  EXPECT_EQ(reader->tell(), 128u);  // the header, and nothing of the data, has been read
  EXPECT_EQ(loaded.shape(), (mx::Shape{4}));
  try {
    mx::eval(loaded);
    ADD_FAILURE() << "the first evaluation did not report the failed read";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "data read failed");
  }
}

TEST(MlxPlatform, DepthwiseConv1dIsOneConvolutionPerChannel) {
  // Input [1, T, D] channels last, kernel [D, K, 1]: with D groups, channel c sees only its own
  // kernel row. Small integers keep every product and sum exact.
  constexpr int kFrames = 9;
  constexpr int kChannels = 5;
  constexpr int kTaps = 4;
  const auto x = mx::reshape(mx::remainder(mx::arange(kFrames * kChannels), mx::array(7)),
                             {1, kFrames, kChannels});
  const auto w = mx::reshape(
      mx::subtract(mx::remainder(mx::arange(kChannels * kTaps), mx::array(5)), mx::array(2)),
      {kChannels, kTaps, 1});
  const auto xf = mx::astype(x, mx::float32);
  const auto wf = mx::astype(w, mx::float32);
  const auto grouped = mx::conv1d(xf, wf, /*stride=*/1, /*padding=*/0, /*dilation=*/1,
                                  /*groups=*/kChannels);
  ASSERT_EQ(grouped.shape(), (mx::Shape{1, kFrames - kTaps + 1, kChannels}));

  std::vector<mx::array> separate;
  for (int c = 0; c < kChannels; ++c) {
    separate.push_back(mx::conv1d(mx::slice(xf, {0, 0, c}, {1, kFrames, c + 1}),
                                  mx::slice(wf, {c, 0, 0}, {c + 1, kTaps, 1})));
  }
  ExpectNear(ToFloats(grouped), ToFloats(mx::concatenate(separate, /*axis=*/2)), 0.0f);

  // And by hand: out[t][c] = sum_k x[t + k][c] w[c][k] (a correlation, as MLX defines it).
  const std::vector<float> xs = ToFloats(x);
  const std::vector<float> ws = ToFloats(w);
  std::vector<float> expected;
  for (int t = 0; t + kTaps <= kFrames; ++t) {
    for (int c = 0; c < kChannels; ++c) {
      float sum = 0.0f;
      for (int k = 0; k < kTaps; ++k) sum += xs[(t + k) * kChannels + c] * ws[c * kTaps + k];
      expected.push_back(sum);
    }
  }
  ExpectNear(ToFloats(grouped), expected, 0.0f);
}

}  // namespace
