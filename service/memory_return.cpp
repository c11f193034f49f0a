#include "service/memory_return.h"

#include <malloc.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <civetweb.h>

namespace asr_service {
namespace {

constexpr auto kIdlePoll = std::chrono::milliseconds(100);
// Arenas the threads share: the main one, which malloc_trim gives back whole, and one more, whose
// free top it does not reach (kept up to one heap of 64 MiB). One arena alone made transcriptions
// about 3% slower again than two, the threads waiting for its lock.
constexpr int kArenas = 2;
// Buffers up to this size come from the heaps, larger ones are mapped on their own and go back to
// the system when freed. 32 MiB is as high as glibc's own dynamic threshold ever rises on 64-bit,
// so a model at work keeps in the heaps the buffers it kept there before; a higher one would keep
// request bodies and whole-recording buffers (hundreds of MB) there too, until an idle trim.
// Setting it fixes both thresholds; left dynamic, they follow the last mapped buffer freed, and the
// heap's top was given back and faulted in again within a request.
constexpr int kMapAbove = 32 << 20;
// The heap's free top goes back at a free only beyond this; the rest waits for an idle server.
constexpr int kTrimAbove = 128 << 20;

std::mutex due_mutex;
std::condition_variable due_changed;
bool due = false;

void ReturnWhenIdle(const std::function<bool()>& busy) {
  while (true) {
    {
      std::unique_lock lock(due_mutex);
      due_changed.wait(lock, [] { return due; });
    }
    // Idle for kIdleBeforeReturn without a break, as far as the samples tell.
    auto idle_for = std::chrono::milliseconds(0);
    while (idle_for < kIdleBeforeReturn) {
      std::this_thread::sleep_for(kIdlePoll);
      idle_for = busy() ? std::chrono::milliseconds(0) : idle_for + kIdlePoll;
    }
    {
      std::lock_guard lock(due_mutex);
      due = false;
    }
    malloc_trim(0);
  }
}

}  // namespace

std::vector<AllocatorSetting> AllocatorSettings(
    const std::function<const char*(const char*)>& environment) {
  const AllocatorSetting all[] = {
      {M_ARENA_MAX, kArenas, "MALLOC_ARENA_MAX", "glibc.malloc.arena_max"},
      {M_MMAP_THRESHOLD, kMapAbove, "MALLOC_MMAP_THRESHOLD_", "glibc.malloc.mmap_threshold"},
      {M_TRIM_THRESHOLD, kTrimAbove, "MALLOC_TRIM_THRESHOLD_", "glibc.malloc.trim_threshold"},
  };
  const char* tunables = environment("GLIBC_TUNABLES");
  const auto tuned = [tunables](std::string_view name) {
    // "name=value" entries separated by colons.
    std::string_view rest = tunables != nullptr ? tunables : "";
    while (!rest.empty()) {
      const std::string_view entry = rest.substr(0, rest.find(':'));
      const std::size_t equals = entry.find('=');
      if (equals != std::string_view::npos && entry.substr(0, equals) == name) return true;
      rest.remove_prefix(std::min(rest.size(), entry.size() + 1));
    }
    return false;
  };
  std::vector<AllocatorSetting> settings;
  for (const AllocatorSetting& setting : all) {
    if (environment(setting.variable) == nullptr && !tuned(setting.tunable)) {
      settings.push_back(setting);
    }
  }
  return settings;
}

void SetUpAllocator() {
  for (const AllocatorSetting& setting :
       AllocatorSettings([](const char* name) { return std::getenv(name); })) {
    mallopt(setting.option, setting.value);
  }
}

void StartMemoryReturn(std::function<bool()> busy) {
  try {
    std::thread([busy = std::move(busy)] { ReturnWhenIdle(busy); }).detach();
  } catch (const std::system_error&) {
    // No thread: the server runs on and keeps what it frees, as it would without this.
  }
}

void NoteRequestEnd(const mg_connection* connection, int) {
  const mg_request_info* request = mg_get_request_info(connection);
  const bool large = request != nullptr && request->content_length >= kLargeRequestBytes;
  const bool unannounced = mg_get_header(connection, "Transfer-Encoding") != nullptr;
  const bool websocket = mg_get_header(connection, "Upgrade") != nullptr;
  if (!large && !unannounced && !websocket) return;
  {
    std::lock_guard lock(due_mutex);
    due = true;
  }
  due_changed.notify_one();
}

}  // namespace asr_service
