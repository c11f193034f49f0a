// The command-line frame in process: the argument scans of the three frames, failures and exit
// statuses, the load line, result lines, stems and the float32 writer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli/frame.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_writer.h"

namespace cli {
namespace {

// Every kind of setting a tool may have, and what the scan made of them.
struct Settings {
  // The scan writes into these fields through references held by the options Options builds, so
  // they must outlive the scan.
  std::string model_path;
  std::optional<std::string> prompt;
  std::optional<int> count;
  double duration = 0.0;
  float threshold = 0.0f;
  bool flag = false;
  bool on = false;

  // Renders every field so that one string comparison checks the whole scan; unset optionals print
  // none, and the prompt is bracketed so an empty prompt prints [] and differs from an unset one.
  std::string Describe() const {
    std::ostringstream text;
    text << "model=" << model_path << " prompt=" << (prompt ? "[" + *prompt + "]" : "none")
         << " count=" << (count ? std::to_string(*count) : "none") << " duration=" << duration
         << " threshold=" << threshold << " flag=" << flag << " on=" << on;
    return text.str();
  }

  // Frame 1 has value options only; the others have a switch as well.
  std::vector<Option> Options(ArgumentFrame frame) {
    // Each helper binds an option name to a field of this object, so a later value for the same
    // name overwrites the earlier one in place.
    std::vector<Option> options = {Text("--model-path", model_path), Text("--prompt", prompt),
                                   Integer("--count", count), Double("--duration", duration),
                                   Float("--threshold", threshold)};
    // Frame 1 gets a flag that takes a value; the other frames get a switch that takes none,
    // because ScanArguments throws logic_error on a switch in frame 1.
    if (frame == ArgumentFrame::kEveryOptionTakesValue) {
      options.push_back(Flag("--flag", flag));
    } else {
      options.push_back(Switch("--on", on));
    }
    return options;
  }
};

// Names which exception a case expects: ArgumentError, a plain std::invalid_argument that is not
// an ArgumentError, or std::out_of_range.
enum class Outcome { kScanned, kArgumentError, kInvalidArgument, kOutOfRange };

struct ScanCase {
  const char* name;
  ArgumentFrame frame;
  std::vector<std::string> arguments;
  Outcome outcome;
  std::vector<std::string> inputs;  // kScanned
  std::string settings;             // kScanned: Settings::Describe; otherwise the message
};

// Short names for the three frames used in the cases below.
constexpr auto kFrame1 = ArgumentFrame::kEveryOptionTakesValue;
constexpr auto kFrame2 = ArgumentFrame::kExactNames;
constexpr auto kFrame3 = ArgumentFrame::kUnknownAreInputs;

// Expected description when no option was given.
std::string Defaults() { return Settings{}.Describe(); }

// Builds an expected description by applying one change to default settings, so each case states
// only what differs from the defaults.
std::string With(const std::function<void(Settings&)>& change) {
  Settings settings;
  change(settings);
  return settings.Describe();
}

TEST(ScanArguments, FollowsEachFrame) {
  // Frame 1 treats any token after an option name that starts with two dashes as a missing value,
  // and refuses unknown options; frame 2 takes the next token whatever it is; frame 3 passes
  // unknown options through as inputs.
  const std::vector<ScanCase> cases = {
      // Frame 1: every option takes a value.
      {"1: value option last",
       kFrame1,
       {"a.wav", "--model-path"},
       Outcome::kArgumentError,
       {},
       "missing value for --model-path"},
      {"1: value that looks like an option",
       kFrame1,
       {"--model-path", "--duration", "3"},
       Outcome::kArgumentError,
       {},
       "missing value for --model-path"},
      {"1: unknown option with a value",
       kFrame1,
       {"--verbose", "x"},
       Outcome::kArgumentError,
       {},
       "unknown option --verbose"},
      {"1: unknown option last",
       kFrame1,
       {"--verbose"},
       Outcome::kArgumentError,
       {},
       "missing value for --verbose"},
      {"1: stops at the first error",
       kFrame1,
       {"--verbose", "x", "--model-path"},
       Outcome::kArgumentError,
       {},
       "unknown option --verbose"},
      {"1: dashes alone are inputs",
       kFrame1,
       {"-", "-v", "a.wav"},
       Outcome::kScanned,
       {"-", "-v", "a.wav"},
       Defaults()},
      {"1: later value wins, inputs interleaved",
       kFrame1,
       {"a.wav", "--model-path", "m1", "a.wav", "--model-path", "m2"},
       Outcome::kScanned,
       {"a.wav", "a.wav"},
       With([](Settings& s) { s.model_path = "m2"; })},
      {"1: empty value", kFrame1, {"--prompt", ""}, Outcome::kScanned, {}, With([](Settings& s) {
         // An empty value sets the prompt to an empty string rather than leaving it unset.
         s.prompt = "";
       })},
      {"1: flag values", kFrame1, {"--flag", " Yes "}, Outcome::kScanned, {}, With([](Settings& s) {
         // Surrounding spaces and capitals still read as true here, and the next case shows that a
         // later "off" turns the flag back to false.
         s.flag = true;
       })},
      {"1: flag off",
       kFrame1,
       {"--flag", "yes", "--flag", "off"},
       Outcome::kScanned,
       {},
       Defaults()},
      {"1: numbers read leniently",
       kFrame1,
       {"--count", " 12abc", "--duration", "0.5s", "--threshold", "-1e-1x"},
       Outcome::kScanned,
       {},
       With([](Settings& s) {
         // Numbers are read from their leading part and the rest is ignored: " 12abc" gives 12,
         // "0.5s" gives 0.5 and "-1e-1x" gives -0.1.
         s.count = 12;
         s.duration = 0.5;
         s.threshold = -0.1f;
       })},
      {"1: no number",
       kFrame1,
       {"--count", "abc", "--model-path"},
       Outcome::kInvalidArgument,
       {},
       "--count needs a number, got abc"},
      {"1: integer out of range",
       kFrame1,
       {"--count", "2147483648"},
       Outcome::kOutOfRange,
       {},
       "--count is out of range: 2147483648"},
      {"1: float out of range",
       kFrame1,
       {"--threshold", "1e39"},
       Outcome::kOutOfRange,
       {},
       "--threshold is out of range: 1e39"},
      {"1: double out of range",
       kFrame1,
       {"--duration", "1e999"},
       Outcome::kOutOfRange,
       {},
       "--duration is out of range: 1e999"},

      // Frame 2: exact names, unknown options refused.
      {"2: value option last",
       kFrame2,
       {"a.wav", "--prompt"},
       Outcome::kArgumentError,
       {},
       "--prompt needs a value"},
      {"2: value may begin with dashes",
       kFrame2,
       {"--prompt", "--x"},
       Outcome::kScanned,
       {},
       With([](Settings& s) { s.prompt = "--x"; })},
      {"2: unknown option",
       kFrame2,
       {"a.wav", "--verbose", "--prompt"},
       Outcome::kArgumentError,
       {},
       "unknown option --verbose"},
      {"2: switch with a value is unknown",
       kFrame2,
       {"--on=1"},
       Outcome::kArgumentError,
       {},
       "unknown option --on=1"},
      {"2: switch takes no value",
       kFrame2,
       {"--on", "a.wav", "--on"},
       Outcome::kScanned,
       {"a.wav"},
       With([](Settings& s) { s.on = true; })},
      {"2: dashes alone are inputs",
       kFrame2,
       {"-", "-v"},
       Outcome::kScanned,
       {"-", "-v"},
       Defaults()},
      {"2: numbers",
       kFrame2,
       {"--count", "-7x", "--count", "12abc"},
       Outcome::kScanned,
       {},
       With([](Settings& s) { s.count = 12; })},
      {"2: no number",
       kFrame2,
       {"--count", "x12"},
       Outcome::kInvalidArgument,
       {},
       "--count needs a number, got x12"},
      {"2: out of range",
       kFrame2,
       {"--count", "-99999999999"},
       Outcome::kOutOfRange,
       {},
       "--count is out of range: -99999999999"},

      // Frames 3 and 4: unknown arguments are inputs, a missing value is a plain failure.
      {"3: unknown options are inputs",
       kFrame3,
       {"--verbose", "--bogus", "a.wav"},
       Outcome::kScanned,
       {"--verbose", "--bogus", "a.wav"},
       Defaults()},
      {"3: value option last",
       kFrame3,
       {"a.wav", "--count"},
       Outcome::kInvalidArgument,
       {},
       "--count needs a value"},
      {"3: value may begin with dashes",
       kFrame3,
       {"--model-path", "--on", "--on"},
       Outcome::kScanned,
       {},
       With([](Settings& s) {
         s.model_path = "--on";
         s.on = true;
       })},
      {"3: repeats",
       kFrame3,
       {"--prompt", "a", "x.wav", "--prompt", "", "x.wav"},
       Outcome::kScanned,
       {"x.wav", "x.wav"},
       With([](Settings& s) { s.prompt = ""; })},
      {"3: no number",
       kFrame3,
       {"--duration", "abc"},
       Outcome::kInvalidArgument,
       {},
       "--duration needs a number, got abc"},
      {"3: out of range",
       kFrame3,
       {"--threshold", "-1e40"},
       Outcome::kOutOfRange,
       {},
       "--threshold is out of range: -1e40"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings settings;
    // Builds a main-style argv: the program name first, then the case's arguments, then a null
    // pointer, so argc is one more than the argument count.
    std::vector<std::string> storage = {"tool"};
    storage.insert(storage.end(), c.arguments.begin(), c.arguments.end());
    std::vector<char*> argv;
    // The pointers aim into storage's strings, so storage must not change after this loop.
    for (auto& argument : storage) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // Options is called inside the lambda so the bindings point at this case's fresh settings.
    const auto scan = [&] {
      return ScanArguments(static_cast<int>(storage.size()), argv.data(), c.frame,
                           settings.Options(c.frame));
    };
    // Each branch expects its own exception type; a scan that returns where a failure was expected
    // is reported as "no failure".
    switch (c.outcome) {
      case Outcome::kScanned:
        EXPECT_EQ(scan(), c.inputs);
        EXPECT_EQ(settings.Describe(), c.settings);
        break;
      case Outcome::kArgumentError:
        try {
          scan();
          ADD_FAILURE() << "no failure";
        } catch (const ArgumentError& error) {
          EXPECT_STREQ(error.what(), c.settings.c_str());
        }
        break;
      case Outcome::kInvalidArgument:
        try {
          scan();
          ADD_FAILURE() << "no failure";
        } catch (const ArgumentError& error) {
          // An ArgumentError here is a failure, since Run maps it to status 2, not the status 1 a
          // plain invalid argument gets.
          ADD_FAILURE() << "an argument error (status 2): " << error.what();
        } catch (const std::invalid_argument& error) {
          EXPECT_STREQ(error.what(), c.settings.c_str());
        }
        break;
      case Outcome::kOutOfRange:
        try {
          scan();
          ADD_FAILURE() << "no failure";
        } catch (const std::out_of_range& error) {
          EXPECT_STREQ(error.what(), c.settings.c_str());
        }
        break;
    }
  }
}

// A switch in frame 1 is a fault in the tool's own option list, so it throws logic_error rather
// than an argument error.
TEST(ScanArguments, RefusesSwitchesInTheFirstFrame) {
  bool on = false;
  std::string program = "tool";
  char* argv[] = {program.data(), nullptr};
  EXPECT_THROW(ScanArguments(1, argv, kFrame1, {Switch("--on", on)}), std::logic_error);
}

// Run returns the body's value when the body returns; otherwise it writes the program name, a
// colon and the message to the error stream and returns 2 for ArgumentError and 1 for any other
// failure, including one that is not a standard exception.
TEST(Run, MapsFailuresToStatuses) {
  struct RunCase {
    const char* name;
    std::function<int()> body;
    int status;
    std::string errors;
  };
  const std::vector<RunCase> cases = {
      {"returns", [] { return 0; }, 0, ""},
      {"argument error", []() -> int { throw ArgumentError("unknown option --x"); }, 2,
       "./tool: unknown option --x\n"},
      {"plain invalid argument",
       []() -> int { throw std::invalid_argument("--count needs a value"); }, 1,
       "./tool: --count needs a value\n"},
      {"runtime error", []() -> int { throw std::runtime_error("cannot write /dev/full"); }, 1,
       "./tool: cannot write /dev/full\n"},
      {"not a standard exception", []() -> int { throw 3; }, 1, "./tool: unknown failure\n"},
  };
  std::string program = "./tool";
  char* argv[] = {program.data(), nullptr};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream errors;
    EXPECT_EQ(cli::Run(1, argv, c.body, errors), c.status);
    EXPECT_EQ(errors.str(), c.errors);
  }
}

// 3'214'870'000 ns is 3.21487 s; 12'000 ns is 0.000012 s, written as 1.2e-05; zero is written as
// 0.
TEST(LoadTimed, WritesTheLoadLine) {
  EXPECT_EQ(SecondsText(std::chrono::nanoseconds(3'214'870'000)), "3.21487");
  EXPECT_EQ(SecondsText(std::chrono::nanoseconds(12'000)), "1.2e-05");
  EXPECT_EQ(SecondsText(std::chrono::nanoseconds(12'500'000'000)), "12.5");
  EXPECT_EQ(SecondsText(std::chrono::nanoseconds(0)), "0");

  std::ostringstream errors;
  bool loaded = false;
  // LoadTimed runs the load once and then writes its "loaded in ... s" line to the given stream,
  // whose time varies, so only its shape is matched.
  LoadTimed([&] { loaded = true; }, errors);
  EXPECT_TRUE(loaded);
  EXPECT_TRUE(std::regex_match(errors.str(), std::regex("loaded in [0-9.e+-]+ s\n")))
      << errors.str();
}

// The text holds a two-byte letter, quotes, a backslash, a line feed and a control byte so that
// escaping can be checked; one segment has every field set.
qwen3_asr::TranscriptionResult SampleResult() {
  qwen3_asr::TranscriptionResult result;
  result.text = "h\xC3\xA9llo \"q\" \\ \n\x01";
  result.generated_token_count = 3;
  result.finish_reason = qwen3_asr::FinishReason::kLength;
  qwen3_asr::SpeakerSegment segment;
  segment.start = 0.25;
  segment.end = 1.5;
  segment.speaker = "S1";
  segment.text = "hi";
  segment.emotion = "happy";
  result.segments.push_back(segment);
  return result;
}

TEST(ResultLine, OrdersKeysAndEscapesOnlyWhatJsonNeeds) {
  const auto result = SampleResult();
  const std::string file = "r\xC3\xA4ksm\xC3\xB6rg\xC3\xA5s \xE2\x9C\x93.wav";
  // Only the quotes, the backslash, the line feed and the control byte are escaped; the non-ASCII
  // letter stays as its raw UTF-8 bytes, as does the file name.
  const std::string text = "\"h\xC3\xA9llo \\\"q\\\" \\\\ \\n\\u0001\"";
  // Default options give keys in sorted order, no segments key, null for an unset language and 0.5
  // seconds.
  EXPECT_EQ(ResultLine(file, result, 0.5, {}),
            "{\"file\":\"" + file +
                "\",\"finish_reason\":\"length\",\"generated_token_count\":3,"
                "\"language\":null,\"seconds\":0.5,\"text\":" +
                text + "}");

  ResultLineOptions sorted;
  sorted.segments = true;
  auto with_language = result;
  with_language.language = "English";
  // With segments on, the segments array sits in its sorted place and each segment's keys are
  // sorted too; 2.0 keeps its ".0".
  EXPECT_EQ(ResultLine("a.wav", with_language, 2.0, sorted),
            "{\"file\":\"a.wav\",\"finish_reason\":\"length\",\"generated_token_count\":3,"
            "\"language\":\"English\",\"seconds\":2.0,\"segments\":[{\"emotion\":\"happy\","
            "\"end\":1.5,\"speaker\":\"S1\",\"start\":0.25,\"text\":\"hi\"}],\"text\":" +
                text + "}");

  // Insertion order puts file and text first, the fields in their own order, and seconds last.
  ResultLineOptions inserted = sorted;
  inserted.insertion_order = true;
  EXPECT_EQ(
      ResultLine("a.wav", result, 0.125, inserted),
      "{\"file\":\"a.wav\",\"text\":" + text +
          ",\"language\":null,"
          "\"generated_token_count\":3,\"finish_reason\":\"length\",\"segments\":[{\"start\":0.25,"
          "\"end\":1.5,\"speaker\":\"S1\",\"text\":\"hi\",\"emotion\":\"happy\"}],"
          "\"seconds\":0.125}");

  // Text or a file name that is not valid UTF-8 cannot be written as JSON, so the JSON library's
  // type_error escapes under either key order.
  auto broken = result;
  broken.text = "ab\xFF";
  EXPECT_THROW(ResultLine("a.wav", broken, 0.5, {}), nlohmann::json::type_error);
  EXPECT_THROW(ResultLine("\xC3.wav", result, 0.5, inserted), nlohmann::json::type_error);
}

// Each call writes the line and a newline; once the stream has failed, the call throws instead of
// dropping the line.
TEST(WriteLine, WritesWholeFlushedLinesAndReportsFailedOnes) {
  std::ostringstream out;
  WriteLine("{\"a\":1}", out);
  EXPECT_EQ(out.str(), "{\"a\":1}\n");
  out.setstate(std::ios::badbit);
  try {
    WriteLine("x", out);
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "cannot write standard output");
  }
}

TEST(TranscribeFiles, WritesWholeLinesUntilTheFirstFailure) {
  test_support::TempDir dir;
  // Every file holds the same 160 samples, so the sizes the transcriber saw count how many files
  // it reached.
  const auto wav = test_support::WavBytes(std::vector<float>(160, 0.25f));
  const std::string good = dir.Write("good.wav", wav).string();
  // A file name that is not UTF-8 cannot be written as JSON: no part of its line appears.
  const std::string bad = dir.Write("bad\xFF.wav", wav).string();
  std::vector<std::size_t> sizes;
  const auto transcribe = [&](const std::vector<float>& samples) {
    sizes.push_back(samples.size());
    qwen3_asr::TranscriptionResult result;
    result.text = "ok";
    return result;
  };
  testing::internal::CaptureStdout();
  // The bad file is read and transcribed, giving the third 160, before its line fails; the fourth
  // file is never reached and only two lines are written.
  EXPECT_THROW(TranscribeFiles({good, good, bad, good}, transcribe, {}),
               nlohmann::json::type_error);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(sizes, (std::vector<std::size_t>{160, 160, 160}));
  const std::regex line("\\{\"file\":\"" + good +
                        "\",\"finish_reason\":\"stop\",\"generated_token_count\":0,"
                        "\"language\":null,\"seconds\":[0-9.e+-]+,\"text\":\"ok\"\\}\n");
  // Splits the output at the first newline so that each of the two lines must match whole.
  const auto first_end = out.find('\n') + 1;
  EXPECT_TRUE(std::regex_match(out.substr(0, first_end), line)) << out;
  EXPECT_TRUE(std::regex_match(out.substr(first_end), line)) << out;

  testing::internal::CaptureStdout();
  try {
    // The missing file fails while being read, after the first line has been written, and the last
    // file is never read.
    TranscribeFiles({good, (dir.path() / "missing.wav").string(), good}, transcribe, {});
    ADD_FAILURE() << "no failure";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "audio must be a RIFF/WAVE file");
  }
  const std::string lines = testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
}

// Stem drops the folders and only the last extension: "talk.2024.wav" keeps ".2024", a path ending
// in a slash gives an empty stem, and a name starting with a dot stays whole.
TEST(Stem, DropsFoldersAndTheLastExtension) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"rec/day1/talk.wav", "talk"},
      {"talk.2024.wav", "talk.2024"},
      {"../x.wav", "x"},
      {"dir/", ""},
      {"talk", "talk"},
      {"/abs/.hidden", ".hidden"},
  };
  for (const auto& [path, stem] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Stem(path), stem);
  }
}

// memcpy puts the exact bit patterns into the floats, and the file must hold each 32-bit pattern
// with its lowest byte first, six floats giving 24 bytes.
TEST(Write, WritesRawLittleEndianFloats) {
  test_support::TempDir dir;
  const auto path = dir.path() / "values.f32";
  std::uint32_t bits[] = {0x3F800000u, 0xC0200000u, 0x80000000u,
                          0x7F7FFFFFu, 0x00000001u, 0x7FC00000u};
  std::vector<float> values(std::size(bits));
  std::memcpy(values.data(), bits, sizeof(bits));
  Write(values, path);
  EXPECT_EQ(test_support::ReadFile(path), std::string("\x00\x00\x80\x3F"
                                                      "\x00\x00\x20\xC0"
                                                      "\x00\x00\x00\x80"
                                                      "\xFF\xFF\x7F\x7F"
                                                      "\x01\x00\x00\x00"
                                                      "\x00\x00\xC0\x7F",
                                                      24));
  // An existing file is truncated; an empty vector gives an empty file.
  Write({2.0f}, path);
  EXPECT_EQ(test_support::ReadFile(path), std::string("\x00\x00\x00\x40", 4));
  Write({}, path);
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  // WriteText writes the string unchanged, replacing what Write left there.
  WriteText("[]\n", path);
  EXPECT_EQ(test_support::ReadFile(path), "[]\n");
}

// A path under a regular file cannot be opened, and /dev/full opens but every write fails; both
// must give "cannot write" and the path.
TEST(Write, ReportsFilesItCannotWrite) {
  test_support::TempDir dir;
  const auto regular = dir.Write("regular", "x");
  const std::vector<std::filesystem::path> paths = {regular / "values.f32", "/dev/full"};
  for (const auto& path : paths) {
    SCOPED_TRACE(path.string());
    try {
      Write({1.0f, 2.0f}, path);
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(error.what(), "cannot write " + path.string());
    }
    EXPECT_THROW(WriteText("{}", path), std::runtime_error);
  }
}

// Missing parents are created and an existing folder is accepted; an empty name is an invalid
// argument, while a path under a file, or naming a file, cannot be made and is a runtime error.
TEST(MakeOutputFolder, CreatesParentsAndRefusesWhatItCannotMake) {
  test_support::TempDir dir;
  const auto nested = dir.path() / "a" / "b";
  MakeOutputFolder(nested.string());
  EXPECT_TRUE(std::filesystem::is_directory(nested));
  MakeOutputFolder(nested.string());
  EXPECT_THROW(MakeOutputFolder(""), std::invalid_argument);
  const auto regular = dir.Write("regular", "x");
  try {
    MakeOutputFolder((regular / "out").string());
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(error.what(), "cannot create folder " + (regular / "out").string());
  }
  EXPECT_THROW(MakeOutputFolder(regular.string()), std::runtime_error);
}

// ReadBytes gives an empty string for a missing file and for a folder, so ReadWav then fails with
// the same message as any input that is not RIFF/WAVE.
TEST(ReadWav, TreatsUnreadableFilesAsEmpty) {
  test_support::TempDir dir;
  EXPECT_EQ(ReadBytes((dir.path() / "missing.wav").string()), "");
  EXPECT_EQ(ReadBytes(dir.path().string()), "");
  const auto wav = dir.Write("a.wav", test_support::WavBytes({0.5f, -0.5f}));
  EXPECT_EQ(ReadWav(wav.string()).size(), 2u);
  for (const auto& path : {(dir.path() / "missing.wav").string(), dir.path().string()}) {
    SCOPED_TRACE(path);
    try {
      ReadWav(path);
      ADD_FAILURE() << "no failure";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "audio must be a RIFF/WAVE file");
    }
  }
}

}  // namespace
}  // namespace cli
