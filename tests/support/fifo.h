#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace test_support {

// A named pipe created at `path`, for code that must refuse one without waiting on it. Should a
// reader still be waiting after `patience`, a thread opens the pipe for writing and closes it,
// so the reader sees an empty file and the test goes on (and fails on what it then sees) instead
// of hanging. The pipe is removed with the object.
class ReleasedFifo {
 public:
  ReleasedFifo(std::filesystem::path path, std::chrono::milliseconds patience);
  ~ReleasedFifo();
  ReleasedFifo(const ReleasedFifo&) = delete;
  ReleasedFifo& operator=(const ReleasedFifo&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  void Release();

  std::filesystem::path path_;
  std::mutex mutex_;
  std::condition_variable stop_changed_;
  bool stop_ = false;
  std::thread releaser_;
};

}  // namespace test_support
