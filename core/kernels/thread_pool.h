#pragma once

#include <cstdint>
#include <functional>

namespace qwen3_asr {

// Runs body(i) for every i in [0, count) on the process's one pool of worker threads and on the
// calling thread, and returns when all have run. The pool starts on first use with one thread
// per processor this process may run on (its affinity, and no more than its cgroup's CPU quota
// allows, see cpu_quota.h), less the caller, and lives as long as the process; when a thread
// cannot be started, the pool runs with those it has (the caller alone at worst).
// Any number of threads may call at once, and a body may call ParallelFor again: every caller
// works on its own tasks too, so a call finishes even when every worker is busy elsewhere. The
// first exception a body throws is rethrown here once every started task has ended. Idle
// workers watch for new work for a millisecond before they sleep, yielding the processor to
// any other runnable thread between looks, so a run of calls a few microseconds apart (a
// decoding step's products) pays for no wake-ups.
void ParallelFor(std::int64_t count, const std::function<void(std::int64_t)>& body);

// Threads that work on one ParallelFor at most: the workers and the caller.
int ParallelThreads();

// Runs body(begin, end) over [0, count) in consecutive ranges of `step` values (at least 1; the
// last range may be shorter), the ranges spread over the pool as ParallelFor spreads its tasks.
void ParallelRanges(std::int64_t count, std::int64_t step,
                    const std::function<void(std::int64_t, std::int64_t)>& body);

// The range size that splits `count` values into about four ranges per thread that
// ParallelThreads() counts, so that uneven ranges still even out: at least 1.
std::int64_t FourRangesPerThread(std::int64_t count);

}  // namespace qwen3_asr
