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

}  // namespace qwen3_asr
