/*
 * Builds the model and the log-mel front end, then per vocabulary entry, indexed by id, its text,
 * word-start flag and control flag. Streams use these lookups, and Transcribe runs one stream over
 * a whole recording.
 */
#include "models/nemotron/transcriber.h"

#include "app_port/sentences.h"
#include "core/checkpoint.h"
#include "models/nemotron/stream.h"

namespace nemotron {
namespace {

// Control entries: those of the transducer families, and the language tags such as "<en-US>".
bool IsSpecialEntry(const std::string& entry) {
  // A tag is any entry wrapped in angle brackets with a hyphen inside, e.g. "<en-US>"; "<unk>" has
  // no hyphen, so only app_port::IsControlEntry can mark it.
  const bool tag = entry.size() > 1 && entry.front() == '<' && entry.back() == '>' &&
                   entry.find('-') != std::string::npos;
  return tag || app_port::IsControlEntry(entry);
}

}  // namespace

NemotronTranscriber::NemotronTranscriber(const std::filesystem::path& model_dir)
    : model_(model_dir),
      front_end_(ReadFrontEnd(qwen3_asr::ReadJson(model_dir / "config.json"))),
      extractor_(front_end_) {
  for (const std::string& entry : model_.config().vocabulary) {
    token_texts_.push_back(app_port::TokenText(entry));
    standalone_spaces_.push_back(app_port::StartsWord(token_texts_.back()));
    special_.push_back(IsSpecialEntry(entry));
  }
}

double NemotronTranscriber::frame_seconds() const {
  const long long samples =
      static_cast<long long>(model_.config().subsampling_factor) * front_end_.hop_length;
  return static_cast<double>(samples) / static_cast<double>(front_end_.sampling_rate);
}

bool NemotronTranscriber::IsSpecialToken(int id) const {
  // The blank id equals the vocabulary size, so the bounds check makes it count as not special.
  return id >= 0 && static_cast<std::size_t>(id) < special_.size() && special_[id];
}

const std::string& NemotronTranscriber::TokenText(int id) const {
  return token_texts_.at(static_cast<std::size_t>(id));
}

bool NemotronTranscriber::HasStandaloneSpace(int id) const {
  return standalone_spaces_.at(static_cast<std::size_t>(id));
}

qwen3_asr::TranscriptionResult NemotronTranscriber::Transcribe(
    const std::vector<float>& samples, const NemotronOptions& options,
    const std::atomic<bool>& cancel) const {
  NemotronStream stream(*this, options);
  stream.Finish(samples, cancel);
  return stream.Result();
}

}  // namespace nemotron
