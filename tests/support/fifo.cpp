/*
 * Implements ReleasedFifo. The constructor makes the pipe, then starts a thread that waits out the
 * patience and then, every 50 ms, opens and closes the pipe for writing. This goes on until the
 * destructor sets stop_ under the mutex, notifies, and joins the thread.
 */
#include "tests/support/fifo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <system_error>

namespace test_support {

ReleasedFifo::ReleasedFifo(std::filesystem::path path, std::chrono::milliseconds patience)
    : path_(std::move(path)) {
  if (::mkfifo(path_.c_str(), 0600) != 0) {
    throw std::runtime_error("cannot make a named pipe at " + path_.string());
  }
  releaser_ = std::thread([this, patience] {
    std::unique_lock<std::mutex> lock(mutex_);
    // If stopped during the patience, the thread never opens the pipe at all.
    if (stop_changed_.wait_for(lock, patience, [this] { return stop_; })) return;
    // Opening for writing without waiting succeeds only while a reader has the pipe open.
    while (!stop_changed_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stop_; })) {
      Release();
    }
  });
}

ReleasedFifo::~ReleasedFifo() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  stop_changed_.notify_all();
  releaser_.join();
  std::error_code ignored;
  // Removal errors are swallowed through the error_code, keeping the destructor from throwing.
  std::filesystem::remove(path_, ignored);
}

void ReleasedFifo::Release() {
  const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);
  if (fd >= 0) ::close(fd);
}

}  // namespace test_support
