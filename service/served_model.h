#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/transcription_types.h"

struct mg_context;

namespace qwen3_asr {
class TranscriptionWorker;
}

namespace asr_service {

// One transcription as the worker runs it: polls the cancel flag, returns the result.
using TranscriptionJob = std::function<qwen3_asr::TranscriptionResult(const std::atomic<bool>&)>;

// A loaded model as the frame serves it. Adapters derive from it; Serve owns the one it loads.
class ServedModel {
 public:
  virtual ~ServedModel() = default;
  // Turns 16 kHz samples and the upload's form into a worker job. Throws std::invalid_argument
  // (400 with its message) or std::out_of_range (400) for fields the client can fix.
  virtual TranscriptionJob Prepare(std::vector<float> samples,
                                   const qwen3_asr::Form& form) const = 0;
  // Registers the model's own routes; called once, before the server announces readiness.
  virtual void AddHandlers(mg_context* context, qwen3_asr::TranscriptionWorker& worker);
  // Whether "/v1/audio/transcriptions" is served.
  virtual bool Transcribes() const;
  // The counters "/health" reports; by default the worker's "running" and "queued".
  virtual std::map<std::string, std::int32_t> RequestStates(
      const qwen3_asr::TranscriptionWorker& worker) const;
  // Bytes that uploads may hold at once (UploadMemory in service/limits.h); by default
  // kMaxUploadMemoryBytes.
  virtual std::int64_t UploadMemoryLimit() const;
};

// One servable model kind, as an entry point describes it.
struct ServedKind {
  std::string name;  // the "--model-kind" value, and the middle of the generated model name
  // Loads the model on the worker thread; its exceptions are load failures.
  std::function<std::unique_ptr<ServedModel>(const std::filesystem::path&)> factory;
  // Extra options, "--" included, to the setter of their value.
  std::map<std::string, std::function<void(const std::string&)>> options;
  // Run once after parsing; may be empty; throws std::invalid_argument to refuse the settings.
  std::function<void()> validate;
};

// The callback data of every route of the frame; lives for the whole process.
struct HandlerContext {
  qwen3_asr::TranscriptionWorker* worker = nullptr;
  ServedModel* model = nullptr;
  std::string model_name;
};

// The whole life of a server process: command line, loading, listening, serving, stopping.
// Returns 2 after a command-line error and 1 when it cannot listen; every other path ends the
// process from inside (status 0 after a stop, 1 after a load failure). `kinds` must not be
// empty; the first kind is the default.
int Serve(int argc, char** argv, const std::vector<ServedKind>& kinds);

// The entry of a server that serves one kind: the many-kind Serve with `kind` alone, whose
// result it returns. "--model-kind" is then optional and, when given, must name `kind`.
int Serve(int argc, char** argv, const ServedKind& kind);

}  // namespace asr_service
