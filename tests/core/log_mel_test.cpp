#include "core/log_mel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include "tests/support/temp_dir.h"

namespace qwen3_asr {
namespace {

namespace mx = mlx::core;

constexpr double kPi = 3.14159265358979323846;

// Runs tests/core/log_mel_reference.py (numpy, float64) over task lines in a temporary folder.
// Each task gets an output file appended to its line; Run returns the outputs in task order.
class NumpyReference {
 public:
  // Writes samples as raw float32 and returns the path to name in a task.
  std::string Input(const std::vector<float>& samples) {
    const std::string name = "in" + std::to_string(inputs_++) + ".f32";
    return dir_
        .Write(name, std::string(reinterpret_cast<const char*>(samples.data()),
                                 samples.size() * sizeof(float)))
        .string();
  }

  void Add(const std::string& task) { tasks_.push_back(task); }

  std::vector<std::vector<float>> Run() {
    std::string lines;
    for (std::size_t i = 0; i < tasks_.size(); ++i) {
      lines += tasks_[i] + " " + OutputPath(i) + "\n";
    }
    const auto task_file = dir_.Write("tasks.txt", lines);
    // One BLAS thread: the suite runs test programs in parallel.
    const std::string command = "OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 " +
                                std::string(PROJECT_PYTHON) + " " + PROJECT_SOURCE_DIR +
                                "/tests/core/log_mel_reference.py " + task_file.string() + " 2>&1";
    std::string messages;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot start " + command);
    char chunk[256];
    while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) messages += chunk;
    if (pclose(pipe) != 0) throw std::runtime_error("numpy reference failed: " + messages);

    std::vector<std::vector<float>> outputs;
    for (std::size_t i = 0; i < tasks_.size(); ++i) {
      const std::string bytes = test_support::ReadFile(OutputPath(i));
      std::vector<float> values(bytes.size() / sizeof(float));
      std::copy(bytes.begin(), bytes.end(), reinterpret_cast<char*>(values.data()));
      outputs.push_back(std::move(values));
    }
    return outputs;
  }

 private:
  std::string OutputPath(std::size_t i) const {
    return (dir_.path() / ("out" + std::to_string(i) + ".f32")).string();
  }

  test_support::TempDir dir_;
  std::vector<std::string> tasks_;
  int inputs_ = 0;
};

// Evaluates a float32 array into a row-major vector.
std::vector<float> Values(mx::array values) {
  values = mx::contiguous(values);
  mx::eval(values);
  return std::vector<float>(values.data<float>(), values.data<float>() + values.size());
}

void ExpectClose(const std::vector<float>& actual, const std::vector<float>& expected,
                 double tolerance) {
  ASSERT_EQ(actual.size(), expected.size());
  double worst = 0.0;
  std::size_t worst_index = 0;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    const double error = std::abs(static_cast<double>(actual[i]) - expected[i]);
    if (!(error <= worst)) {
      worst = error;
      worst_index = i;
    }
  }
  EXPECT_LE(worst, tolerance) << "at flat index " << worst_index << ": " << actual[worst_index]
                              << " vs " << expected[worst_index];
}

// Voiced-looking test audio at 16 kHz: a pitched tone with formant-like partials under a
// syllable-rate envelope, light noise, and a silent stretch in the middle third.
std::vector<float> SpeechLike(int count, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  std::vector<float> samples(count);
  for (int i = 0; i < count; ++i) {
    const double t = i / 16000.0;
    const double envelope = 0.55 + 0.45 * std::sin(2 * kPi * 3.0 * t);
    const double voiced =
        0.3 * std::sin(2 * kPi * 180.0 * t) + 0.15 * std::sin(2 * kPi * 730.0 * t + 0.4) +
        0.08 * std::sin(2 * kPi * 2450.0 * t + 1.1) + 0.03 * std::sin(2 * kPi * 6100.0 * t);
    samples[i] = static_cast<float>(envelope * voiced) + noise(rng);
  }
  std::fill(samples.begin() + count / 3, samples.begin() + count / 2, 0.0f);
  return samples;
}

