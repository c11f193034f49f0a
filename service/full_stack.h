#pragma once

#include <optional>
#include <system_error>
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
  try {
    std::thread runner([&] { result.emplace(body()); });
    runner.join();
  } catch (const std::system_error&) {
    return body();
  }
  return std::move(*result);
}

}  // namespace asr_service
