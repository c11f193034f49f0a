#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <mlx/allocator.h>
#include <mlx/array.h>
#include <mlx/backend/cpu/encoder.h>
#include <mlx/primitives.h>

namespace qwen3_asr {

// A primitive of one output computed on the CPU only: the GPU's evaluation refuses it by name.
class CpuPrimitive : public mlx::core::UnaryPrimitive {
 public:
  using UnaryPrimitive::UnaryPrimitive;
  void eval_gpu(const std::vector<mlx::core::array>&, mlx::core::array&) override {
    throw std::logic_error(std::string(name()) + " runs on the CPU only");
  }
};

// Whether `a` is one contiguous block of its own size, which a task can read in place.
inline bool IsWholeContiguous(const mlx::core::array& a) {
  return a.flags().row_contiguous && a.data_size() == a.size();
}

// Whether an array of shape `from` broadcasts to shape `to`.
inline bool Broadcasts(const mlx::core::Shape& from, const mlx::core::Shape& to) {
  if (from.size() > to.size()) return false;
  const auto skip = to.size() - from.size();
  for (std::size_t i = 0; i < from.size(); ++i) {
    if (from[i] != 1 && from[i] != to[skip + i]) return false;
  }
  return true;
}

// Refuses, with a logic_error naming `what`, inputs that are not whole contiguous blocks.
inline void RequireContiguous(const mlx::core::Primitive& what,
                              const std::vector<mlx::core::array>& inputs) {
  for (const auto& input : inputs) {
    if (!IsWholeContiguous(input)) {
      throw std::logic_error(std::string(what.name()) + " needs contiguous arrays");
    }
  }
}

// Lets `out` take over `input`'s buffer when nothing else will read it (MLX's donation), so that
// DispatchCpuTask gives it none of its own.
inline void DonateIfPossible(const mlx::core::array& input, mlx::core::array& out) {
  if (input.is_donatable()) out.copy_shared_buffer(input);
}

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

// The same for a primitive of one output: task(inputs, out).
template <typename Task>
void DispatchCpuTask(mlx::core::Stream stream, const std::vector<mlx::core::array>& inputs,
                     mlx::core::array& out, Task task) {
  std::vector<mlx::core::array> outputs = {out};
  DispatchCpuTask(
      stream, inputs, outputs,
      [task = std::move(task)](const std::vector<mlx::core::array>& in,
                               std::vector<mlx::core::array>& outs) mutable { task(in, outs[0]); });
}

}  // namespace qwen3_asr
