/*
 * Builds the 16 kHz Slaney mel table through the speech core's builder.
 */
#include "app_port/mel.h"

#include "core/log_mel.h"

namespace app_port {

std::vector<float> SlaneyMelFilterBank(int n_fft, int n_mels) {
  return qwen3_asr::BuildSlaneyMelFilterBank(/*sampling_rate=*/16000, n_fft, n_mels);
}

}  // namespace app_port
