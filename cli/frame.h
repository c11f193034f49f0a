#pragma once

// The command-line frame every tool's main is built on: the argument scan, the handling of
// failures and exit statuses, the timed model load, reading WAV inputs, the transcribers' JSON
// result lines, and the files the analysis tools write.
//
// A tool reads in this order:
//
//   int main(int argc, char** argv) {
//     return cli::Run(argc, argv, [&] {
//       std::string model_path;
//       std::optional<int> max_new_tokens;
//       const auto inputs = cli::ScanArguments(argc, argv, cli::ArgumentFrame::kExactNames,
//                                              {cli::Text("--model-path", model_path),
//                                               cli::Integer("--max-new-tokens", max_new_tokens)});
//       std::unique_ptr<Transcriber> transcriber;
//       cli::LoadTimed([&] { transcriber = std::make_unique<Transcriber>(model_path); });
//       cli::TranscribeFiles(inputs, [&](const std::vector<float>& samples) { ... }, {});
//       return 0;
//     });
//   }

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/transcription_types.h"

namespace cli {

// ---- Failures and exit statuses ----

// A refused command line: Run writes "<argv0>: <message>" and ends with status 2. Thrown by
// the scans of the first two frames and by a tool's own checks before anything is loaded.
class ArgumentError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Runs a tool's body and returns its exit status: the body's result when it returns, 2 after
// an ArgumentError, 1 after any other exception. A failure is written on `errors` as
// "<argv0>: <message>"; what the body wrote before it stays written.
int Run(int argc, char** argv, const std::function<int()>& body);
int Run(int argc, char** argv, const std::function<int()>& body, std::ostream& errors);

// ---- Arguments ----

// How the arguments after the program name are read. Options are matched by their whole name.
enum class ArgumentFrame {
  // parakeet_stt, cohere_stt, sensevoice_stt, nemotron_stt. Every option takes a value. An
  // argument beginning with "--" that is last or followed by another "--" argument is refused
  // as "missing value for <argument>", any other unknown one as "unknown option <argument>";
  // both are ArgumentErrors. Everything else, "-" and "-v" included, is an input path.
  kEveryOptionTakesValue,
  // whisper_stt, moss_stt. A value option takes the next argument whatever it looks like; a
  // switch takes none. A value option without a next argument is refused as "<option> needs a
  // value" and an unknown argument beginning with "--" as "unknown option <argument>"; both are
  // ArgumentErrors. Everything else is an input path.
  kExactNames,
  // qwen3_asr_stt, sortformer_tool, silero_vad_tool. As kExactNames, but every argument that
  // matches no option is an input path, and a value option without a next argument throws a
  // plain std::invalid_argument "<option> needs a value" (status 1).
  kUnknownAreInputs,
};

// One option of a tool: its whole name ("--model-path") and the setter of its setting. A value
// option has `set_value`, which converts its value text at once and may throw (a conversion
// failure, or an ArgumentError from a tool's own check); a switch has `set_switch`.
struct Option {
  std::string name;
  std::function<void(const std::string& value)> set_value;
  std::function<void()> set_switch;
};

// Value options that store their text or its conversion. A later occurrence replaces the value.
Option Text(std::string name, std::string& target);
Option Text(std::string name, std::optional<std::string>& target);
Option Integer(std::string name, int& target);  // ParseInteger
Option Integer(std::string name, std::optional<int>& target);
Option Float(std::string name, float& target);  // ParseFloat
Option Float(std::string name, std::optional<float>& target);
Option Double(std::string name, double& target);  // ParseDouble
Option Double(std::string name, std::optional<double>& target);
// A value option of the first frame read as a yes/no flag by qwen3_asr::FormFlag.
Option Flag(std::string name, bool& target);
// Any other value option.
Option Value(std::string name, std::function<void(const std::string& value)> set);
// A switch of the last two frames: sets the target to true; nothing sets it back.
Option Switch(std::string name, bool& target);

// The number at the start of `text` after optional white space, what follows ignored ("12abc"
// gives 12, "0.5s" gives 0.5), by std::stoi (base 10), std::stof and std::stod. Text without a
// number at its start throws std::invalid_argument "<option> needs a number, got <text>"; a
// number outside the type's range throws std::out_of_range "<option> is out of range: <text>".
int ParseInteger(const std::string& option, const std::string& text);
float ParseFloat(const std::string& option, const std::string& text);
double ParseDouble(const std::string& option, const std::string& text);

// Reads argv[1..argc) by `frame`, calling each option's setter as it is met, and returns the
// input paths in command-line order, duplicates kept. The scan stops at the first failure.
// Throws std::logic_error for a switch in the first frame, whose options all take values.
std::vector<std::string> ScanArguments(int argc, char** argv, ArgumentFrame frame,
                                       const std::vector<Option>& options);

// ---- Loading ----

// Runs `load` (the constructors of the tool's models), then writes "loaded in <seconds> s" and
// a newline on `errors`.
void LoadTimed(const std::function<void()>& load);
void LoadTimed(const std::function<void()>& load, std::ostream& errors);

// Elapsed time as seconds written with a stream's default formatting of a double: at most six
// significant digits, no trailing zeros (3214870000 ns gives "3.21487", 12000 ns "1.2e-05").
std::string SecondsText(std::chrono::nanoseconds elapsed);

// Elapsed nanoseconds as seconds or milliseconds, for JSON values.
double Seconds(std::chrono::nanoseconds elapsed);
double Milliseconds(std::chrono::nanoseconds elapsed);

// ---- Input files ----

// The whole content of a file; empty when it cannot be opened or read.
std::string ReadBytes(const std::string& path);

// The samples of a WAV file by qwen3_asr::DecodeWav; a file that cannot be read fails as an
// empty one ("audio must be a RIFF/WAVE file").
std::vector<float> ReadWav(const std::string& path);

// ---- JSON lines ----

// Compact JSON text: no spaces, non-ASCII characters as they are, only the quotation mark, the
// backslash and control characters escaped. A string that is not valid UTF-8 throws the JSON
// library's type_error (316). Sorted objects give sorted keys, ordered ones their insertion order.
std::string CompactJson(const nlohmann::json& value);
std::string CompactJson(const nlohmann::ordered_json& value);

// Writes the text and a newline as one piece on `out` (standard output by default) and flushes.
// Throws std::runtime_error "cannot write standard output" when the stream fails.
void WriteLine(const std::string& text);
void WriteLine(const std::string& text, std::ostream& out);

// Flushes `out`, with WriteLine's failure.
void FlushOutput(std::ostream& out);

// How a transcriber's result line is made.
struct ResultLineOptions {
  // Adds "segments" (qwen3_asr::SpeakerSegmentsJson).
  bool segments = false;
  // Keeps the keys in the order "file", "text", "language", "generated_token_count",
  // "finish_reason", "segments", "seconds" instead of sorting them (moss_stt).
  bool insertion_order = false;
  // Starts the per-file clock after the samples are decoded instead of when the file's bytes
  // are in memory (nemotron_stt).
  bool clock_after_decoding = false;
  // Releases the array library's memory cache after each line.
  bool release_cache = false;
};

// The result line of one file: "file", "text", "language" (null when absent),
// "generated_token_count", "finish_reason", "segments" when asked, and "seconds", compact,
// without the newline. Throws for a string that is not valid UTF-8.
std::string ResultLine(const std::string& file, const qwen3_asr::TranscriptionResult& result,
                       double seconds, const ResultLineOptions& options);

// For each input path in order: reads and decodes the file, runs `transcribe` on the samples
// and writes its result line on standard output, flushed. The first failure stops the run.
void TranscribeFiles(
    const std::vector<std::string>& paths,
    const std::function<qwen3_asr::TranscriptionResult(const std::vector<float>&)>& transcribe,
    const ResultLineOptions& options);

// The usual loop of a transcription tool: each file through
// `transcriber.Transcribe(samples, options, cancelled)` with a cancel flag that nothing sets.
template <typename Transcriber, typename Options>
void TranscribeFiles(const std::vector<std::string>& paths, Transcriber& transcriber,
                     const Options& options, const ResultLineOptions& line) {
  const std::atomic<bool> never_cancelled{false};
  TranscribeFiles(
      paths,
      [&](const std::vector<float>& samples) {
        return transcriber.Transcribe(samples, options, never_cancelled);
      },
      line);
}

// ---- Output files of the analysis tools ----

// The file name of a path without its last extension: rec/day1/talk.wav gives talk,
// talk.2024.wav gives talk.2024, and dir/ gives the empty text.
std::string Stem(const std::string& path);

// Creates the output folder with every missing parent; an existing folder is fine. Throws
// std::invalid_argument "--out is required" for an empty name and std::runtime_error
// "cannot create folder <path>" when it cannot be made.
void MakeOutputFolder(const std::string& folder);

// Writes the values as consecutive little-endian IEEE-754 float32, with no header, into `path`
// (created, or truncated when it exists): exactly 4 bytes per value. Throws std::runtime_error
// "cannot write <path>" when the file cannot be opened, written or closed.
void Write(const std::vector<float>& values, const std::filesystem::path& path);

// Writes the text into `path` in the same way, with the same failure.
void WriteText(const std::string& text, const std::filesystem::path& path);

}  // namespace cli
