// qwen3_asr_httpd: Qwen3-ASR transcription and realtime sessions, Silero voice activity
// detection or Sortformer speaker diarization, as "--model-kind" chooses.
#include <vector>

#include "service/qwen3_asr_kind.h"
#include "service/served_model.h"

int main(int argc, char** argv) {
  asr_service::RealtimeTiming timing;  // set by the command line; outlives Serve
  const asr_service::ServedKind qwen3_asr = asr_service::Qwen3AsrKind(timing);
  // Every kind accepts and checks the same timing options; only qwen3_asr uses them.
  const std::vector<asr_service::ServedKind> kinds = {
      qwen3_asr,
      asr_service::UnservedKind(qwen3_asr, "silero_vad"),
      asr_service::UnservedKind(qwen3_asr, "sortformer"),
  };
  return asr_service::Serve(argc, argv, kinds);
}
