/*
 * Incremental transducer decoding. Append feeds samples in pieces of one step. Decode turns the
 * buffered audio into log-mel frames and runs each whole step of new frames, with up to 16 earlier
 * mel frames, through subsampling and the cached encoder layers. DecodeChunk then picks tokens
 * greedily. Counters hold absolute positions across calls, and dropped_ maps them onto the trimmed
 * buffer. The final Decode in Finish also takes the short last step.
 */
#include "models/nemotron/stream.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include "app_port/sentences.h"
#include "app_port/text.h"

namespace nemotron {
namespace {

namespace mx = mlx::core;

// Mel frames kept from one step for the next: the subsampling's receptive field reaches back
// this far.
constexpr int kMelHistory = 16;

// Polled before each step and each decoder iteration; the throw leaves finished steps in place.
void CheckCancel(const std::atomic<bool>& cancel) {
  if (cancel.load(std::memory_order_acquire)) throw qwen3_asr::TranscriptionCancelled();
}

mx::array Frames(const mx::array& x, int from, int to) {
  return mx::slice(x, {0, from, 0}, {1, to, x.shape(2)});
}

}  // namespace

NemotronStream::NemotronStream(const NemotronTranscriber& transcriber,
                               const NemotronOptions& options)
    : transcriber_(transcriber), language_(options.language) {
  const NemotronModel& model = transcriber.model();
  const NemotronConfig& config = model.config();
  prompt_index_ = model.PromptIndex(language_);
  const long long frames = options.chunk_frames
                               ? static_cast<long long>(*options.chunk_frames)
                               : static_cast<long long>(config.right_context) + 1;
  if (frames <= 0) throw std::invalid_argument("chunk_frames must be positive");
  // Steps are counted in samples as ints.
  if (frames * config.subsampling_factor * transcriber.front_end().hop_length >
      std::numeric_limits<int>::max()) {
    // E.g. with factor 8 and hop 160 a frame is 1280 samples, so 1677722 frames or more are
    // refused.
    throw std::invalid_argument("chunk_frames is too large");
  }
  chunk_frames_ = static_cast<int>(frames);
  caches_.resize(static_cast<std::size_t>(config.n_layers));
  // The blank id sits just past the vocabulary; starting there makes the first prediction run
  // without a previous token.
  last_token_ = static_cast<int>(config.vocabulary.size());
}

void NemotronStream::Append(const std::vector<float>& samples, const std::atomic<bool>& cancel) {
  const int hop = transcriber_.front_end().hop_length;
  const int half_fft = transcriber_.front_end().n_fft / 2;
  const std::size_t step_samples = static_cast<std::size_t>(hop) * chunk_frames_ *
                                   transcriber_.model().config().subsampling_factor;
  // Taking at most one step per piece, each followed by Decode and its trim, keeps the buffer that
  // Decode turns into features near one step long, even when a large block arrives at once.
  for (std::size_t from = 0; from < samples.size(); from += step_samples) {
    const std::size_t count = std::min(step_samples, samples.size() - from);
    buffer_.insert(buffer_.end(), samples.begin() + static_cast<std::ptrdiff_t>(from),
                   samples.begin() + static_cast<std::ptrdiff_t>(from + count));
    const std::int64_t total = dropped_ + static_cast<std::int64_t>(buffer_.size());
    // Frames whose analysis windows lie wholly inside the audio received so far.
    const std::int64_t available = total < half_fft ? 0 : (total - half_fft) / hop + 1;
    Decode(static_cast<int>(std::min<std::int64_t>(available, std::numeric_limits<int>::max())),
           /*final=*/false, cancel);
  }
}

void NemotronStream::Finish(const std::vector<float>& samples, const std::atomic<bool>& cancel) {
  Append(samples, cancel);
  Decode(/*frame_limit=*/-1, /*final=*/true, cancel);
}

void NemotronStream::Decode(int frame_limit, bool final, const std::atomic<bool>& cancel) {
  const NemotronModel& model = transcriber_.model();
  const NemotronConfig& config = model.config();
  const int hop = transcriber_.front_end().hop_length;
  const int factor = config.subsampling_factor;
  const int step_mel = chunk_frames_ * factor;
  const std::int64_t total = dropped_ + static_cast<std::int64_t>(buffer_.size());
  const std::int64_t whole = total / hop;
  // A limit within the audio is used as is; -1 or a larger value becomes total / hop + 1, the
  // frame count of the centre-padded signal, e.g. 26 for 4000 samples at hop 160.
  const std::int64_t limit64 = frame_limit >= 0 && frame_limit <= whole ? frame_limit : whole + 1;
  if (total < 2) return;
  const int limit = static_cast<int>(std::min<std::int64_t>(limit64, std::numeric_limits<int>::max()));
  if (!final && limit - mel_frames_done_ < step_mel) return;

  // Frames of the kept buffer only; local frame 0 is absolute frame `base`.
  const mx::array features =
      mx::astype(mx::transpose(transcriber_.extractor()(buffer_), {0, 2, 1}), mx::bfloat16);
  // dropped_ is a multiple of the hop, so local frame j of the features is absolute frame base +
  // j.
  const auto base = static_cast<int>(dropped_ / hop);
  try {
    while (mel_frames_done_ < limit) {
      CheckCancel(cancel);
      const int start = mel_frames_done_;
      const int end = std::min(limit, start + step_mel);
      if (!final && end - start < step_mel) break;
      const mx::array chunk = Frames(features, start - base, end - base);
      const int history = mel_history_ ? mel_history_->shape(1) : 0;
      const mx::array input = mel_history_ ? mx::concatenate({*mel_history_, chunk}, 1) : chunk;
      const mx::array sub = model.Subsample(input);
      // E.g. factor 8 with 2-frame steps: the first step has start 0, no history, first 0 and
      // n_end 2; the next has start 16 and 16 history frames, so first 0, n_end 4 and already 2,
      // and only frames 2 and 3 go through the layers.
      const int first = (start - history) / factor;
      // The last step of a final call keeps the frame computed from the zero padding too.
      const int n_end = final && start + step_mel >= limit ? sub.shape(1) : end / factor - first;
      mel_frames_done_ = end;
      const int input_frames = input.shape(1);
      // The kept frames reach the next step's subsampling again, which is why `already` is
      // subtracted below.
      mel_history_ = Frames(input, input_frames - std::min(kMelHistory, input_frames), input_frames);

      const int already = encoder_frames_done_ - first;
      const int fresh = n_end - already;
      if (fresh <= 0) continue;
      encoder_frames_done_ = first + n_end;
      mx::array x = Frames(sub, already, n_end);
      const int cached = caches_[0].attention ? caches_[0].attention->shape(1) : 0;
      const mx::array positions = model.RelativePositions(fresh + cached, x.dtype());
      for (int i = 0; i < config.n_layers; ++i) {
        // Each layer reads and extends its own cache, so steps must run in order.
        x = model.StreamLayer(x, i, positions, caches_[static_cast<std::size_t>(i)]);
      }
      const mx::array encoded = model.ApplyPrompt(x, prompt_index_);
      if (observer_) observer_(encoded);
      DecodeChunk(encoded, cancel);
    }
  } catch (...) {
    // Whatever stopped the loop, no lazy graph is left behind in the caches.
    try {
      EvaluateState();
    } catch (...) {
    }
    throw;
  }
  // On success the same evaluation runs, then the buffer is cut to what the next step needs and
  // MLX's buffer cache is released.
  EvaluateState();
  TrimBuffer();
  mx::clear_cache();
}

void NemotronStream::EvaluateState() {
  std::vector<mx::array> state;
  if (mel_history_) state.push_back(*mel_history_);
  for (const LayerCache& cache : caches_) {
    if (cache.attention) state.push_back(*cache.attention);
    if (cache.convolution) state.push_back(*cache.convolution);
  }
  mx::eval(state);
}

void NemotronStream::TrimBuffer() {
  const int hop = transcriber_.front_end().hop_length;
  const int half_fft = transcriber_.front_end().n_fft / 2;
  // From two frames before the next step's first frame (with the usual 512-point FFT and hop
  // 160), which covers that frame's analysis window.
  const std::int64_t keep_from =
      static_cast<std::int64_t>(std::max(mel_frames_done_ - (hop + half_fft) / hop, 0)) * hop;
  if (keep_from <= dropped_) return;
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(keep_from - dropped_));
  dropped_ = keep_from;
}

