/*
 * Tests how SileroVAD loading checks config.json. It covers unsupported branch values, numbers out
 * of range, the STFT weight shape against cutoff, errors from the JSON library, a missing file,
 * and the timestamp defaults. Each case writes a good fixture directory with seed 1, then replaces
 * config.json. LoadError builds the model and returns the message of the exception it throws.
 */
#include "models/silero_vad/config.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "models/silero_vad/detector.h"
#include "tests/support/silero_vad_dir.h"
#include "tests/support/temp_dir.h"

namespace silero_vad {
namespace {

using nlohmann::json;
using test_support::TempDir;

// The message of the exception thrown while loading `dir`, checking its type.
template <typename Error>
std::string LoadError(const std::filesystem::path& dir) {
  // The expected type is caught first; any other exception is reported with a prefix so a wrong
  // type fails the comparison, and a successful load returns no error.
  try {
    SileroVAD model(dir);
  } catch (const Error& error) {
    return error.what();
  } catch (const std::exception& error) {
    return std::string("unexpected exception: ") + error.what();
  }
  return "no error";
}

// A good directory whose config.json is replaced by `config`.
void WriteWithConfig(const std::filesystem::path& dir, const json& config) {
  // The fixture's own config.json is written first and then overwritten, so the tensors stay
  // valid.
  test_support::WriteSileroVadDir(dir, /*seed=*/1);
  test_support::WriteJson(dir / "config.json", config);
}

TEST(SileroVadConfig, RefusesBrokenConfigurations) {
  const json good = test_support::SileroVadConfig();
  // with edits a key inside branch_16k, with_root edits a top-level key, and without removes a key
  // from branch_16k.
  auto with = [&](const std::string& key, const json& value) {
    json config = good;
    config["branch_16k"][key] = value;
    return config;
  };
  auto with_root = [&](const std::string& key, const json& value) {
    json config = good;
    config[key] = value;
    return config;
  };
  auto without = [&](const std::string& key) {
    json config = good;
    config["branch_16k"].erase(key);
    return config;
  };
  const std::string unsupported = "unsupported Silero VAD branch configuration";
  const struct {
    const char* name;
    json config;
    std::string message;
  } cases[] = {
      {"sample rate 8000", with("sample_rate", 8000), unsupported},
      // The tensors are all present; the chunk size alone is refused.
      {"chunk size 256", with("chunk_size", 256), unsupported},
      {"context size 32", with("context_size", 32), unsupported},
      // The first differing value stops the reading: the missing chunk size is never looked at.
      {"sample rate wrong, chunk size missing",
       [&] {
         json config = with("sample_rate", 8000);
         config["branch_16k"].erase("chunk_size");
         return config;
       }(),
       unsupported},
      {"hop length 0", with("hop_length", 0), "Silero VAD config: hop_length must be at least 1"},
      {"pad reaching before the window", with("pad", 576),
       "Silero VAD config: pad must be at most 575"},
      {"no frequency bins", with("cutoff", 0), "Silero VAD config: cutoff must be at least 1"},
      {"more bins than the STFT has", with("cutoff", 10),
       "Silero VAD checkpoint: stft_conv.weight has 18 output channels, fewer than 20 for "
       "cutoff 10"},
      {"cutoff whose channel count overflows", with("cutoff", 2000000000),
       "Silero VAD checkpoint: stft_conv.weight has 18 output channels, fewer than 4000000000 for "
       "cutoff 2000000000"},
      {"threshold above 1", with_root("threshold", 1.5),
       "Silero VAD config: threshold must be a number in [0, 1]"},
      {"negative threshold", with_root("threshold", -0.1),
       "Silero VAD config: threshold must be a number in [0, 1]"},
      {"negative minimum speech", with_root("min_speech_duration_ms", -1),
       "Silero VAD config: min_speech_duration_ms must not be negative"},
      {"negative minimum silence", with_root("min_silence_duration_ms", -5),
       "Silero VAD config: min_silence_duration_ms must not be negative"},
      {"negative padding", with_root("speech_pad_ms", -30),
       "Silero VAD config: speech_pad_ms must not be negative"},
  };
  // Each case gets a fresh directory, so no case sees files from the one before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteWithConfig(dir.path(), c.config);
    EXPECT_EQ(LoadError<std::runtime_error>(dir.path()), c.message);
  }

