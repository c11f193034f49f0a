/*
 * Implements the shared command-line frame. Run wraps a tool body so that any exception becomes
 * one message on the error stream and an exit status. The option makers build Option records whose
 * setters hold references to the caller's settings, and ScanArguments calls those setters while it
 * walks argv, so the settings must outlive the scan. LoadTimed, TranscribeFiles and the file
 * writers cover the rest of a tool's run. One template builds the result object for both JSON
 * kinds, so sorted and insertion-ordered lines get the same fields.
 */
#include "cli/frame.h"

#include <bit>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <system_error>

#include <mlx/mlx.h>

#include "core/mlx_runtime.h"
#include "core/multipart.h"
#include "core/wav.h"

namespace cli {
namespace {

using Clock = std::chrono::steady_clock;

// The standard conversion `convert`, with messages that name the option and the text.
template <typename Conversion>
auto Convert(const std::string& option, const std::string& text, Conversion convert) {
  // Only the two exceptions of the std::sto family are translated. Both come out as plain standard
  // exceptions, not ArgumentError, so under Run a bad number ends the tool with status 1.
  try {
    return convert(text);
  } catch (const std::out_of_range&) {
    throw std::out_of_range(option + " is out of range: " + text);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument(option + " needs a number, got " + text);
  }
}

template <typename T, typename Parse>
Option Stored(std::string name, T& target, Parse parse) {
  // The name is copied before it is moved into the Option, so the setter keeps its own copy for
  // its messages. The target is held by reference, and for an optional target the parsed value is
  // assigned into it, which gives it a value.
  const std::string option = name;
  return Value(std::move(name), [&target, option, parse](const std::string& value) {
    target = parse(option, value);
  });
}

// rfind from position 0 tests only the prefix: "--x" and "--" match, while "-" and "-v" do not.
bool StartsWithDashes(const std::string& argument) { return argument.rfind("--", 0) == 0; }

// A linear search by whole name. When two entries share a name, the first always wins.
const Option* Find(const std::vector<Option>& options, const std::string& argument) {
  for (const auto& option : options) {
    if (option.name == argument) return &option;
  }
  return nullptr;
}

void WriteBytes(const char* data, std::size_t size, const std::filesystem::path& path) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  // This catches an open that fails, for example in a missing folder or without permission; the
  // truncating open replaces any earlier content.
  if (!file) throw std::runtime_error("cannot write " + path.string());
  file.write(data, static_cast<std::streamsize>(size));
  // Closing flushes the buffer: a full disk or a failing device shows only here.
  file.close();
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

template <typename Json>
Json ResultObject(const std::string& file, const qwen3_asr::TranscriptionResult& result,
                  double seconds, const ResultLineOptions& options) {
  // Keys are inserted in a fixed order. The sorted json type reorders them when dumped, and
  // ordered_json keeps this order.
  Json line = Json::object();
  line["file"] = file;
  line["text"] = result.text;
  // An absent language becomes JSON null rather than a missing key, so every line has the same
  // keys.
  line["language"] = result.language ? Json(*result.language) : Json(nullptr);
  line["generated_token_count"] = result.generated_token_count;
  line["finish_reason"] = qwen3_asr::FinishReasonName(result.finish_reason);
  if (options.segments) line["segments"] = Json(qwen3_asr::SpeakerSegmentsJson(result.segments));
  line["seconds"] = seconds;
  return line;
}

}  // namespace

int Run(int argc, char** argv, const std::function<int()>& body) {
  return Run(argc, argv, body, std::cerr);
}

int Run(int argc, char** argv, const std::function<int()>& body, std::ostream& errors) {
  // With argc of 0 or a null argv[0], the program name is empty and messages begin with ": ".
  const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  const auto report = [&](const char* what, int status) {
    errors << program << ": " << what << '\n' << std::flush;
    return status;
  };
  try {
    // Whatever the run leaves queued on the array library finishes before main returns.
    const qwen3_asr::QueuedWorkGuard queued_work;
    return body();
  } catch (const ArgumentError& error) {
    return report(error.what(), 2);
  } catch (const std::exception& error) {
    return report(error.what(), 1);
  } catch (...) {
    // A thrown non-exception value still gives status 1, with a fixed message.
    return report("unknown failure", 1);
  }
}

Option Text(std::string name, std::string& target) {
  return Value(std::move(name), [&target](const std::string& value) { target = value; });
}

Option Text(std::string name, std::optional<std::string>& target) {
  return Value(std::move(name), [&target](const std::string& value) { target = value; });
}

Option Integer(std::string name, int& target) {
  return Stored(std::move(name), target, ParseInteger);
}

// Through Stored this parses the text with ParseInteger as soon as the option is met, so a bad
// number stops the scan at that option.
Option Integer(std::string name, std::optional<int>& target) {
  return Stored(std::move(name), target, ParseInteger);
}

Option Float(std::string name, float& target) {
  return Stored(std::move(name), target, ParseFloat);
}

Option Float(std::string name, std::optional<float>& target) {
  return Stored(std::move(name), target, ParseFloat);
}

Option Double(std::string name, double& target) {
  return Stored(std::move(name), target, ParseDouble);
}

Option Double(std::string name, std::optional<double>& target) {
  return Stored(std::move(name), target, ParseDouble);
}

Option Flag(std::string name, bool& target) {
  // The text is turned into a bool by qwen3_asr::FormFlag during the scan, and any failure it
  // throws stops the scan there.
  return Value(std::move(name),
               [&target](const std::string& value) { target = qwen3_asr::FormFlag(value); });
}

Option Value(std::string name, std::function<void(const std::string& value)> set) {
  // A null set_switch marks a value option; ScanArguments tests set_switch first.
  return Option{std::move(name), std::move(set), nullptr};
}

Option Switch(std::string name, bool& target) {
  // The null set_value is what the kEveryOptionTakesValue frame refuses with std::logic_error.
  return Option{std::move(name), nullptr, [&target] { target = true; }};
}

int ParseInteger(const std::string& option, const std::string& text) {
  // Base 10 is fixed, so "010" gives 10 and "0x10" gives 0, parsing stopping at the x.
  return Convert(option, text, [](const std::string& t) { return std::stoi(t, nullptr, 10); });
}

float ParseFloat(const std::string& option, const std::string& text) {
  return Convert(option, text, [](const std::string& t) { return std::stof(t); });
}

double ParseDouble(const std::string& option, const std::string& text) {
  return Convert(option, text, [](const std::string& t) { return std::stod(t); });
}

std::vector<std::string> ScanArguments(int argc, char** argv, ArgumentFrame frame,
                                       const std::vector<Option>& options) {
  // The options are checked before any argument is read, so a switch in this frame fails even on
  // an empty command line.
  if (frame == ArgumentFrame::kEveryOptionTakesValue) {
    for (const auto& option : options) {
      if (!option.set_value) throw std::logic_error(option.name + " must take a value");
    }
  }
  std::vector<std::string> inputs;
  // Index 0 is the program name and is skipped.
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const bool has_next = i + 1 < argc;
    if (frame == ArgumentFrame::kEveryOptionTakesValue) {
      // In this frame only a leading "--" marks an option, so "-" and "-v" are kept as input
      // paths.
      if (!StartsWithDashes(argument)) {
        inputs.push_back(argument);
        continue;
      }
      // The value is looked for before the name, so an unknown option without one is reported
      // as a missing value.
      if (!has_next || StartsWithDashes(argv[i + 1])) {
        throw ArgumentError("missing value for " + argument);
      }
      const Option* option = Find(options, argument);
      if (option == nullptr) throw ArgumentError("unknown option " + argument);
      // The pre-increment consumes the value, so the loop resumes after it.
      option->set_value(argv[++i]);
      continue;
    }
    // In the other two frames a known name is matched first, so an argument that equals an option
    // name is never kept as an input.
    const Option* option = Find(options, argument);
    if (option == nullptr) {
      // Only kExactNames refuses an unknown "--" argument; kUnknownAreInputs keeps it as an input
      // path.
      if (frame == ArgumentFrame::kExactNames && StartsWithDashes(argument)) {
        throw ArgumentError("unknown option " + argument);
      }
      inputs.push_back(argument);
    } else if (option->set_switch) {
      option->set_switch();
    } else if (!has_next) {
      const std::string message = argument + " needs a value";
      // For example, "--model-path" given last is an ArgumentError (status 2) under kExactNames
      // but a plain std::invalid_argument (status 1) under kUnknownAreInputs.
      if (frame == ArgumentFrame::kExactNames) throw ArgumentError(message);
      throw std::invalid_argument(message);
    } else {
      // The next argument is taken whatever it is, so "--model-path --profile" stores "--profile"
      // as the path.
      option->set_value(argv[++i]);
    }
  }
  return inputs;
}