// last_token_ and prediction_state_ survive across calls, so each step's decoding continues from
// where the previous one stopped.
void NemotronStream::DecodeChunk(const mx::array& encoded, const std::atomic<bool>& cancel) {
  const NemotronModel& model = transcriber_.model();
  const std::optional<int>& max_symbols = model.config().max_symbols;
  const int cap = max_symbols ? *max_symbols : kMaxSymbolsPerFrame;
  const auto blank = static_cast<int>(model.config().vocabulary.size());
  const double frame_s = transcriber_.frame_seconds();
  const int frames = encoded.shape(1);
  int t = 0;
  int emitted = 0;
  // The prediction for the last emitted token, reused across blank frames.
  std::optional<std::pair<mx::array, LstmState>> pending;
  while (t < frames) {
    CheckCancel(cancel);
    if (!pending) {
      // last_token_ is the blank only before the first symbol; the prediction then runs with no
      // input token.
      const std::optional<int> input =
          last_token_ == blank ? std::nullopt : std::optional<int>(last_token_);
      auto [output, state] = model.Predict(input, prediction_state_);
      output = mx::astype(output, encoded.dtype());
      for (auto& a : state.hidden) a = mx::astype(a, encoded.dtype());
      for (auto& a : state.cell) a = mx::astype(a, encoded.dtype());
      pending.emplace(std::move(output), std::move(state));
    }
    const mx::array scores = model.JointLogits(Frames(encoded, t, t + 1), pending->first);
    const int k = static_cast<int>(mx::argmax(scores, /*axis=*/-1).item<std::uint32_t>());
    if (k == blank) {
      emitted = 0;
      ++t;
      continue;
    }
    // A symbol commits the prediction's state and forces a fresh prediction from this symbol at
    // the same frame.
    last_token_ = k;
    prediction_state_ = std::move(pending->second);
    pending.reset();
    if (!transcriber_.IsSpecialToken(k)) {
      tokens_.push_back(Token{transcriber_.TokenText(k), transcriber_.HasStandaloneSpace(k),
                              frame_s * (decoded_frames_ + t)});
    }
    // After cap symbols on one frame the decoder moves on without waiting for a blank.
    if (++emitted >= cap) {
      emitted = 0;
      ++t;
    }
  }
  // Token times count from the stream's start: 10 earlier frames, t 3 and 0.08 s frames give 1.04
  // s.
  decoded_frames_ += frames;
}

