#pragma once

namespace qwen3_asr {

// Sets the array library up for this platform; call it before the first mlx::core::compile
// (the compiled activations do). Idempotent and thread-safe.
//
// Graph compilation is turned off. On Linux MLX builds a compiled CPU graph by running g++ at
// run time and loads the library from <TMPDIR>/mlx/<version>/cpu, reusing any library already
// there, so a shared temporary folder would let another user's code into the process. Measured
// on the activations (bench/compile_bench.cpp), fusing gains nothing over plain ops on the CPU
// while the first call of each new graph pays about a second of g++. With compilation off,
// mlx::core::compile hands back the plain function: nothing is generated, written or loaded.
void PrepareArrayRuntime();

// Waits, when it goes out of scope, for everything the current thread has queued on its stream.
// A pipelined decoding loop always leaves one step in flight that nobody reads, on every way out
// (a stop token, the budget, cancellation, an exception). That step must not outlive the call:
// a program that returns from main while it runs has the step free its arrays after MLX's
// allocator is destroyed, which corrupts the heap at exit.
class QueuedWorkGuard {
 public:
  QueuedWorkGuard() = default;
  ~QueuedWorkGuard();
  QueuedWorkGuard(const QueuedWorkGuard&) = delete;
  QueuedWorkGuard& operator=(const QueuedWorkGuard&) = delete;
};

}  // namespace qwen3_asr
