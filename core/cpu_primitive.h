#pragma once

#include <utility>
#include <vector>

#include <mlx/allocator.h>
#include <mlx/array.h>
#include <mlx/backend/cpu/encoder.h>

namespace qwen3_asr {

// What a CPU primitive's eval_cpu does around its own work: gives every output that has no
// buffer yet a fresh one of its size (an output that took over an input's buffer keeps it),
// registers the inputs and outputs with the stream's command encoder, and queues
// task(inputs, outputs) on the stream's worker, where MLX runs every CPU primitive. The task
// gets weak copies of the arrays, read and written in place: the evaluation keeps their buffers
// alive until the task has run.
template <typename Task>
void DispatchCpuTask(mlx::core::Stream stream, const std::vector<mlx::core::array>& inputs,
                     std::vector<mlx::core::array>& outputs, Task task) {
  namespace mx = mlx::core;
  for (auto& out : outputs) {
    if (!out.data_shared_ptr()) out.set_data(mx::allocator::malloc(out.nbytes()));
  }
  auto& encoder = mx::cpu::get_command_encoder(stream);
  std::vector<mx::array> held_inputs;
  std::vector<mx::array> held_outputs;
  held_inputs.reserve(inputs.size());
  held_outputs.reserve(outputs.size());
  for (const auto& input : inputs) {
    encoder.set_input_array(input);
    held_inputs.push_back(mx::array::unsafe_weak_copy(input));
  }
  for (auto& out : outputs) {
    encoder.set_output_array(out);
    held_outputs.push_back(mx::array::unsafe_weak_copy(out));
  }
  encoder.dispatch([task = std::move(task), inputs = std::move(held_inputs),
                    outputs = std::move(held_outputs)]() mutable { task(inputs, outputs); });
}

}  // namespace qwen3_asr
