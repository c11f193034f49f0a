/*
 * Places test data so that its last byte sits just before a page made inaccessible with mprotect.
 * GuardedBytes maps its own anonymous pages and puts the data at the end of the last readable one.
 * GuardedArray instead makes the guard out of an MLX buffer it owns, exposes a view ending at that
 * page, and lifts the protection in its destructor.
 */
#include "tests/support/guarded_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace test_support {

namespace mx = mlx::core;

namespace {

std::size_t PageSize() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

// The page boundary at or after `address`.
char* PageAbove(char* address) {
  const auto page = static_cast<std::uintptr_t>(PageSize());
  const auto value = reinterpret_cast<std::uintptr_t>(address);
  // Rounds up to a page boundary: with 4096-byte pages, 4097 becomes 8192 and 8192 stays 8192.
  return reinterpret_cast<char*>((value + page - 1) / page * page);
}

}  // namespace

GuardedBytes::GuardedBytes(const void* source, std::size_t size) : size_(size) {
  const std::size_t page = PageSize();
  // 5000 bytes with 4096-byte pages need 2 pages and a mapping of 3, so the guard starts at byte
  // 8192 and the data at 8192 - 5000 = 3192. For size 0 the mapping is only the guard page, and
  // data() points at its start.
  const std::size_t pages = (size + page - 1) / page;
  mapping_size_ = (pages + 1) * page;
  mapping_ =
      mmap(nullptr, mapping_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping_ == MAP_FAILED) throw std::runtime_error("cannot map a guarded buffer");
  char* guard = static_cast<char*>(mapping_) + pages * page;
  if (mprotect(guard, page, PROT_NONE) != 0) {
    munmap(mapping_, mapping_size_);
    throw std::runtime_error("cannot protect a guard page");
  }
  data_ = guard - size;
  if (source != nullptr && size > 0) std::memcpy(data_, source, size);
}

GuardedBytes::~GuardedBytes() { munmap(mapping_, mapping_size_); }

GuardedArray::GuardedArray(const mx::array& values)
    : buffer_(mx::array(0.0f)), view_(mx::array(0.0f)) {
  const std::size_t page = PageSize();
  const auto flat = mx::flatten(mx::contiguous(values));
  const std::size_t item = flat.itemsize();
  const std::size_t bytes = flat.nbytes();
  // Room for the values, a whole page after them wherever the buffer starts, and a spare one.
  const int spare = static_cast<int>((2 * page + item - 1) / item) + 1;
  buffer_ = mx::concatenate({flat, mx::zeros({spare}, flat.dtype())});
  mx::eval(buffer_);
  char* base = buffer_.data<char>();
  guard_ = PageAbove(base + bytes);
  char* start = static_cast<char*>(guard_) - bytes;
  // memmove, because the moved copy overlaps the original whenever the shift is shorter than the
  // data.
  std::memmove(start, base, bytes);
  if (mprotect(guard_, page, PROT_NONE) != 0) {
    throw std::runtime_error("cannot protect a guard page");
  }
  const int offset = static_cast<int>((start - base) / static_cast<std::ptrdiff_t>(item));
  view_ = mx::reshape(mx::slice(buffer_, {offset}, {offset + static_cast<int>(flat.size())}),
                      values.shape());
  mx::eval(view_);
  // If slicing or reshaping had produced a copy, the view would no longer end at the guard, so the
  // guard is lifted and construction fails.
  if (view_.data<char>() != start) {
    mprotect(guard_, page, PROT_READ | PROT_WRITE);
    throw std::logic_error("the array library copied the guarded array");
  }
}

// Lifted here, before buffer_ and view_ are destroyed, because the protected page lies inside
// memory the array library gets back.
GuardedArray::~GuardedArray() { mprotect(guard_, PageSize(), PROT_READ | PROT_WRITE); }

}  // namespace test_support
