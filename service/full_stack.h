#pragma once

#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace asr_service {

// Runs `body` on a fresh thread with the default stack and waits for it. CivetWeb's request
// threads get 100 KB stacks from the packaged library (a build-time choice), which route code,
// model adapters and sessions must not be held to. The new thread inherits the caller's signal
// mask. `body` must not throw; when no thread can be started it runs on the caller's stack.
template <typename Body>
auto RunOnFullStack(Body&& body) -> decltype(body()) {
  using Result = decltype(body());
  static_assert(!std::is_void_v<Result>, "the body returns the callback's result");
  std::optional<Result> result;
  std::thread runner;
  try {
    runner = std::thread([&] { result.emplace(body()); });
  } catch (...) {
    // No thread (system_error, or no memory for its state): the body runs here.
    return body();
  }
  runner.join();
  return std::move(*result);
}

}  // namespace asr_service
