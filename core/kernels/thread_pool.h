#pragma once

#include <cstdint>
#include <functional>

namespace qwen3_asr {

// Runs body(i) for every i in [0, count) on the process's one pool of worker threads and on the
// calling thread, and returns when all have run. The pool starts on first use with one thread
// per processor this process may run on, less the caller, and lives as long as the process.
// Any number of threads may call at once, and a body may call ParallelFor again: every caller
// works on its own tasks too, so a call finishes even when every worker is busy elsewhere. The
// first exception a body throws is rethrown here once every started task has ended. Idle
// workers watch for new work for a millisecond before they sleep, yielding the processor to
// any other runnable thread between looks, so a run of calls a few microseconds apart (a
// decoding step's products) pays for no wake-ups.
void ParallelFor(std::int64_t count, const std::function<void(std::int64_t)>& body);

// Threads that work on one ParallelFor at most: the workers and the caller.
int ParallelThreads();

}  // namespace qwen3_asr
