#include "models/sortformer/compression.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace sortformer {
namespace {

namespace mx = mlx::core;

constexpr float kLn2 = 0.6931472f;
constexpr float kLogHalf = -0.6931472f;
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// floor(rate * quota) in float32, clamped to the int range (a count only ever meets min(T, .)).
int FloorCount(float rate, int quota) {
  const float product = std::floor(rate * static_cast<float>(quota));
  if (!(product > static_cast<float>(std::numeric_limits<int>::min()))) {
    return std::numeric_limits<int>::min();
  }
  if (product >= static_cast<float>(std::numeric_limits<int>::max())) {
    return std::numeric_limits<int>::max();
  }
  return static_cast<int>(product);
}

// Candidates per speaker are the frames and then the silence slots; all S * T' of them must be
// numbered below max_index.
std::int64_t CandidateCount(const ModulesConfig& modules, std::int64_t frames) {
  return std::int64_t{modules.num_speakers} *
         (frames + std::int64_t{modules.spkcache_sil_frames_per_spk});
}

void CheckInputs(const mx::array& cache, const mx::array& cache_probs,
                 const mx::array& silence_mean, const ModulesConfig& modules) {
  if (!modules.use_aosc) {
    throw std::invalid_argument("Sortformer cache compression requires use_aosc");
  }
  if (cache.ndim() != 3 || cache_probs.ndim() != 3 || cache.shape(0) != 1 ||
      cache_probs.shape(0) != 1 || cache.shape(1) != cache_probs.shape(1) || cache.shape(1) < 1) {
    throw std::invalid_argument(
        "speaker cache and its probabilities must be [1, T, D] and [1, T, S] with T >= 1");
  }
  if (cache_probs.shape(2) != modules.num_speakers) {
    throw std::invalid_argument("speaker cache probabilities must have num_speakers columns");
  }
  if (silence_mean.ndim() != 2 || silence_mean.shape(0) != 1 ||
      silence_mean.shape(1) != cache.shape(2)) {
    throw std::invalid_argument("silence profile must be [1, D] like the speaker cache");
  }
  if (modules.num_speakers < 1 || modules.spkcache_len < 1 ||
      modules.spkcache_sil_frames_per_spk < 0) {
    throw std::invalid_argument(
        "speaker cache compression needs a speaker, spkcache_len >= 1 and no negative silence "
        "frames");
  }
  if (CandidateCount(modules, cache.shape(1)) > modules.max_index) {
    throw std::invalid_argument(
        "Sortformer cache compression of " + std::to_string(cache.shape(1)) +
        " frames would number candidates past max_index " + std::to_string(modules.max_index));
  }
}

// log P(speaker k alone in frame t) - log 0.5, from independent per-speaker probabilities:
// log p_k - log(1 - p_k) + sum_j log(1 - p_j), with p and 1 - p floored at `floor`.
mx::array LogOddsScores(const mx::array& probs, float floor) {
  const mx::Dtype type = probs.dtype();
  const mx::array eps(floor, type);
  const mx::array a = mx::log(mx::maximum(probs, eps));
  const mx::array b = mx::log(mx::maximum(mx::subtract(mx::array(1.0f, type), probs), eps));
  const mx::array nobody = mx::sum(b, /*axis=*/-1, /*keepdims=*/true);
  return mx::subtract(mx::add(mx::subtract(a, b), nobody), mx::array(kLogHalf, type));
}

}  // namespace

mx::array BoostTopScores(const mx::array& scores, int count, float factor) {
  if (count <= 0) return scores;
  const int batch = scores.shape(0);
  const int frames = scores.shape(1);
  const int speakers = scores.shape(2);
  const int n = std::min(frames, count);
  // One partition over every speaker's column at once: [B, S, T], best n first.
  const mx::array columns = mx::swapaxes(scores, 1, 2);
  const mx::array best = mx::slice(mx::argpartition(mx::negative(columns), n - 1, /*axis=*/-1),
                                   {0, 0, 0}, {batch, speakers, n});
  const mx::array bonus = mx::put_along_axis(mx::zeros(columns.shape(), scores.dtype()), best,
                                             mx::array(factor * kLn2, scores.dtype()), /*axis=*/-1);
  return mx::add(scores, mx::swapaxes(bonus, 1, 2));
}

