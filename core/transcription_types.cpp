/*
 * Turns transcription results into their output form: a finish reason's name, and a JSON array
 * with one object per speaker segment, its keys in a fixed insertion order.
 */
#include "core/transcription_types.h"

namespace qwen3_asr {

const char* FinishReasonName(FinishReason reason) {
  return reason == FinishReason::kStop ? "stop" : "length";
}

nlohmann::ordered_json SpeakerSegmentsJson(const std::vector<SpeakerSegment>& segments) {
  auto array = nlohmann::ordered_json::array();
  for (const auto& segment : segments) {
    nlohmann::ordered_json object;
    object["start"] = segment.start;
    object["end"] = segment.end;
    object["speaker"] = segment.speaker;
    object["text"] = segment.text;
    // Absent optional fields are left out instead of being written as null, so each object has
    // four to seven keys.
    if (segment.language) object["language"] = *segment.language;
    if (segment.emotion) object["emotion"] = *segment.emotion;
    if (segment.event) object["event"] = *segment.event;
    array.push_back(std::move(object));
  }
  return array;
}

}  // namespace qwen3_asr