// Quiet audio whose last 100 samples are a loud burst, so the loudest frame is the last one.
std::vector<float> LoudEnding(int count) {
  auto samples = SpeechLike(count, 7);
  for (auto& s : samples) s *= 0.01f;
  for (int i = count - 100; i < count; ++i)
    samples[i] = 0.9f * std::sin(2 * kPi * 1000.0 * i / 16000.0);
  return samples;
}

int ExpectedFrames(std::size_t count, AudioLayout layout) {
  const int frames = static_cast<int>(std::max<std::size_t>(count, 400) / 160 + 1);
  return layout == AudioLayout::kReference ? frames - 1 : frames;
}

const char* LayoutName(AudioLayout layout) {
  return layout == AudioLayout::kReference ? "reference" : "tavu_app";
}

TEST(MelFilterBank, MatchesSlaneyReference) {
  const int band_counts[] = {1, 2, 40, 80, 128, 256};
  NumpyReference reference;
  for (int n_mels : band_counts) reference.Add("filters " + std::to_string(n_mels));
  const auto expected = reference.Run();
  for (std::size_t i = 0; i < std::size(band_counts); ++i) {
    SCOPED_TRACE("n_mels " + std::to_string(band_counts[i]));
    const auto& table = MelFilterBank(band_counts[i]);
    EXPECT_EQ(table.size(), 201u * band_counts[i]);
    ExpectClose(table, expected[i], 1e-6);
  }
}

TEST(MelFilterBank, HandWorkedValuesOfThe128BandTable) {
  const auto& table = MelFilterBank(128);
  // Band 0 spans 0 to h_2 = 46.765522 Hz with its peak at h_1 = 23.382761 Hz: only bin 1 (40 Hz)
  // falls inside, on the falling side: (2 / h_2) * (h_2 - 40) / (h_2 - h_1).
  const double h1 = 23.382761;
  const double h2 = 2 * 23.382761;
  for (int k = 0; k < 201; ++k) {
    SCOPED_TRACE("bin " + std::to_string(k));
    const double expected = k == 1 ? (2 / h2) * (h2 - 40) / (h2 - h1) : 0.0;
    EXPECT_NEAR(table[k * 128], expected, 1e-7);
  }
  EXPECT_NEAR(table[128], 0.0123740, 1e-7);
  // Bin 0 (0 Hz) is the lower edge of band 0 and lies in no band. Bin 200 (8000 Hz) is the upper
  // edge of the last band, which single precision places a hair above 8000 Hz.
  for (int j = 0; j < 128; ++j) EXPECT_EQ(table[j], 0.0f);
  EXPECT_GE(table[200 * 128 + 127], 0.0f);
  EXPECT_LT(table[200 * 128 + 127], 1e-7f);
}

TEST(MelFilterBank, CachesOneTablePerBandCount) {
  EXPECT_EQ(&MelFilterBank(128), &MelFilterBank(128));
  EXPECT_NE(&MelFilterBank(128), &MelFilterBank(80));
  EXPECT_TRUE(MelFilterBank(0).empty());

  // First calls racing for a new band count all receive the one cached table.
  std::vector<const std::vector<float>*> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &MelFilterBank(97); });
  for (auto& thread : threads) thread.join();
  for (const auto* table : seen) EXPECT_EQ(table, seen[0]);
  EXPECT_EQ(seen[0]->size(), 201u * 97);
}

TEST(MelFilterBank, RejectsNegativeBandCount) {
  EXPECT_THROW(MelFilterBank(-1), std::length_error);
  EXPECT_THROW(MelFilterBank(-1000000), std::length_error);
}

TEST(PeriodicHannWindow, IsThePeriodicWindowOf400Points) {
  NumpyReference reference;
  reference.Add("window");
  const auto expected = reference.Run();
  const auto& window = PeriodicHannWindow();
  ASSERT_EQ(window.size(), 400u);
  ExpectClose(window, expected[0], 1e-6);
  EXPECT_EQ(window[0], 0.0f);
  EXPECT_EQ(window[200], 1.0f);
  EXPECT_NEAR(window[1], 6.169e-5, 1e-8);
  EXPECT_NEAR(window[399], 6.169e-5, 1e-8);
  EXPECT_EQ(&window, &PeriodicHannWindow());
}