void LoadTimed(const std::function<void()>& load) { LoadTimed(load, std::cerr); }

void LoadTimed(const std::function<void()>& load, std::ostream& errors) {
  const auto start = Clock::now();
  // When load throws, the exception passes through and no "loaded in" line is written.
  load();
  const auto elapsed = Clock::now() - start;
  errors << "loaded in " << SecondsText(elapsed) << " s\n" << std::flush;
}

std::string SecondsText(std::chrono::nanoseconds elapsed) {
  std::ostringstream text;
  text << Seconds(elapsed);
  return text.str();
}

double Seconds(std::chrono::nanoseconds elapsed) {
  // The count becomes a double before dividing, so fractions survive: 1500000 ns gives 0.0015.
  return static_cast<double>(elapsed.count()) / 1e9;
}

double Milliseconds(std::chrono::nanoseconds elapsed) {
  return static_cast<double>(elapsed.count()) / 1e6;
}

std::string ReadBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  // An unopenable path gives no bytes, which DecodeWav then refuses as an empty file.
  if (!file) return {};
  // A folder opens on Linux and fails on the first read, which the file buffer reports by
  // throwing; a read that fails later would leave a part. Either gives no bytes.
  try {
    std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // bad() marks a read that failed partway, which would otherwise return a truncated file.
    if (file.bad()) return {};
    return bytes;
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

std::vector<float> ReadWav(const std::string& path) {
  return qwen3_asr::DecodeWav(ReadBytes(path));
}

std::string CompactJson(const nlohmann::json& value) {
  // An indent of -1 gives compact output. The strict handler makes invalid UTF-8 throw rather than
  // be replaced.
  return value.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::strict);
}

