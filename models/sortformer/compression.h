#pragma once

#include <mlx/mlx.h>

#include "models/sortformer/config.h"

namespace sortformer {

// Replaces a speaker cache that grew past its limit by at most spkcache_len entries: per
// speaker, the frames where that speaker is most clearly the only one talking (log-odds scores,
// with bonuses for the newest frames and each speaker's best ones), plus
// spkcache_sil_frames_per_spk silence entries per speaker filled with `silence_mean`. The entries
// are grouped by speaker in time order; a frame can be kept once for each speaker it serves.
// cache [1, T, D] and cache_probs [1, T, S] are replaced by the evaluated results [1, K, D] and
// [1, K, S]; silence_mean is [1, D]. Whole-array operations only, one evaluation at the end.
// Throws std::invalid_argument without use_aosc, for shapes that do not fit, or when
// S * (T + silence frames) candidates would reach past max_index.
void CompressSpeakerCache(mlx::core::array& cache, mlx::core::array& cache_probs,
                          const mlx::core::array& silence_mean, const ModulesConfig& modules);

// Adds factor * ln 2 to each speaker's `count` best scores of [1, T, S] (all of them when T is
// smaller); count <= 0 returns the scores unchanged. -inf stays -inf.
mlx::core::array BoostTopScores(const mlx::core::array& scores, int count, float factor);

// Throws std::runtime_error unless every candidate of a cache of up to max_cache_frames frames
// stays below max_index, so that the disabled-choice marker never names a real frame.
void CheckCandidateLimit(const ModulesConfig& modules, int max_cache_frames);

}  // namespace sortformer
