#pragma once

#include <string_view>
#include <vector>

namespace qwen3_asr {

// Samples of a RIFF/WAVE file holding 16 kHz mono audio as 16-bit integer PCM (scaled by 2^-15
// into [-1, 1)) or as 32-bit IEEE floats (copied bit for bit, which must all be finite). A data
// chunk that claims more bytes than the file holds gives the samples present. Throws
// std::invalid_argument for any other file.
std::vector<float> DecodeWav(std::string_view bytes);

}  // namespace qwen3_asr
