#pragma once

#include <cstddef>
#include <vector>

#include <mlx/mlx.h>

namespace test_support {

// Bytes that end exactly where an inaccessible page begins, so that reading even one byte past
// them stops the test with a fault: a kernel that reads past its last row or past the end of a
// vector is caught, where an operand inside a larger allocation would hide it.
class GuardedBytes {
 public:
  // A copy of `size` bytes from `source` (zeros when it is null).
  GuardedBytes(const void* source, std::size_t size);
  ~GuardedBytes();
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;

  void* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  void* mapping_ = nullptr;
  std::size_t mapping_size_ = 0;
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// A copy of `values` against a guard page.
template <typename T>
class Guarded : public GuardedBytes {
 public:
  explicit Guarded(const std::vector<T>& values)
      : GuardedBytes(values.data(), values.size() * sizeof(T)) {}
  T* data() const { return static_cast<T*>(GuardedBytes::data()); }
};

// A row-major copy of an array whose last element lies against a guard page, for operations of
// the array library. The array shares a buffer of the library with a page made inaccessible
// inside it; that page is made accessible again before the holder lets the buffer go, so the
// guard holds while the holder lives.
class GuardedArray {
 public:
  explicit GuardedArray(const mlx::core::array& values);
  ~GuardedArray();
  GuardedArray(const GuardedArray&) = delete;
  GuardedArray& operator=(const GuardedArray&) = delete;

  const mlx::core::array& array() const { return view_; }

 private:
  mlx::core::array buffer_;
  mlx::core::array view_;
  void* guard_ = nullptr;
};

}  // namespace test_support
