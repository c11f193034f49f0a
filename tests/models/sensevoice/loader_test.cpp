/*
 * Checks how SenseVoiceModel loads a model directory. It covers which configs, checkpoints and
 * am.mvn files are refused and with what exact message, and which JSON library errors pass through
 * unwrapped. It also covers how settings and CMVN statistics are chosen among alternative sources,
 * and which window and mel tables are built at load. Most cases start from the tiny fixture
 * written by WriteCase, apply edits to its config, tensors or am.mvn, and load from a fresh
 * temporary directory. A "$" in an expected message is replaced by that directory's path before
 * comparing.
 */
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "models/sensevoice/model.h"
#include "tests/support/model_dir.h"
#include "tests/support/python.h"
#include "tests/support/sensevoice_dir.h"
#include "tests/support/temp_dir.h"

namespace sensevoice {
namespace {

namespace mx = mlx::core;
using Json = nlohmann::json;
using test_support::SenseVoiceFixture;

// Messages the loader throws for each class of refusal; cases compare them with what() character
// for character.
constexpr char kFamily[] = "only the pre-norm 16 kHz Hamming SenseVoice checkpoint is supported";
constexpr char kShapes[] = "SenseVoice config has unsupported shapes";
constexpr char kTensors[] =
    "SenseVoice checkpoint's embedding or CTC head does not match its config";
constexpr char kCmvnWidth[] = "CMVN statistics must match input_size";

// The fixture's settings with the real front-end widths: 80 bands stacked 7 at a time (560).
Json RealWidths(Json config) {
  // Cases that need a real-width am.mvn or real front-end tables start from these values; the rest
  // of the config stays as the fixture wrote it.
  config["input_size"] = 560;
  config["frontend_conf"]["n_mels"] = 80;
  config["frontend_conf"]["lfr_m"] = 7;
  config["frontend_conf"]["lfr_n"] = 6;
  return config;
}

std::vector<float> Counting(int count, float first) {
  std::vector<float> values(static_cast<std::size_t>(count));
  // Steps of 0.25 are exact in float, so read-back values can be compared with EXPECT_EQ;
  // Counting(3, 1) is 1, 1.25, 1.5.
  for (int i = 0; i < count; ++i) values[i] = first + 0.25f * static_cast<float>(i);
  return values;
}

// An am.mvn whose brackets also hold words that are not whole numbers ("x", "2e", "nan?").
std::string WithJunkWords(const std::vector<float>& shift, const std::vector<float>& scale) {
  std::string text = test_support::AmMvnText(shift, scale);
  // The junk words go in after each "[ ", and the search resumes two bytes on, at the inserted
  // text. That text holds no "[ ", so each bracket receives exactly one insertion.
  for (std::size_t at = 0; (at = text.find("[ ", at)) != std::string::npos; at += 2) {
    text.insert(at + 2, "x 2e nan? ");
  }
  return text;
}

// One model directory: the tiny fixture, then each edit.
struct LoadCase {
  std::string name;
  std::function<void(Json&)> config;                    // none: as the fixture has it
  std::function<void(test_support::Tensors&)> tensors;  // none: as the fixture has them
  std::optional<std::string> am_mvn;                    // the file's text
  // Setting am_mvn_folder creates a directory where the file would be, so reading am.mvn fails.
  bool am_mvn_folder = false;                           // "am.mvn" is a folder
  std::string error;  // empty: loads; else the message, "$" standing for the dir
};

void WriteCase(const std::filesystem::path& dir, const LoadCase& c) {
  // Every case starts from a default fixture; its edits apply to the tensor map and config before
  // they are written.
  const SenseVoiceFixture fixture;
  test_support::Tensors tensors = test_support::SenseVoiceTensors(fixture);
  if (c.tensors) c.tensors(tensors);
  test_support::WriteSenseVoiceDir(dir, fixture, tensors);
  Json config = test_support::SenseVoiceConfigJson(fixture);
  if (c.config) c.config(config);
  // The edited config is written after the directory, so it is the config.json the loader reads.
  test_support::WriteJson(dir / "config.json", config);
  if (c.am_mvn) {
    std::ofstream out(dir / "am.mvn", std::ios::binary);
    out << *c.am_mvn;
  }
  if (c.am_mvn_folder) std::filesystem::create_directories(dir / "am.mvn");
}

TEST(SenseVoiceLoader, RefusesWhatItCannotRun) {
  // A valid am.mvn for the fixture's 24 input values. Cutting it before "<Rescale>" leaves the
  // <AddShift> block alone.
  const std::string mvn24 = test_support::AmMvnText(Counting(24, -8), Counting(24, 1));
  const std::string no_rescale = mvn24.substr(0, mvn24.find("<Rescale>"));
  const std::vector<LoadCase> cases = {
      {"another window",
       [](Json& c) { c["frontend_conf"]["window"] = "hanning"; },
       {},
       {},
       false,
       kFamily},
      {"another model type",
       [](Json& c) { c["model_type"] = "paraformer"; },
       {},
       {},
       false,
       kFamily},
      {"8 kHz", [](Json& c) { c["frontend_conf"]["fs"] = 8000; }, {}, {}, false, kFamily},
      {"post-norm",
       [](Json& c) { c["encoder_conf"]["normalize_before"] = false; },
       {},
       {},
       false,
       kFamily},
      {"input_size is not lfr_m x n_mels",
       [](Json& c) { c["input_size"] = 26; },
       {},
       {},
       false,
       kFamily},
      {"no heads",
       [](Json& c) { c["encoder_conf"]["attention_heads"] = 0; },
       {},
       {},
       false,
       kFamily},
      {"width not divisible by the heads",
       [](Json& c) { c["encoder_conf"]["attention_heads"] = 3; },
       {},
       {},
       false,
       kFamily},
      {"no blocks", [](Json& c) { c["encoder_conf"]["num_blocks"] = 0; }, {}, {}, false, kFamily},
      {"lfr_n 0", [](Json& c) { c["frontend_conf"]["lfr_n"] = 0; }, {}, {}, false, kFamily},
      {"odd input_size",
       [](Json& c) {
         // n_mels 7 with input_size 21 keeps input_size equal to lfr_m × n_mels (3 × 7, given the
         // fixture's lfr_m of 3). The family check therefore passes, and the odd width trips the
         // shape check.
         c["frontend_conf"]["n_mels"] = 7;
         c["input_size"] = 21;
       },
       {},
       {},
       false,
       kShapes},
      {"kernel 0", [](Json& c) { c["encoder_conf"]["kernel_size"] = 0; }, {}, {}, false, kShapes},
      {"sanm_shift 6 with kernel 11",
       [](Json& c) {
         // With kernel 11 a shift of 6 is refused, while the settings test below loads a shift of
         // 5 under the same kernel.
         c["encoder_conf"]["kernel_size"] = 11;
         c["encoder_conf"]["sanm_shift"] = 6;
       },
       {},
       {},
       false,
       kShapes},
      {"negative sanm_shift",
       [](Json& c) { c["encoder_conf"]["sanm_shift"] = -1; },
       {},
       {},
       false,
       kShapes},
      {"a window of one sample",
       [](Json& c) { c["frontend_conf"]["frame_length"] = 0; },
       {},
       {},
       false,
       kShapes},
      {"no mel bands",
       [](Json& c) {
         // input_size is zeroed together with n_mels, so it still equals lfr_m × n_mels and only
         // the empty bank is at fault.
         c["frontend_conf"]["n_mels"] = 0;
         c["input_size"] = 0;
       },
       {},
       {},
       false,
       kShapes},
      {"negative tp_blocks",
       [](Json& c) { c["encoder_conf"]["tp_blocks"] = -1; },
       {},
       {},
       false,
       kShapes},
      {"failing both checks",
       [](Json& c) {
         // This config breaks a family rule and a shape rule at once; the expected kFamily message
         // shows the family check is reported first.
         c["frontend_conf"]["fs"] = 8000;
         c["encoder_conf"]["kernel_size"] = 0;
       },
       {},
       {},
       false,
       kFamily},
      {"window beyond 32 bits",
       [](Json& c) { c["frontend_conf"]["frame_length"] = 134218; },
       {},
       {},
       false,
       "SenseVoice config value frontend_conf.frame_length gives a window beyond 32 bits"},
      {"hop beyond 32 bits",
       [](Json& c) { c["frontend_conf"]["frame_shift"] = 134218; },
       {},
       {},
       false,
       "SenseVoice config value frontend_conf.frame_shift gives a hop beyond 32 bits"},
      {"embedding of 15 rows",
       {},
       [](test_support::Tensors& t) {
         // Fifteen rows cannot match the fixture's vocabulary of 32.
         t.insert_or_assign("embed.weight", mx::zeros({15, 24}));
       },
       {},
       false,
       kTensors},
      {"embedding of one dimension",
       {},
       [](test_support::Tensors& t) { t.insert_or_assign("embed.weight", mx::zeros({384})); },
       {},
       false,
       kTensors},
      {"CTC head of another vocabulary",
       [](Json& c) { c["vocab_size"] = 33; },
       {},
       {},
       false,
       kTensors},
      {"no embedding",
       {},
       [](test_support::Tensors& t) { t.erase("embed.weight"); },
       {},
       false,
       "checkpoint is missing embed.weight"},
      {"no CTC head",
       {},
       [](test_support::Tensors& t) { t.erase("ctc.ctc_lo.weight"); },
       {},
       false,
       "checkpoint is missing ctc.ctc_lo.weight"},
      {"559 shifts for 560 values",
       RealWidths,
       {},
       test_support::AmMvnText(Counting(559, -8), Counting(560, 1)),
       false,
       kCmvnWidth},
      {"23 scales for 24 values",
       {},
       {},
       test_support::AmMvnText(Counting(24, -8), Counting(23, 1)),
       false,
       kCmvnWidth},
      {"no <Rescale> block", {}, {}, no_rescale, false, "am.mvn has no <Rescale> statistics"},
      {"no <AddShift> block",
       {},
       {},
       std::string("<Rescale> 24 24\n<LearnRateCoef> 0 [ 1 ]\n"),
       false,
       "am.mvn has no <AddShift> statistics"},
      {"no closing bracket",
       {},
       {},
       std::string("<AddShift> 24 24\n<LearnRateCoef> 0 [ 1 2\n"),
       false,
       "am.mvn has no <AddShift> statistics"},
      {"an am.mvn that cannot be read", {}, {}, {}, true, "cannot read $/am.mvn"},
      {"config lists of 23 values",
       [](Json& c) {
         // Lists of 23 values against the fixture's 24 inputs fail the same width check as a short
         // am.mvn, with no am.mvn present.
         c["cmvn_means"] = Counting(23, -8);
         c["cmvn_istd"] = Counting(23, 1);
       },
       {},
       {},
       false,
       kCmvnWidth},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own temporary directory, so files from one case cannot reach the next.
    test_support::TempDir dir;
    WriteCase(dir.path(), c);
    std::string expected = c.error;
    // Only the first "$" is replaced, which is enough for the one message that uses it.
    if (const auto at = expected.find('$'); at != std::string::npos) {
      expected.replace(at, 1, dir.path().string());
    }
    try {
      // If the constructor returns, the case fails. Otherwise the runtime_error it throws must
      // carry exactly the expected message.
      SenseVoiceModel model(dir.path());
      ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), expected);
    }
  }
}