TEST(LogMel, FrameCountsFollowTheAudioLength) {
  struct Case {
    std::size_t samples;
    int reference_frames;
    int app_frames;
  };
  const Case cases[] = {{0, 2, 3},         {1, 2, 3},           {400, 2, 3},
                        {401, 2, 3},       {16000, 100, 101},   {16159, 100, 101},
                        {16160, 101, 102}, {480000, 3000, 3001}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.samples) + " samples");
    const std::vector<float> samples(c.samples, 0.1f);
    const auto reference = LogMel(samples, AudioLayout::kReference);
    const auto app = LogMel(samples, AudioLayout::kTavuApp);
    EXPECT_EQ(reference.shape(), mx::Shape({128, c.reference_frames}));
    EXPECT_EQ(app.shape(), mx::Shape({128, c.app_frames}));
    EXPECT_EQ(LogMelFrames(c.samples, AudioLayout::kReference), c.reference_frames);
    EXPECT_EQ(LogMelFrames(c.samples, AudioLayout::kTavuApp), c.app_frames);
    EXPECT_EQ(reference.dtype(), mx::float32);
    // The features stay a lazy graph for the caller to evaluate with the encoder.
    EXPECT_FALSE(reference.is_available());
  }
}

// The pipeline is checked twice: with the reference's own float64 Slaney table (everything
// independent), and with our float32 table handed to the reference (the pipeline on its own).
// The two tables agree within 2e-7, but the smallest weights at band edges differ by up to 0.15%
// relative; where a strong partial sits in such a tail the band energy moves by about 0.1%, which
// is up to about 1.5e-4 in the features. With the same table the features agree within 1e-4.
struct TableChoice {
  const char* name;
  bool ours;
  double tolerance;
};
const TableChoice kTableChoices[] = {{"reference table", false, 2.5e-4}, {"our table", true, 1e-4}};

std::string TableArgument(NumpyReference& reference, const TableChoice& choice, int n_mels) {
  return choice.ours ? reference.Input(MelFilterBank(n_mels)) : "slaney";
}

TEST(LogMel, MatchesWhisperReferenceInBothLayouts) {
  struct Case {
    const char* name;
    std::vector<float> samples;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"one sample", {0.25f}},
      {"399 samples", SpeechLike(399, 1)},
      {"exactly 400 samples", SpeechLike(400, 2)},
      {"401 samples", SpeechLike(401, 3)},
      {"one second", SpeechLike(16000, 4)},
      {"16160 samples", SpeechLike(16160, 5)},
      {"three seconds with silence", SpeechLike(48000, 6)},
      {"loudest at the very end", LoudEnding(16000)},
  };
  const AudioLayout layouts[] = {AudioLayout::kReference, AudioLayout::kTavuApp};
  NumpyReference reference;
  for (const auto& choice : kTableChoices) {
    const std::string table = TableArgument(reference, choice, 128);
    for (const auto& c : cases) {
      const std::string input = reference.Input(c.samples);
      for (auto layout : layouts) {
        reference.Add(std::string("log_mel ") + LayoutName(layout) + " " + table + " " + input);
      }
    }
  }
  const auto expected = reference.Run();
  std::size_t task = 0;
  for (const auto& choice : kTableChoices) {
    for (const auto& c : cases) {
      for (auto layout : layouts) {
        SCOPED_TRACE(std::string(c.name) + ", " + LayoutName(layout) + ", " + choice.name);
        const auto features = LogMel(c.samples, layout);
        ASSERT_EQ(features.shape(), mx::Shape({128, ExpectedFrames(c.samples.size(), layout)}));
        ExpectClose(Values(features), expected[task++], choice.tolerance);
      }
    }
  }
}

TEST(LogMel, SilenceIsMinusOneAndAHalf) {
  for (auto layout : {AudioLayout::kReference, AudioLayout::kTavuApp}) {
    SCOPED_TRACE(LayoutName(layout));
    for (const auto& samples : {std::vector<float>{}, std::vector<float>(16000, 0.0f)}) {
      for (float value : Values(LogMel(samples, layout))) EXPECT_NEAR(value, -1.5f, 1e-6);
    }
  }
}