  // Errors of the JSON library pass through with their own types.
  {
    SCOPED_TRACE("missing key");
    TempDir dir;
    WriteWithConfig(dir.path(), without("hop_length"));
    // A missing key raises the library's out_of_range error, whose message names the key.
    EXPECT_NE(LoadError<json::out_of_range>(dir.path()).find("hop_length"), std::string::npos);
  }
  {
    SCOPED_TRACE("no branch_16k");
    TempDir dir;
    WriteWithConfig(dir.path(), json{{"threshold", 0.5}});
    EXPECT_NE(LoadError<json::out_of_range>(dir.path()).find("branch_16k"), std::string::npos);
  }
  {
    SCOPED_TRACE("text where a number belongs");
    TempDir dir;
    WriteWithConfig(dir.path(), with("hop_length", "128"));
    EXPECT_NE(LoadError<json::type_error>(dir.path()), "no error");
  }
  {
    SCOPED_TRACE("syntax error");
    TempDir dir;
    test_support::WriteSileroVadDir(dir.path(), /*seed=*/1);
    dir.Write("config.json", "{\"branch_16k\": {");
    // A truncated object fails to parse.
    EXPECT_NE(LoadError<json::parse_error>(dir.path()), "no error");
  }
  {
    SCOPED_TRACE("comments are not JSON");
    TempDir dir;
    test_support::WriteSileroVadDir(dir.path(), /*seed=*/1);
    dir.Write("config.json", "// model\n" + good.dump());
    // The parser does not skip comments, so a leading comment line is a parse error.
    EXPECT_NE(LoadError<json::parse_error>(dir.path()), "no error");
  }
}

TEST(SileroVadConfig, RefusesMissingConfigFile) {
  TempDir dir;
  test_support::WriteSileroVadDir(dir.path(), /*seed=*/1);
  std::filesystem::remove(dir.path() / "config.json");
  // A missing file, a directory named config.json and a nonexistent model directory all give the
  // same message.
  EXPECT_EQ(LoadError<std::runtime_error>(dir.path()),
            "cannot read config.json in " + dir.path().string());
  // A folder named config.json is no better.
  std::filesystem::create_directory(dir.path() / "config.json");
  EXPECT_EQ(LoadError<std::runtime_error>(dir.path()),
            "cannot read config.json in " + dir.path().string());
  EXPECT_EQ(LoadError<std::runtime_error>(dir.path() / "absent"),
            "cannot read config.json in " + (dir.path() / "absent").string());
}

TEST(SileroVadConfig, ReadsTimestampDefaults) {
  const json good = test_support::SileroVadConfig();
  const struct {
    const char* name;
    json extra;
    TimestampOptions expected;
  } cases[] = {
      {"built-in defaults", json::object(), {0.5f, 250, 100, 30}},
      {"no padding", {{"speech_pad_ms", 0}}, {0.5f, 250, 100, 0}},
      {"every option",
       {{"threshold", 0.7},
        {"min_speech_duration_ms", 120},
        {"min_silence_duration_ms", 300},
        {"speech_pad_ms", 10}},
       {0.7f, 120, 300, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    json config = good;
    // Extra keys are merged at the top level, so absent options fall back to 0.5, 250, 100 and 30.
    config.update(c.extra);
    WriteWithConfig(dir.path(), config);
    const SileroVAD model(dir.path());
    const auto& options = model.default_timestamp_options;
    EXPECT_EQ(options.threshold, c.expected.threshold);
    EXPECT_EQ(options.min_speech_duration_ms, c.expected.min_speech_duration_ms);
    EXPECT_EQ(options.min_silence_duration_ms, c.expected.min_silence_duration_ms);
    EXPECT_EQ(options.speech_pad_ms, c.expected.speech_pad_ms);
    // The branch values come from the fixture config in every case; cutoff 9 needs 18 channels,
    // exactly what the fixture weight has.
    EXPECT_EQ(model.config().hop_length, 8);
    EXPECT_EQ(model.config().cutoff, 9);
  }
}

}  // namespace
}  // namespace silero_vad