std::string NemotronStream::Text() const {
  std::string text;
  for (const Token& token : tokens_) text += token.text;
  return app_port::TrimWhitespace(text, /*newlines=*/true);
}

qwen3_asr::TranscriptionResult NemotronStream::Result() const {
  qwen3_asr::TranscriptionResult result;
  result.text = Text();
  result.language = language_;
  result.generated_token_count = static_cast<std::int32_t>(tokens_.size());
  result.finish_reason = qwen3_asr::FinishReason::kStop;
  const double frame_s = transcriber_.frame_seconds();
  std::string sentence;
  double start = 0.0;
  for (std::size_t i = 0; i < tokens_.size(); ++i) {
    const Token& token = tokens_[i];
    // A segment starts at its first token's time and ends one frame after its last, e.g. tokens at
    // 0.40 s and 1.20 s with 0.08 s frames give 0.40 to 1.28.
    if (sentence.empty()) start = token.time;
    sentence += token.text;
    const bool last = i + 1 == tokens_.size();
    // The last token always closes a segment; otherwise app_port::EndsSentence decides from the
    // text and whether the next token starts a word.
    if (last || app_port::EndsSentence(token.text, last || tokens_[i + 1].standalone_space)) {
      qwen3_asr::SpeakerSegment segment;
      segment.start = start;
      segment.end = token.time + frame_s;
      segment.text = sentence;
      result.segments.push_back(std::move(segment));
      sentence.clear();
    }
  }
  return result;
}

}  // namespace nemotron
