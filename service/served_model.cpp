/*
 * Default behaviour of a served model: no extra routes, transcriptions served, the worker's own
 * counters on "/health", and the upload budget shared by the whole process, created on first use.
 */
#include "service/served_model.h"

#include "core/worker.h"
#include "service/limits.h"

namespace asr_service {

void ServedModel::AddHandlers(mg_context*, qwen3_asr::TranscriptionWorker&) {}

bool ServedModel::Transcribes() const { return true; }

std::map<std::string, std::int32_t> ServedModel::RequestStates(
    const qwen3_asr::TranscriptionWorker& worker) const {
  return worker.RequestStates();
}

std::int64_t ServedModel::UploadMemoryLimit() const { return kMaxUploadMemoryBytes; }

SlotLimit& UploadMemory() {
  static SlotLimit memory(kMaxUploadMemoryBytes);
  return memory;
}

}  // namespace asr_service
