#include "models/cohere_stt/vad_request.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/fifo.h"
#include "tests/support/silero_vad_dir.h"
#include "tests/support/temp_dir.h"

namespace cohere_stt {
namespace {

namespace fs = std::filesystem;
constexpr std::uintmax_t kMiB = std::uintmax_t{1} << 20;

// The message of what `run` throws; empty when it throws nothing.
std::string ErrorOf(const std::function<void()>& run) {
  try {
    run();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// A file of `bytes` zero bytes that takes no disk space: read as safetensors it is unusable, so
// a refusal naming its size shows that nothing of it was read.
void WriteSparse(const fs::path& path, std::uintmax_t bytes) {
  std::ofstream(path, std::ios::binary).put('\0');
  fs::resize_file(path, bytes);
}

qwen3_asr::Form FormWith(const std::string& name, const std::string& value) {
  qwen3_asr::Form form;
  form[name].value = value;
  return form;
}

TEST(Required, GivesTheValueOrNamesTheMissingField) {
  EXPECT_EQ(Required<float>(0.25f, "vad_threshold"), 0.25f);
  EXPECT_EQ(Required<int>(-3, "vad_speech_pad_ms"), -3);
  EXPECT_EQ(ErrorOf([] { Required<float>(std::nullopt, "vad_threshold"); }),
            "vad_threshold is required with vad_model_directory");
  EXPECT_THROW(Required<int>(std::nullopt, "vad_min_speech_ms"), std::invalid_argument);
}

TEST(VadDirectoryField, RefusesOnlyAnEmptyName) {
  EXPECT_EQ(VadDirectoryField({}), std::nullopt);
  EXPECT_EQ(VadDirectoryField(FormWith("vad_model_directory", " ")), " ");
  EXPECT_EQ(VadDirectoryField(FormWith("vad_model_directory", "/models/vad")), "/models/vad");
  EXPECT_THROW(VadDirectoryField(FormWith("vad_model_directory", "")), std::invalid_argument);
  EXPECT_EQ(ErrorOf([] { VadDirectoryField(FormWith("vad_model_directory", "")); }),
            "vad_model_directory must name a directory");
}

TEST(LoadRequestedVad, RefusesBeforeReadingAnyWeight) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;  // fills the directory
    std::string expected;                       // the start of the message
  };
  std::vector<std::unique_ptr<test_support::ReleasedFifo>> pipes;
  const auto silero_config = [](const fs::path& dir) {
    std::ofstream(dir / "config.json") << test_support::SileroVadConfig().dump();
  };
  const std::vector<Case> cases = {
      {"no config.json",
       [](const fs::path& dir) { WriteSparse(dir / "model.safetensors", kMiB); },
       "cannot read config.json in "},
      {"another family's config.json",
       [](const fs::path& dir) {
         std::ofstream(dir / "config.json") << R"({"branch_16k": {"sample_rate": 8000}})";
         WriteSparse(dir / "model.safetensors", kMiB);
       },
       "unsupported Silero VAD branch configuration"},
      {"65 MiB of weights",
       [&](const fs::path& dir) {
         silero_config(dir);
         WriteSparse(dir / "model.safetensors", 65 * kMiB);
       },
       "VAD model files in "},
      {"two files of 33 MiB",
       [&](const fs::path& dir) {
         silero_config(dir);
         WriteSparse(dir / "a.safetensors", 33 * kMiB);
         WriteSparse(dir / "b.safetensors", 33 * kMiB);
       },
       "VAD model files in "},
      {"a folder named like weights",
       [&](const fs::path& dir) {
         silero_config(dir);
         fs::create_directory(dir / "model.safetensors");
       },
       (std::string(" is not a regular file"))},
      // A pipe, a device or a folder in place of config.json is refused at once; a reader that
      // did wait on the pipe would be released after a few seconds and see an empty file.
      {"a pipe as config.json",
       [&](const fs::path& dir) {
         pipes.push_back(std::make_unique<test_support::ReleasedFifo>(dir / "config.json",
                                                                      std::chrono::seconds(3)));
         WriteSparse(dir / "model.safetensors", kMiB);
       },
       "cannot read config.json in "},
      {"a device as config.json",
       [&](const fs::path& dir) {
         fs::create_symlink("/dev/zero", dir / "config.json");
         WriteSparse(dir / "model.safetensors", kMiB);
       },
       "cannot read config.json in "},
      {"a folder as config.json",
       [&](const fs::path& dir) {
         fs::create_directory(dir / "config.json");
         WriteSparse(dir / "model.safetensors", kMiB);
       },
       "cannot read config.json in "},
      {"a pipe named like weights",
       [&](const fs::path& dir) {
         silero_config(dir);
         ASSERT_EQ(mkfifo((dir / "model.safetensors").c_str(), 0600), 0);
       },
       (std::string(" is not a regular file"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    c.make(dir.path());
    const std::string error = ErrorOf([&] { LoadRequestedVad(dir.path()); });
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
  }
}

TEST(CheckMaxChunkSeconds, RefusesPiecesShorterThanOneVadBlock) {
  const std::string message =
      "vad_max_chunk_seconds must be at least 0.256 (one VAD block of 4096 samples)";
  const std::pair<double, std::string> cases[] = {
      {1e-9, message}, {0.0, message}, {-1.0, message}, {0.2559, message},
      {0.256, ""},     {0.256f, ""},   {30.0, ""},
  };
  for (const auto& [seconds, expected] : cases) {
    SCOPED_TRACE(seconds);
    EXPECT_EQ(ErrorOf([&] { CheckMaxChunkSeconds(seconds); }), expected);
  }
}

TEST(LoadRequestedVad, LoadsWeightsUpToTheBound) {
  test_support::TempDir dir;
  test_support::WriteSileroVadDir(dir.path(), /*seed=*/3);
  const auto vad = LoadRequestedVad(dir.path());
  EXPECT_EQ(vad->PredictProbabilities(std::vector<float>(1024, 0.1f)).size(), 2u);

  // Exactly 64 MiB passes the bound; the zeros then fail as weights, with the reader's error.
  WriteSparse(dir.path() / "zeros.safetensors",
              kMaxRequestedVadBytes - fs::file_size(dir.path() / "model.safetensors"));
  const std::string error = ErrorOf([&] { LoadRequestedVad(dir.path()); });
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(error.find("VAD model files in "), std::string::npos) << error;
}

TEST(CachedVad, KeepsOneModelWithItsDirectory) {
  test_support::TempDir root;
  const std::string a = (root.path() / "a").native();
  const std::string b = (root.path() / "b").native();
  test_support::WriteSileroVadDir(a, /*seed=*/1);
  test_support::WriteSileroVadDir(b, /*seed=*/2);
  std::unique_ptr<silero_vad::SileroVAD> cached;
  std::string cached_directory;

  const silero_vad::SileroVAD* first = &CachedVad(cached, cached_directory, a);
  EXPECT_EQ(first, cached.get());
  EXPECT_EQ(cached_directory, a);

  // The same text again uses the cached model without looking at the directory.
  fs::remove_all(a);
  EXPECT_EQ(&CachedVad(cached, cached_directory, a), first);

  // Another directory replaces it.
  const silero_vad::SileroVAD* second = &CachedVad(cached, cached_directory, b);
  EXPECT_EQ(second, cached.get());
  EXPECT_EQ(cached_directory, b);

  // The same folder spelt differently is another directory, loaded anew.
  CachedVad(cached, cached_directory, b + "/");
  EXPECT_EQ(cached_directory, b + "/");

  // A failed load leaves neither the old model nor its name behind; the deleted directory is
  // then loaded anew and fails too.
  for (const std::string& failing : {(root.path() / "missing").native(), a}) {
    SCOPED_TRACE(failing);
    EXPECT_THROW(CachedVad(cached, cached_directory, failing), std::runtime_error);
    EXPECT_EQ(cached, nullptr);
    EXPECT_EQ(cached_directory, "");
  }
  CachedVad(cached, cached_directory, b);
  EXPECT_NE(cached, nullptr);
  EXPECT_EQ(cached_directory, b);
}

}  // namespace
}  // namespace cohere_stt