TEST(SenseVoiceLoader, MissingFilesAndKeysKeepTheirLibrariesErrors) {
  test_support::TempDir dir;
  EXPECT_THROW(
      {
        try {
          // With an empty directory the config read fails first. The message is checked inside,
          // then the exception is rethrown so EXPECT_THROW also confirms its type.
          SenseVoiceModel model(dir.path());
        } catch (const std::runtime_error& e) {
          EXPECT_EQ(e.what(), "cannot read " + (dir.path() / "config.json").string());
          throw;
        }
      },
      std::runtime_error);
  // With a config but no weights, loading gets past the config and fails on the absent
  // .safetensors files.
  test_support::WriteJson(dir.path() / "config.json",
                          test_support::SenseVoiceConfigJson(SenseVoiceFixture{}));
  try {
    SenseVoiceModel model(dir.path());
    ADD_FAILURE() << "loaded without weights";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), "no .safetensors files in " + dir.path().string());
  }
  // With a full directory in place, configs are passed straight to the (config, path) constructor.
  // A missing key surfaces as the JSON library's out_of_range, and a wrongly typed value as its
  // type_error.
  test_support::WriteSenseVoiceDir(dir.path(), SenseVoiceFixture{});
  Json config = test_support::SenseVoiceConfigJson(SenseVoiceFixture{});
  for (const auto& [section, key] : std::vector<std::pair<std::string, std::string>>{
           {"", "encoder_conf"}, {"encoder_conf", "kernel_size"}, {"frontend_conf", "window"}}) {
    SCOPED_TRACE(key);
    Json edited = config;
    (section.empty() ? edited : edited[section]).erase(key);
    EXPECT_THROW(SenseVoiceModel(edited, dir.path()), Json::out_of_range);
  }
  config = test_support::SenseVoiceConfigJson(SenseVoiceFixture{});
  config["frontend_conf"]["window"] = 1;
  EXPECT_THROW(SenseVoiceModel(config, dir.path()), Json::type_error);
}

