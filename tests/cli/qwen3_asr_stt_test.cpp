// qwen3_asr_stt: the options its command lines build, in process, and its five modes as a user
// runs them, on the deterministic Qwen3-ASR model.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/qwen3_asr_stt.h"
#include "tests/support/child_process.h"
#include "tests/support/python.h"
#include "tests/support/qwen3_asr_dir.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_writer.h"

namespace cli {
namespace {

using nlohmann::json;
using qwen3_asr::AudioLayout;

// Path of the tool's binary, taken from a build macro; it is used both to launch the program and
// as the prefix that every expected error message starts with, as in kProgram + ": cannot read
// ...".
const std::string kProgram = QWEN3_ASR_STT;
// The deterministic model's transcript of any audio.
constexpr char kText[] = " hello world hi there la!";

// Calls ScanQwen3AsrStt in process with a null-terminated argv whose first entry is the program
// name. The name is inserted before any pointer is taken, because inserting could reallocate the
// strings and leave earlier data() pointers dangling. `arguments` is a by-value local that is not
// resized afterwards, so every pointer stays valid for the call.
Qwen3AsrSttCommand Scan(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "qwen3_asr_stt");
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  return ScanQwen3AsrStt(static_cast<int>(arguments.size()), argv.data());
}

// Each case gives a command line and the options it must build. Only the exact text "tavu_app"
// selects that layout, and any later --layout value overrides it, so an unknown value falls back
// to the reference layout. A language code maps to its name ("en" gives "English"), a name is
// trimmed, and a blank or empty value clears an earlier one.
TEST(ScanQwen3AsrStt, BuildsTheOptionsOfEachCommandLine) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    AudioLayout layout;
    std::optional<std::string> language;
    std::optional<int> max_new_tokens;
    bool stop_at_end_of_text;
    bool stop_on_token_loop;
    std::vector<std::string> inputs;
  };
  constexpr auto kReference = AudioLayout::kReference;
  constexpr auto kTavuApp = AudioLayout::kTavuApp;
  // A budget is read leniently from its leading digits ("12abc" gives 12), and a negative one is
  // kept. The two stop switches take no value, so the argument after one stays an input. Unknown
  // options and repeated paths are kept as inputs, in their order.
  const std::vector<Case> cases = {
      {"defaults", {}, kReference, {}, {}, false, false, {}},
      {"tavu_app", {"--layout", "tavu_app"}, kTavuApp, {}, {}, false, false, {}},
      {"only the exact name", {"--layout", "TAVU_APP"}, kReference, {}, {}, false, false, {}},
      {"any other text",
       {"--layout", "tavu_app", "--layout", "x"},
       kReference,
       {},
       {},
       false,
       false,
       {}},
      {"a code", {"--language", "en"}, kReference, "English", {}, false, false, {}},
      {"an unknown name", {"--language", " Klingon "}, kReference, "Klingon", {}, false, false, {}},
      {"a blank language clears",
       {"--language", "en", "--language", " "},
       kReference,
       {},
       {},
       false,
       false,
       {}},
      {"an empty language clears",
       {"--language", "de", "--language", ""},
       kReference,
       {},
       {},
       false,
       false,
       {}},
      {"negative budget passed on",
       {"--max-new-tokens", "-1"},
       kReference,
       {},
       -1,
       false,
       false,
       {}},
      {"lenient budget", {"--max-new-tokens", "12abc"}, kReference, {}, 12, false, false, {}},
      {"switches take no value",
       {"--stop-at-end-of-text", "a.wav", "--stop-on-token-loop"},
       kReference,
       {},
       {},
       true,
       true,
       {"a.wav"}},
      {"unknown options are inputs",
       {"--bogus", "a.wav", "a.wav"},
       kReference,
       {},
       {},
       false,
       false,
       {"--bogus", "a.wav", "a.wav"}},
  };
  // Beyond the table's columns, every one of these lines must leave the prompt unset, prefix_ids
  // empty and the mode at transcribe.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto command = Scan(c.arguments);
    EXPECT_EQ(command.options.audio_layout, c.layout);
    EXPECT_EQ(command.options.language, c.language);
    EXPECT_EQ(command.options.max_new_tokens, c.max_new_tokens);
    EXPECT_EQ(command.options.stop_at_end_of_text, c.stop_at_end_of_text);
    EXPECT_EQ(command.options.stop_on_token_loop, c.stop_on_token_loop);
    EXPECT_FALSE(command.options.prompt.has_value());
    EXPECT_TRUE(command.options.prefix_ids.empty());
    EXPECT_EQ(command.inputs, c.inputs);
    EXPECT_EQ(command.mode(), Qwen3AsrSttMode::kTranscribe);
  }
}