void CompressSpeakerCache(mx::array& cache, mx::array& cache_probs, const mx::array& silence_mean,
                          const ModulesConfig& modules) {
  CheckInputs(cache, cache_probs, silence_mean, modules);
  const int frames = cache.shape(1);
  const int width = cache.shape(2);
  const int speakers = cache_probs.shape(2);
  const int silence_slots = modules.spkcache_sil_frames_per_spk;
  const mx::Dtype type = cache_probs.dtype();
  const mx::array minus_infinity(-kInfinity, type);

  const int quota = modules.spkcache_len / speakers - silence_slots;
  const int strong_count = FloorCount(modules.strong_boost_rate, quota);
  const int weak_count = FloorCount(modules.weak_boost_rate, quota);
  const int min_positive = FloorCount(modules.min_pos_scores_rate, quota);

  // Only frames where the speaker is likely compete for that speaker.
  const mx::array likely = mx::greater(cache_probs, mx::array(0.5f, type));
  mx::array scores =
      mx::where(likely, LogOddsScores(cache_probs, modules.pred_score_threshold), minus_infinity);

  // A speaker with enough clearly positive frames keeps only those.
  const mx::array positive = mx::greater(scores, mx::array(0.0f, type));
  const mx::array positive_count =
      mx::sum(mx::astype(positive, mx::int32), /*axis=*/1, /*keepdims=*/true);
  const mx::array well_represented = mx::greater_equal(positive_count, mx::array(min_positive));
  scores = mx::where(mx::logical_and(well_represented, mx::logical_not(positive)), minus_infinity,
                     scores);

  if (modules.scores_boost_latest > 0.0f && frames > modules.spkcache_len) {
    const mx::array newest = mx::reshape(
        mx::greater_equal(mx::arange(frames, mx::int32), mx::array(modules.spkcache_len)),
        {1, frames, 1});
    scores = mx::add(scores, mx::where(newest, mx::array(modules.scores_boost_latest, type),
                                       mx::array(0.0f, type)));
  }

  // The weak pass ranks after the strong bonus, so each speaker's best frames gain twice.
  scores = BoostTopScores(scores, strong_count, 2.0f);
  scores = BoostTopScores(scores, weak_count, 1.0f);

  const int slots = frames + silence_slots;  // T': candidates per speaker
  if (silence_slots > 0) {
    scores = mx::concatenate(
        {scores, mx::full({1, silence_slots, speakers}, mx::array(kInfinity, type))}, 1);
  }
  // Candidate c = k * T' + t: speaker-major.
  const mx::array flat = mx::reshape(mx::swapaxes(scores, 1, 2), {1, speakers * slots});

  const int keep = std::min(speakers * slots, modules.spkcache_len);
  const mx::array chosen =
      mx::slice(mx::argpartition(mx::negative(flat), keep - 1, /*axis=*/-1), {0, 0}, {1, keep});
  const mx::array enabled =
      mx::greater(mx::take_along_axis(flat, chosen, /*axis=*/-1), minus_infinity);
  // Disabled choices sort last; ascending numbers group the entries by speaker, in time order.
  const mx::array candidates =
      mx::sort(mx::where(enabled, mx::astype(chosen, mx::int32), mx::array(modules.max_index)),
               /*axis=*/-1);

  const mx::array position = mx::remainder(candidates, mx::array(slots));
  const mx::array filled = mx::logical_or(mx::equal(candidates, mx::array(modules.max_index)),
                                          mx::greater_equal(position, mx::array(frames)));
  const mx::array frame = mx::reshape(mx::where(filled, mx::array(0), position), {keep});
  const mx::array filled_column = mx::reshape(filled, {1, keep, 1});

  const mx::array embeddings =
      mx::where(filled_column, mx::reshape(mx::astype(silence_mean, cache.dtype()), {1, 1, width}),
                mx::take(cache, frame, /*axis=*/1));
  const mx::array probabilities =
      mx::where(filled_column, mx::array(0.0f, type), mx::take(cache_probs, frame, /*axis=*/1));
  mx::eval(embeddings, probabilities);
  cache = embeddings;
  cache_probs = probabilities;
}

void CheckCandidateLimit(const ModulesConfig& modules, int max_cache_frames) {
  const std::int64_t candidates = CandidateCount(modules, max_cache_frames);
  if (candidates > modules.max_index) {
    throw std::runtime_error(
        "Sortformer max_index " + std::to_string(modules.max_index) +
        " is below num_speakers * (cache frames + spkcache_sil_frames_per_spk) = " +
        std::to_string(candidates));
  }
}

}  // namespace sortformer