// Settings that load, and what they give.
TEST(SenseVoiceLoader, ReadsSettingsAndStatistics) {
  // The am.mvn and config statistics use different starting values, so each case can tell which
  // source the loader took.
  const std::vector<float> mvn_shift = Counting(24, -8);
  const std::vector<float> mvn_scale = Counting(24, 0.5f);
  const std::vector<float> config_shift = Counting(24, 3);
  const std::vector<float> config_scale = Counting(24, 2);
  struct Case {
    std::string name;
    std::function<void(Json&)> config;
    std::optional<std::string> am_mvn;
    int sanm_shift;
    std::vector<float> shift;  // empty: no CMVN
    std::vector<float> scale;
  };
  const std::string mvn = test_support::AmMvnText(mvn_shift, mvn_scale);
  const auto config_lists = [&](Json& c) {
    c["cmvn_means"] = config_shift;
    c["cmvn_istd"] = config_scale;
  };
  const std::vector<Case> cases = {
      {"sanm_shfit alone",
       [](Json& c) {
         // With sanm_shift removed, the spelling sanm_shfit supplies the shift of 5.
         c["encoder_conf"].erase("sanm_shift");
         c["encoder_conf"]["kernel_size"] = 11;
         c["encoder_conf"]["sanm_shfit"] = 5;
       },
       std::nullopt,
       5,
       {},
       {}},
      {"sanm_shift wins over sanm_shfit",
       [](Json& c) {
         // When both spellings are present, sanm_shift is the one used.
         c["encoder_conf"]["sanm_shift"] = 1;
         c["encoder_conf"]["sanm_shfit"] = 5;
       },
       std::nullopt,
       1,
       {},
       {}},
      {"neither spelling",
       [](Json& c) { c["encoder_conf"].erase("sanm_shift"); },
       std::nullopt,
       0,
       {},
       {}},
      {"am.mvn", nullptr, mvn, 0, mvn_shift, mvn_scale},
      {"am.mvn wins over the config lists", config_lists, mvn, 0, mvn_shift, mvn_scale},
      {"config lists", config_lists, std::nullopt, 0, config_shift, config_scale},
      {"cmvn_means alone",
       [&](Json& c) { c["cmvn_means"] = config_shift; },
       std::nullopt,
       0,
       {},
       {}},
      {"empty brackets give no CMVN", nullptr, test_support::AmMvnText({}, {}), 0, {}, {}},
      {"empty shifts leave the scales unread",
       nullptr,
       test_support::AmMvnText({}, Counting(3, 1)),
       0,
       {},
       {}},
      {"words that are not numbers are skipped", nullptr, WithJunkWords(mvn_shift, mvn_scale), 0,
       mvn_shift, mvn_scale},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    // The settings cases reuse WriteCase with no tensor edits and no expected error.
    WriteCase(dir.path(), {c.name, c.config, nullptr, c.am_mvn, false, ""});
    const Case& expected = c;
    const SenseVoiceModel model(dir.path());
    EXPECT_EQ(model.sanm_shift, expected.sanm_shift);
    // Shift and scale are present or absent together in every case; their values are compared only
    // when CMVN is expected.
    ASSERT_EQ(model.cmvn_shift.has_value(), !expected.shift.empty());
    ASSERT_EQ(model.cmvn_scale.has_value(), !expected.scale.empty());
    if (expected.shift.empty()) continue;
    EXPECT_EQ(test_support::FloatValues(*model.cmvn_shift), expected.shift);
    EXPECT_EQ(test_support::FloatValues(*model.cmvn_scale), expected.scale);
  }
}