// The mode precedence these cases show is dump-mel-filters, then encode-lines, then profile, then
// encode, then transcribe. An empty value for --encode-lines or --dump-mel-filters selects
// nothing, so the last case falls through to transcribe. An empty --encode value still selects
// encode mode.
TEST(ScanQwen3AsrStt, ChoosesTheFirstModeThatApplies) {
  const std::vector<std::pair<std::vector<std::string>, Qwen3AsrSttMode>> cases = {
      {{"--encode", "x", "--profile", "--encode-lines", "l", "--dump-mel-filters", "d", "a.wav"},
       Qwen3AsrSttMode::kDumpMelFilters},
      {{"--dump-mel-filters", "", "--encode-lines", "l", "--profile", "--encode", "x"},
       Qwen3AsrSttMode::kEncodeLines},
      {{"--encode-lines", "", "--encode", "", "--profile"}, Qwen3AsrSttMode::kProfile},
      {{"--encode", ""}, Qwen3AsrSttMode::kEncode},
      {{"--encode-lines", "", "--dump-mel-filters", ""}, Qwen3AsrSttMode::kTranscribe},
  };
  for (const auto& [arguments, mode] : cases) {
    SCOPED_TRACE(arguments.front());
    EXPECT_EQ(Scan(arguments).mode(), mode);
  }
  // The empty --encode text is stored as given, so encoding the empty string is a real request.
  EXPECT_EQ(Scan({"--encode", ""}).encode, "");
}

// The black-box tests share one model directory and a few WAV files.
class Qwen3AsrStt : public testing::Test {
 protected:
  // Runs once for the whole suite. It writes the deterministic model with the
  // kHelloWorldSuccessors table and a one-second file of 16000 samples, a square wave of ±0.25
  // with a period of 32 samples. Every test after this reads these files through dir_.
  static void SetUpTestSuite() {
    dir_ = new test_support::TempDir;
    test_support::WriteDeterministicQwen3Asr(dir_->path() / "model",
                                             test_support::kHelloWorldSuccessors);
    std::vector<float> one_second(16000);
    for (std::size_t i = 0; i < one_second.size(); ++i)
      one_second[i] = i % 32 < 16 ? 0.25f : -0.25f;
    dir_->Write("good.wav", test_support::WavBytes(one_second));
  }
  // dir_ is a raw static pointer so that the directory outlives each test; deleting it removes the
  // model and the WAV files.
  static void TearDownTestSuite() { delete dir_; }

  static std::string Model() { return (dir_->path() / "model").string(); }
  static std::string Good() { return (dir_->path() / "good.wav").string(); }
  static std::filesystem::path Path(const std::string& name) { return dir_->path() / name; }

  // Runs the tool on the model with the given arguments.
  static test_support::ProgramRun Tool(std::vector<std::string> arguments) {
    // RunProgramOnModel launches the binary as a child process pointed at Model(). The result
    // carries the exit status and the captured stdout and stderr as status, out and err.
    return test_support::RunProgramOnModel(kProgram, Model(), std::move(arguments));
  }

  // Splits on '\n' with getline, so a trailing newline adds no empty last entry and the count
  // equals the number of result lines.
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  static test_support::TempDir* dir_;
};

// Stays null until SetUpTestSuite runs.
test_support::TempDir* Qwen3AsrStt::dir_ = nullptr;