TEST(LogMel, ClampMaximumIsTakenAfterTheLayoutDropsTheLastFrame) {
  const auto samples = LoudEnding(16000);
  const auto reference = Values(LogMel(samples, AudioLayout::kReference));
  const auto app = Values(LogMel(samples, AudioLayout::kTavuApp));
  // Column t of band b sits at b * frames + t; compare the 100 shared frames.
  double largest_difference = 0.0;
  for (int b = 0; b < 128; ++b) {
    for (int t = 0; t < 100; ++t) {
      largest_difference =
          std::max(largest_difference, std::abs(double(reference[b * 100 + t]) - app[b * 101 + t]));
    }
  }
  EXPECT_GT(largest_difference, 0.01);
}

TEST(LogMel, ValuesSpanAtMostTwoUnitsBelowTheMaximum) {
  for (const auto& samples : {SpeechLike(48000, 9), LoudEnding(16000)}) {
    const auto values = Values(LogMel(samples, AudioLayout::kTavuApp));
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    // With g the largest log10 energy, values lie in [(g - 4) / 4, (g + 4) / 4].
    EXPECT_GE(*low, *high - 2.0f - 1e-6f);
    EXPECT_LT(*low, *high - 1.99f);  // the silent stretch reaches the clamp
  }
}

TEST(WhisperWindowFeatures, MatchesWhisperReference) {
  struct Case {
    const char* name;
    int n_mels;
    std::vector<float> samples;
    int count;
  };
  auto long_input = SpeechLike(600000, 11);
  std::fill(long_input.begin() + 480000, long_input.end(), 0.95f);  // must not be read
  const std::vector<Case> cases = {
      {"one second, 80 bands", 80, SpeechLike(16000, 10), 16000},
      {"count shorter than the buffer", 128, SpeechLike(16000, 12), 4000},
      {"exactly 30 seconds, 128 bands", 128, SpeechLike(480000, 13), 480000},
      {"longer than 30 seconds is cut", 128, long_input, 600000},
  };
  NumpyReference reference;
  for (const auto& choice : kTableChoices) {
    for (const auto& c : cases) {
      reference.Add("whisper " + std::to_string(c.n_mels) + " " +
                    TableArgument(reference, choice, c.n_mels) + " " + std::to_string(c.count) +
                    " " + reference.Input(c.samples));
    }
  }
  const auto expected = reference.Run();
  std::size_t task = 0;
  for (const auto& choice : kTableChoices) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + choice.name);
      const auto features = WhisperWindowFeatures(c.samples.data(), c.count, c.n_mels);
      ASSERT_EQ(features.shape(), mx::Shape({3000, c.n_mels}));
      EXPECT_EQ(features.dtype(), mx::float32);
      ExpectClose(Values(features), expected[task++], choice.tolerance);
    }
  }
  // Cut input gives exactly the features of its first 30 seconds.
  EXPECT_TRUE(mx::array_equal(WhisperWindowFeatures(long_input.data(), 600000, 128),
                              WhisperWindowFeatures(long_input.data(), 480000, 128))
                  .item<bool>());
}

TEST(WhisperWindowFeatures, SilenceAndDegenerateArguments) {
  const float unused = 0.5f;
  for (int count : {0, -5}) {
    SCOPED_TRACE("count " + std::to_string(count));
    const auto features = WhisperWindowFeatures(&unused, count, 80);
    ASSERT_EQ(features.shape(), mx::Shape({3000, 80}));
    for (float value : Values(features)) EXPECT_NEAR(value, -1.5f, 1e-6);
  }
  EXPECT_EQ(WhisperWindowFeatures(nullptr, 0, 128).shape(), mx::Shape({3000, 128}));
  const auto no_bands = WhisperWindowFeatures(&unused, 1, 0);
  EXPECT_EQ(no_bands.shape(), mx::Shape({3000, 0}));
  EXPECT_THROW(WhisperWindowFeatures(&unused, 1, -1), std::length_error);
}

}  // namespace
}  // namespace qwen3_asr