TEST(SenseVoiceLoader, KeepsEveryConfigValue) {
  test_support::TempDir dir;
  SenseVoiceFixture fixture;
  // A shift of 1 differs from the 0 a config with neither spelling gives, so the check shows the
  // value was really read.
  fixture.sanm_shift = 1;
  test_support::WriteSenseVoiceDir(dir.path(), fixture);
  const SenseVoiceModel model(dir.path());
  EXPECT_EQ(model.vocab_size, 32);
  EXPECT_EQ(model.input_size, 24);
  EXPECT_EQ(model.output_size, 16);
  EXPECT_EQ(model.attention_heads, 2);
  EXPECT_EQ(model.linear_units, 32);
  EXPECT_EQ(model.num_blocks, 3);
  EXPECT_EQ(model.tp_blocks, 1);
  EXPECT_EQ(model.kernel_size, 5);
  EXPECT_EQ(model.sanm_shift, 1);
  EXPECT_EQ(model.fs, 16000);
  EXPECT_EQ(model.n_mels, 8);
  EXPECT_EQ(model.frame_length_ms, 25);
  EXPECT_EQ(model.frame_shift_ms, 10);
  EXPECT_EQ(model.lfr_m, 3);
  EXPECT_EQ(model.lfr_n, 2);
  // The fixture's directory holds no statistics, so CMVN stays off.
  EXPECT_FALSE(model.cmvn_shift.has_value());
}