// Successful transcribing runs must write exactly this one line to stderr; the number pattern
// accepts decimals and exponents.
const std::regex kLoaded("loaded in [0-9.e+-]+ s\n");

// The sorted, compact result line of a file, with any "seconds" value.
std::regex ResultLine(const std::string& file, const std::string& finish, int tokens,
                      const std::string& language, const std::string& text) {
  // JSON-encodes the string, adding quotes and escapes, then backslash-escapes regex
  // metacharacters so the text matches literally. For example, a path ending in "good.wav" becomes
  // "\"...good\\.wav\"".
  const auto quoted = [](const std::string& s) {
    return std::regex_replace(json(s).dump(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
  };
  // The expected line is compact, with its keys in alphabetical order. Passing "null" for the
  // language expects a JSON null, and any number is accepted for "seconds".
  return std::regex("\\{\"file\":" + quoted(file) + ",\"finish_reason\":\"" + finish +
                    "\",\"generated_token_count\":" + std::to_string(tokens) +
                    ",\"language\":" + (language == "null" ? "null" : quoted(language)) +
                    ",\"seconds\":[0-9.e+-]+,\"text\":" + quoted(text) + "\\}");
}

TEST_F(Qwen3AsrStt, TranscribesEachFileOnALine) {
  // The switch placed between the two paths consumes neither of them, so both files give a result
  // line. Each line reports 9 tokens with finish reason "stop".
  const auto run = Tool({Good(), "--stop-at-end-of-text", Good()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(std::regex_match(run.err, kLoaded)) << run.err;
  const auto lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 2u) << run.out;
  for (const auto& line : lines) {
    EXPECT_TRUE(std::regex_match(line, ResultLine(Good(), "stop", 9, "English", kText))) << line;
  }
}

// Without "--model-path" the model, its tokenizer and its weights are those of the working
// directory.
TEST_F(Qwen3AsrStt, LoadsTheWorkingDirectoryWithoutModelPath) {
  // RunProgramIn starts the tool with the model directory as its working directory and passes no
  // --model-path.
  const auto run = test_support::RunProgramIn(Model(), kProgram, {Good()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(std::regex_match(run.err, kLoaded)) << run.err;
  const auto lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 1u) << run.out;
  EXPECT_TRUE(std::regex_match(lines[0], ResultLine(Good(), "stop", 9, "English", kText)))
      << lines[0];
}

TEST_F(Qwen3AsrStt, LoadsAndEndsWithoutInputs) {
  // With no input files the tool still loads the model, exits 0 and prints nothing to stdout.
  const auto run = Tool({"--language", "en"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(std::regex_match(run.err, kLoaded)) << run.err;
}

TEST_F(Qwen3AsrStt, StopsAtTheFirstUnusableFile) {
  const auto missing = Path("missing.wav").string();
  // The files are handled in order: two lines come out, then the missing file ends the run with
  // status 1 and the fourth file is never read. A missing file gets the same message as one that
  // is not a WAV file.
  const auto run = Tool({Good(), Good(), missing, Good()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(Lines(run.out).size(), 2u) << run.out;
  EXPECT_TRUE(std::regex_match(run.err, std::regex("loaded in [0-9.e+-]+ s\n" + kProgram +
                                                   ": audio must be a RIFF/WAVE file\n")))
      << run.err;

  // An unknown option is an input path like any other.
  const auto bogus = Tool({"--bogus"});
  // "--bogus" is opened as a path and fails like any other file that is not a RIFF/WAVE file.
  EXPECT_EQ(bogus.status, 1);
  EXPECT_EQ(bogus.out, "");
  EXPECT_NE(bogus.err.find(": audio must be a RIFF/WAVE file\n"), std::string::npos) << bogus.err;
}

TEST_F(Qwen3AsrStt, PassesItsOptionsToTheTranscriber) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string finish;
    int tokens;
    std::string language;
    std::string text;
  };
  // Asking for English gives 6 generated tokens instead of the 9 of an unforced run, and clearing
  // the language again restores 9. A negative budget generates no tokens at all, so finish is
  // "length", the language is null and the text is empty. A budget of three under the tavu_app
  // layout still yields "English", with empty text.
  const std::vector<Case> cases = {
      {"a requested language", {"--language", "en"}, "stop", 6, "English", kText},
      {"the language cleared again",
       {"--language", "en", "--language", ""},
       "stop",
       9,
       "English",
       kText},
      {"a negative budget generates nothing", {"--max-new-tokens", "-1"}, "length", 0, "null", ""},
      {"a budget of three",
       {"--max-new-tokens", "3", "--layout", "tavu_app"},
       "length",
       3,
       "English",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto arguments = c.arguments;
    arguments.push_back(Good());
    const auto run = Tool(arguments);
    EXPECT_EQ(run.status, 0) << run.err;
    const auto lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 1u) << run.out;
    EXPECT_TRUE(
        std::regex_match(lines[0], ResultLine(Good(), c.finish, c.tokens, c.language, c.text)))
        << run.out;
  }

  // 65536 is the largest accepted budget; 65537 fails before any result line is written.
  const auto too_many = Tool({"--max-new-tokens", "65537", Good()});
  EXPECT_EQ(too_many.status, 1);
  EXPECT_EQ(too_many.out, "");
  EXPECT_NE(too_many.err.find(kProgram + ": max_new_tokens must be at most 65536, got 65537\n"),
            std::string::npos)
      << too_many.err;

  // A value option given as the last argument is an error. stderr holds only this message, with no
  // load line, so the check comes before the model is loaded.
  const auto no_value = Tool({Good(), "--max-new-tokens"});
  EXPECT_EQ(no_value.status, 1);
  EXPECT_EQ(no_value.out, "");
  EXPECT_EQ(no_value.err, kProgram + ": --max-new-tokens needs a value\n");

  // A value with no leading digits is refused, unlike "12abc" in the scan table.
  const auto no_number = Tool({"--max-new-tokens", "abc", Good()});
  EXPECT_EQ(no_number.status, 1);
  EXPECT_EQ(no_number.err, kProgram + ": --max-new-tokens needs a number, got abc\n");
}

using test_support::ReadFloats;

TEST_F(Qwen3AsrStt, DumpsTheFilterBankAndWindowOnly) {
  // RunProgram passes no model path here, so this mode needs no model. The other mode options and
  // the input file are ignored, and nothing is printed on either stream.
  const auto dump = Path("filters.f32");
  // The other modes and the inputs are ignored, and no model is needed.
  const auto run = test_support::RunProgram(
      kProgram, {"--encode", "x", "--dump-mel-filters", dump.string(), "--profile", Good()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  // The byte size is checked first; the value-by-value comparison with the reference follows.
  ASSERT_EQ(std::filesystem::file_size(dump), 104512u);

  // The Python reference reads a task file naming two outputs, the 128 filters and the window.
  // Their values are concatenated in that order to match the layout of the dump.
  test_support::TempDir reference;
  const auto tasks =
      reference.Write("tasks", "filters 128 " + (reference.path() / "f").string() + "\nwindow " +
                                   (reference.path() / "w").string() + "\n");
  test_support::RunPython("tests/core/log_mel_reference.py", {tasks.string()});
  auto expected = ReadFloats(reference.path() / "f");
  const auto window = ReadFloats(reference.path() / "w");
  expected.insert(expected.end(), window.begin(), window.end());
  const auto actual = ReadFloats(dump);
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    // Each value must agree with the reference within 1e-6.
    ASSERT_NEAR(actual[i], expected[i], 1e-6) << "value " << i;
  }

  // The target sits under a regular file, so it cannot be created, and the tool reports "cannot
  // write" with status 1.
  const auto under_file = (dir_->Write("regular", "x") / "filters.f32").string();
  const auto failed = test_support::RunProgram(kProgram, {"--dump-mel-filters", under_file});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, kProgram + ": cannot write " + under_file + "\n");
}

// Ids and decodings of the texts by the independent tokenizer reference.
struct Reference {
  // One id list per text, plus its decoding with special tokens kept and with them skipped.
  std::vector<std::vector<int>> ids;
  std::vector<std::string> decoded;
  std::vector<std::string> decoded_skip;
};

// Turns pairs of hex digits into bytes, which is how the tokenizer reference returns decoded text;
// a trailing odd digit is dropped.
std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Makes two round trips to the Python tokenizer. The first encodes the hex-encoded texts. The
// second decodes each resulting id list twice, with skip_special false and then true.
Reference Tokenized(const std::string& model, const std::vector<std::string>& texts) {
  json request = {{"encode", json::array()}, {"decode", json::array()}};
  for (const auto& text : texts) request["encode"].push_back(test_support::ToHex(text));
  test_support::TempDir dir;
  auto file = dir.Write("request.json", request.dump());
  auto answer = json::parse(
      test_support::RunPython("tests/core/tokenizer_reference.py", {model, file.string()}));
  Reference reference;
  reference.ids = answer["encode"].get<std::vector<std::vector<int>>>();
  // The encode list is cleared so the second request only decodes.
  request["encode"] = json::array();
  for (const auto& ids : reference.ids) {
    request["decode"].push_back({{"ids", ids}, {"skip_special", false}});
    request["decode"].push_back({{"ids", ids}, {"skip_special", true}});
  }
  file = dir.Write("request.json", request.dump());
  answer = json::parse(
      test_support::RunPython("tests/core/tokenizer_reference.py", {model, file.string()}));
  // The decode answers alternate kept/skipped per id list, so they are read in pairs at i and i +
  // 1.
  for (std::size_t i = 0; i < answer["decode"].size(); i += 2) {
    reference.decoded.push_back(FromHex(answer["decode"][i]));
    reference.decoded_skip.push_back(FromHex(answer["decode"][i + 1]));
  }
  return reference;
}

TEST_F(Qwen3AsrStt, EncodesLikeTheReferenceTokenizer) {
  // The texts cover plain words, special-token markers, non-ASCII bytes, quotes with a tab, and
  // the empty string.
  const std::vector<std::string> texts = {
      "hello world",
      "<|im_start|>user\n<|audio_pad|><|audio_pad|>hi<|im_end|>",
      "language English<asr_text> hello there",
      "h\xC3\xA9llo \xE2\x9C\x93 \"quoted\"\ttab",
      "",
  };
  const auto reference = Tokenized(Model(), texts);

  std::string lines;
  // Encode-lines mode reads one JSON string per line, so each text is written JSON-quoted.
  for (const auto& text : texts) lines += json(text).dump() + "\n";
  const auto file = dir_->Write("lines.txt", lines);
  // --encode-lines wins over --encode and the audio input, and this mode writes nothing to stderr.
  const auto run = Tool({"--encode-lines", file.string(), "--encode", "x", Good()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const auto out = Lines(run.out);
  ASSERT_EQ(out.size(), texts.size()) << run.out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    const json expected = {{"decoded", reference.decoded[i]},
                           {"decoded_skip", reference.decoded_skip[i]},
                           {"ids", reference.ids[i]}};
    // The dump is compact with ensure_ascii off, so non-ASCII text appears as raw bytes. The keys
    // appear in the order decoded, decoded_skip, ids.
    EXPECT_EQ(out[i], expected.dump(-1, ' ', false));

    // Encode mode prints only the id array as one JSON line.
    const auto encoded = Tool({"--encode", texts[i], Good()});
    EXPECT_EQ(encoded.status, 0) << encoded.err;
    EXPECT_EQ(encoded.out, json(reference.ids[i]).dump() + "\n");
  }
}

// Each mode that prints to stdout is checked: encode, encode-lines and transcribing.
TEST_F(Qwen3AsrStt, ReportsAStandardOutputItCannotWrite) {
  const std::string lines = dir_->Write("one.txt", "\"a\"\n").string();
  const std::vector<std::vector<std::string>> commands = {
      {"--encode", "x"}, {"--encode-lines", lines}, {Good()}};
  for (const auto& arguments : commands) {
    SCOPED_TRACE(arguments.front());
    // The command goes through /bin/sh so that stdout can be redirected to /dev/full, where every
    // write fails. Each argument is single-quoted so the shell passes it unchanged.
    std::string command = "'" + kProgram + "' --model-path '" + Model() + "'";
    for (const auto& argument : arguments) command += " '" + argument + "'";
    const auto run = test_support::RunProgram("/bin/sh", {"-c", command + " > /dev/full"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(kProgram + ": cannot write standard output\n"), std::string::npos)
        << run.err;
  }
}

TEST_F(Qwen3AsrStt, EncodeLinesFailsWhereTheLinesFail) {
  // The empty second line is not JSON. The first line is still printed, then the run stops with
  // the library's parse error and status 1.
  const auto file = dir_->Write("blank.txt", "\"a\"\n\n\"b\"\n");
  const auto run = Tool({"--encode-lines", file.string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(Lines(run.out).size(), 1u) << run.out;
  EXPECT_NE(run.err.find("parse error"), std::string::npos) << run.err;

  // A number is valid JSON but not a string, so the failure comes from the JSON library's type
  // check.
  const auto number = Tool({"--encode-lines", dir_->Write("number.txt", "\"a\"\n12\n").string()});
  EXPECT_EQ(number.status, 1);
  EXPECT_EQ(Lines(number.out).size(), 1u) << number.out;
  EXPECT_NE(number.err.find("type must be string"), std::string::npos) << number.err;

  // A file that does not open, a folder (opens, but every read fails) and a file whose reads
  // fail (the process's own memory at address 0).
  for (const auto& path :
       {Path("missing.txt").string(), dir_->path().string(), std::string("/proc/self/mem")}) {
    SCOPED_TRACE(path);
    const auto unreadable = Tool({"--encode-lines", path});
    EXPECT_EQ(unreadable.status, 1);
    EXPECT_EQ(unreadable.out, "");
    // Each of the three failures gives only this exact message, with no partial output.
    EXPECT_EQ(unreadable.err, kProgram + ": cannot read " + path + "\n");
  }
}

TEST_F(Qwen3AsrStt, ProfilesThreeRunsOfTheFirstFile) {
  // One second in the tavu_app layout: 16000 / 160 + 1 = 101 frames, and
  // trunc(fl(101 / 100) * 13 + ceil(1 / 8)) = trunc(13.13 + 1) = 14 audio tokens.
  std::string prompt = "<|im_start|>system\n<|im_end|>\n<|im_start|>user\n<|audio_start|>";
  // One audio_pad per audio token, between the audio start and end markers of the chat prompt.
  for (int i = 0; i < 14; ++i) prompt += "<|audio_pad|>";
  prompt += "<|audio_end|><|im_end|>\n<|im_start|>assistant\nlanguage English<asr_text>";
  // n, the prefill length the profile line must report, is the length of the reference tokenizer's
  // ids for this prompt. For 101 frames the reference and tavu_app counts are both 14, so the same
  // prompt holds for the reference layout the run passes.
  const auto n = Tokenized(Model(), {prompt}).ids.front().size();

  // Profiling uses only the first input, so missing.wav is never opened and the run succeeds. The
  // three output lines are three runs of the same file.
  const auto run =
      Tool({"--profile", Good(), Path("missing.wav").string(), "--layout", "reference"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const auto lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 3u) << run.out;
  const std::regex line("samples 1s mel [0-9.e+-]+ms enc [0-9.e+-]+ms prefill\\(" +
                        std::to_string(n) + "\\) [0-9.e+-]+ms decode [0-9.e+-]+ms/token");
  for (const auto& text : lines) EXPECT_TRUE(std::regex_match(text, line)) << text;

  const auto no_input = Tool({"--profile"});
  EXPECT_EQ(no_input.status, 1);
  EXPECT_EQ(no_input.out, "");
  // Profile mode with no input file fails with this one message.
  EXPECT_EQ(no_input.err, kProgram + ": --profile needs an input file\n");
}

}  // namespace
}  // namespace cli
