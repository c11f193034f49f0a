#pragma once

// The command line of qwen3_asr_stt and its five modes, apart from its main so that the
// options a command line builds can be checked in process.

#include <optional>
#include <string>
#include <vector>

#include "core/transcription_types.h"

namespace cli {

enum class Qwen3AsrSttMode { kDumpMelFilters, kEncodeLines, kProfile, kEncode, kTranscribe };

// The settings of one qwen3_asr_stt run.
struct Qwen3AsrSttCommand {
  std::string model_path;  // empty: the working directory
  qwen3_asr::TranscriptionOptions
      options;                        // "--layout", "--language", "--max-new-tokens", switches
  std::string dump_path;              // "--dump-mel-filters"; empty: not this mode
  std::string encode_lines_path;      // "--encode-lines"; empty: not this mode
  bool profile = false;               // "--profile"
  std::optional<std::string> encode;  // "--encode", an empty text included
  std::vector<std::string> inputs;

  // The first mode that applies, in the order of the enumeration.
  Qwen3AsrSttMode mode() const;
};

// Scans the arguments (ArgumentFrame::kUnknownAreInputs): "--layout" selects kTavuApp only for
// exactly "tavu_app"; "--language" is normalised, and a blank one clears it; "--max-new-tokens"
// is passed on unchecked.
Qwen3AsrSttCommand ScanQwen3AsrStt(int argc, char** argv);

// Runs the chosen mode; failures are exceptions. Transcription writes "loaded in <s> s" and one
// result line per input; the dump writes its file; the other modes print on standard output.
void RunQwen3AsrStt(const Qwen3AsrSttCommand& command);

}  // namespace cli