// The tables of the real front end: window, FFT size and bank, against the numpy reference.
TEST(SenseVoiceLoader, BuildsTheWindowAndMelBankAtLoad) {
  struct Case {
    int frame_length_ms;
    int n_mels;
    int window;
    int n_fft;
  };
  // At 16 kHz, 25 ms is 400 samples with an FFT of 512, 32 ms is exactly 512, and 1 ms is 16
  // samples with an FFT of 16. In each case the FFT is the smallest power of two at least the
  // window. The hop stays 160 because frame_shift stays 10 ms.
  for (const Case& c : {Case{25, 80, 400, 512}, Case{32, 24, 512, 512}, Case{1, 4, 16, 16}}) {
    SCOPED_TRACE(c.frame_length_ms);
    test_support::TempDir dir;
    test_support::WriteSenseVoiceDir(dir.path(), SenseVoiceFixture{});
    Json config = RealWidths(test_support::SenseVoiceConfigJson(SenseVoiceFixture{}));
    config["frontend_conf"]["frame_length"] = c.frame_length_ms;
    config["frontend_conf"]["n_mels"] = c.n_mels;
    // input_size follows n_mels at RealWidths' lfr_m of 7, so the family check passes for every
    // bank width.
    config["input_size"] = 7 * c.n_mels;
    const SenseVoiceModel model(config, dir.path());
    EXPECT_EQ(model.window_length(), c.window);
    EXPECT_EQ(model.hop_length(), 160);
    EXPECT_EQ(model.n_fft(), c.n_fft);
    ASSERT_EQ(model.window.size(), static_cast<std::size_t>(c.window));
    ASSERT_EQ(model.mel_filters.shape(), (mx::Shape{c.n_fft / 2 + 1, c.n_mels}));
    EXPECT_EQ(model.mel_filters.dtype(), mx::float32);
    // The bank is laid out frequency-major, so its first n_mels values form the 0 Hz row.
    const std::vector<float> bank = test_support::FloatValues(model.mel_filters);
    // The lowest edge lies at 20 Hz: the 0 Hz row is empty.
    for (int m = 0; m < c.n_mels; ++m) EXPECT_EQ(bank[m], 0.0f);

    // The reference script writes its window and two versions of the mel bank into the model
    // directory.
    test_support::RunPython("tests/models/sensevoice/features_reference.py",
                            {"tables", "16000", std::to_string(c.frame_length_ms),
                             std::to_string(c.n_mels), dir.path().string()});
    // Returns the largest absolute difference over the common length; a size mismatch is reported
    // as its own failure.
    auto worst = [](const std::vector<float>& ours, const std::filesystem::path& file) {
      const std::vector<float> theirs = test_support::FloatValues(mx::load(file.string()));
      EXPECT_EQ(ours.size(), theirs.size());
      float difference = 0.0f;
      for (std::size_t i = 0; i < std::min(ours.size(), theirs.size()); ++i) {
        difference = std::max(difference, std::abs(ours[i] - theirs[i]));
      }
      return difference;
    };
    EXPECT_LE(worst(model.window, dir.path() / "window.npy"), 1e-6f);
    EXPECT_LE(worst(bank, dir.path() / "bank32.npy"), 1e-6f);
    // Single-precision edges move the upper triangles' slopes by about 1e-5 against the exact
    // bank.
    EXPECT_LE(worst(bank, dir.path() / "bank64.npy"), 3e-5f);
  }
}

}  // namespace
}  // namespace sensevoice
