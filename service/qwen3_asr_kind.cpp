#include "service/qwen3_asr_kind.h"

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/multipart.h"
#include "core/qwen3_asr_transcriber.h"
#include "core/realtime_session.h"
#include "core/text.h"
#include "core/worker.h"
#include "service/form_fields.h"
#include "service/limits.h"
#include "service/realtime_bridge.h"

namespace asr_service {
namespace {

// An append too large for the bridge never reaches the session; one the session refuses by size
// is therefore exactly one the bridge would have refused.
static_assert(qwen3_asr::kMaxAppendAudioBytes == kMaxWebsocketMessageBytes);

const std::string kMaxTokens = std::to_string(qwen3_asr::kMaxNewTokensLimit);
const std::string kMaxMilliseconds = std::to_string(qwen3_asr::kMaxRealtimeMilliseconds);
const std::string kMaxSeconds = std::to_string(kMaxQwen3UploadSeconds);
constexpr std::size_t kMaxUploadSamples = std::size_t{kMaxQwen3UploadSeconds} * 16000;

// Serves the Qwen3-ASR transcriber: uploads through Prepare, one RealtimeSession per websocket.
class Qwen3ASRModel : public ServedModel {
 public:
  Qwen3ASRModel(const std::filesystem::path& directory, qwen3_asr::RealtimeSettings settings)
      : transcriber_(directory), settings_(settings) {}

  // Reads the fields in a fixed order, so the first bad one decides the message.
  TranscriptionJob Prepare(std::vector<float> samples, const qwen3_asr::Form& form) const override {
    qwen3_asr::TranscriptionOptions options;
    if (const auto language = TextField(form, "language")) {
      options.language = qwen3_asr::NormalizeLanguage(*language);
    }
    options.prompt = TextField(form, "prompt");
    if (const auto tokens = IntegerField(form, "max_new_tokens")) {
      if (*tokens < 0) throw std::invalid_argument("max_new_tokens must not be negative");
      if (*tokens > qwen3_asr::kMaxNewTokensLimit) {
        throw std::invalid_argument("max_new_tokens must be at most " + kMaxTokens);
      }
      options.max_new_tokens = *tokens;
    }
    options.stop_at_end_of_text = qwen3_asr::FormFlag(TextField(form, "stop_at_end_of_text"));
    options.stop_on_token_loop = qwen3_asr::FormFlag(TextField(form, "stop_on_token_loop"));
    const auto layout = TextField(form, "audio_layout");
    if (!layout || layout->empty() || *layout == "reference") {
      options.audio_layout = qwen3_asr::AudioLayout::kReference;
    } else if (*layout == "tavu_app") {
      options.audio_layout = qwen3_asr::AudioLayout::kTavuApp;
    } else {
      throw std::invalid_argument("audio_layout must be reference or tavu_app");
    }
    // Both bounds are checked here, before the job, so that an upload beyond them costs no
    // encoding and gets a client error.
    if (samples.size() > kMaxUploadSamples) {
      throw std::invalid_argument("audio must be at most " + kMaxSeconds + " seconds long");
    }
    transcriber_.CheckContext(samples.size(), options);
    return [this, samples = std::move(samples),
            options = std::move(options)](const std::atomic<bool>& cancel) {
      return transcriber_.Transcribe(samples, options, cancel);
    };
  }

  void AddHandlers(mg_context* context, qwen3_asr::TranscriptionWorker& worker) override {
    // The websocket route keeps the factory's address: it stays in this member from now on.
    realtime_factory_ = [this, &worker](qwen3_asr::SendFunction send) {
      return std::make_shared<qwen3_asr::RealtimeSession>(worker, transcriber_, settings_,
                                                          std::move(send));
    };
    AddRealtimeHandler(context, realtime_factory_);
  }

 private:
  qwen3_asr::Qwen3ASRTranscriber transcriber_;
  qwen3_asr::RealtimeSettings settings_;
  RealtimeFactory realtime_factory_;
};

}  // namespace

void ValidateRealtimeTiming(const RealtimeTiming& timing) {
  if (timing.decode_interval_ms <= 0) {
    throw std::invalid_argument("--decode-interval-ms must be positive");
  }
  if (timing.decode_interval_ms > qwen3_asr::kMaxRealtimeMilliseconds) {
    throw std::invalid_argument("--decode-interval-ms must be at most " + kMaxMilliseconds);
  }
  if (timing.first_decode_ms < 0) {
    throw std::invalid_argument("--first-decode-ms must not be negative");
  }
  if (timing.first_decode_ms > qwen3_asr::kMaxRealtimeMilliseconds) {
    throw std::invalid_argument("--first-decode-ms must be at most " + kMaxMilliseconds);
  }
  const double samples = timing.max_segment_seconds * 16000.0;
  // Written so that NaN fails too.
  if (!(samples >= 1.0 && samples <= std::numeric_limits<std::int32_t>::max())) {
    throw std::invalid_argument("--max-segment-seconds must span one sample to 134217 s");
  }
}

ServedKind Qwen3AsrKind(RealtimeTiming& timing) {
  ServedKind kind;
  kind.name = "qwen3_asr";
  kind.factory = [&timing](const std::filesystem::path& directory) -> std::unique_ptr<ServedModel> {
    const auto settings = qwen3_asr::MakeRealtimeSettings(
        timing.decode_interval_ms, timing.first_decode_ms, timing.max_segment_seconds);
    return std::make_unique<Qwen3ASRModel>(directory, settings);
  };
  // std::stoi and std::stod ignore trailing text ("250ms" reads 250) and throw their own
  // exceptions for a value without digits or out of range.
  kind.options["--decode-interval-ms"] = [&timing](const std::string& value) {
    timing.decode_interval_ms = std::stoi(value);
  };
  kind.options["--first-decode-ms"] = [&timing](const std::string& value) {
    timing.first_decode_ms = std::stoi(value);
  };
  kind.options["--max-segment-seconds"] = [&timing](const std::string& value) {
    timing.max_segment_seconds = std::stod(value);
  };
  kind.validate = [&timing] { ValidateRealtimeTiming(timing); };
  return kind;
}

ServedKind KindLike(const ServedKind& base, std::string name, ModelFactory factory) {
  ServedKind kind = base;
  kind.name = std::move(name);
  kind.factory = std::move(factory);
  return kind;
}

ServedKind UnservedKind(const ServedKind& base, std::string name) {
  ServedKind kind = KindLike(base, name, nullptr);
  kind.validate = [validate = base.validate, name] {
    if (validate) validate();
    throw std::invalid_argument("--model-kind " + name + " is not served by this build");
  };
  return kind;
}

}  // namespace asr_service