std::string CompactJson(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/false,
                    nlohmann::ordered_json::error_handler_t::strict);
}

void WriteLine(const std::string& text) { WriteLine(text, std::cout); }

void WriteLine(const std::string& text, std::ostream& out) {
  std::string line;
  // The text and its newline are built as one string, so they reach the stream in a single write.
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  FlushOutput(out);
}

void FlushOutput(std::ostream& out) {
  // A full disk or a closed file behind standard output must not end the run as a success.
  if (!out.flush()) throw std::runtime_error("cannot write standard output");
}

std::string ResultLine(const std::string& file, const qwen3_asr::TranscriptionResult& result,
                       double seconds, const ResultLineOptions& options) {
  if (options.insertion_order) {
    return CompactJson(ResultObject<nlohmann::ordered_json>(file, result, seconds, options));
  }
  return CompactJson(ResultObject<nlohmann::json>(file, result, seconds, options));
}

void TranscribeFiles(
    const std::vector<std::string>& paths,
    const std::function<qwen3_asr::TranscriptionResult(const std::vector<float>&)>& transcribe,
    const ResultLineOptions& options) {
  for (const auto& path : paths) {
    // The file is read before the clock starts, so reading is never counted; decoding is counted
    // unless clock_after_decoding is set.
    std::string bytes = ReadBytes(path);
    auto start = Clock::now();
    const std::vector<float> samples = qwen3_asr::DecodeWav(bytes);
    // Swapping with an empty string frees the bytes' storage before transcription, which clear()
    // would not do.
    std::string().swap(bytes);
    if (options.clock_after_decoding) start = Clock::now();
    const auto result = transcribe(samples);
    // Seconds is evaluated before ResultLine runs, so building and writing the line are not timed.
    WriteLine(ResultLine(path, result, Seconds(Clock::now() - start), options));
    // The cache is released only after the line is written, so its release is outside the measured
    // seconds.
    if (options.release_cache) mlx::core::clear_cache();
  }
}

std::string Stem(const std::string& path) { return std::filesystem::path(path).stem().string(); }

void MakeOutputFolder(const std::string& folder) {
  if (folder.empty()) throw std::invalid_argument("--out is required");
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  // The is_directory check also refuses a name that already exists as a regular file.
  if (error || !std::filesystem::is_directory(folder)) {
    throw std::runtime_error("cannot create folder " + folder);
  }
}

void Write(const std::vector<float>& values, const std::filesystem::path& path) {
  // This refuses big-endian builds at compile time, since the bytes are copied unconverted.
  static_assert(std::endian::native == std::endian::little,
                "float32 files are written in memory order, which must be little-endian");
  // The byte count is values.size() times 4; for example, 26128 floats give 104512 bytes.
  WriteBytes(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float), path);
}

void WriteText(const std::string& text, const std::filesystem::path& path) {
  // The text is written byte for byte, with no newline added.
  WriteBytes(text.data(), text.size(), path);
}

}  // namespace cli
