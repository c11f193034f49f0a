#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

struct mg_connection;

namespace asr_service {

// A request whose body is at least this long is a large one.
inline constexpr std::int64_t kLargeRequestBytes = std::int64_t{1} << 20;
// How long a server stays idle after a large request before its free memory goes back.
inline constexpr std::chrono::milliseconds kIdleBeforeReturn{2000};

// One mallopt setting, and how an operator sets it through the environment: glibc's variable, or
// the entry of that name in GLIBC_TUNABLES.
struct AllocatorSetting {
  int option;
  int value;
  const char* variable;
  const char* tunable;
};

// The settings SetUpAllocator makes, leaving out each that `environment` (getenv) names, whatever
// its value: the operator's choice stands.
std::vector<AllocatorSetting> AllocatorSettings(
    const std::function<const char*(const char*)>& environment);

// Sets the C library's allocator up for a server; call it before the process starts a thread.
// The threads share two arenas (glibc would make up to eight per processor, and since each
// request runs on a new thread, each took the next one and kept what it freed there). Buffers up
// to 32 MiB come from the arenas' heaps, and a heap's free top goes back at a free only beyond
// 128 MiB, so that a model at work reuses its buffers instead of faulting them in again. A setting
// the environment names is left as glibc took it from there.
void SetUpAllocator();

// Starts the detached thread that gives the memory free in the allocator back to the system
// (malloc_trim) once the server has been idle for kIdleBeforeReturn after a large request. The
// server is idle while `busy` (asked every tenth of a second while a return is due) is false.
void StartMemoryReturn(std::function<bool()> busy);

// CivetWeb's end-request callback: a request whose announced body (Content-Length) is
// kLargeRequestBytes or longer, one sent with a Transfer-Encoding (chunked, of no announced
// length), and every websocket (whatever its messages were) make a return due.
void NoteRequestEnd(const mg_connection* connection, int status);

}  // namespace asr_service
