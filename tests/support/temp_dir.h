#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// A fresh folder under the system's temporary folder, removed with everything in it when the
// object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes bytes to a file in the folder and returns its path.
  std::filesystem::path Write(const std::string& name, std::string_view bytes) const;

 private:
  std::filesystem::path path_;
};

// Reads a whole file; throws std::runtime_error when it cannot.
std::string ReadFile(const std::filesystem::path& path);

// The file's bytes as float32 values in memory order (raw float32 dumps); a trailing part of a
// value is dropped.
std::vector<float> ReadFloats(const std::filesystem::path& path);
// Writes the values as raw little-endian float32, as the Python references read them; throws
// std::runtime_error when the file cannot be written.
void WriteFloats(const std::filesystem::path& path, const std::vector<float>& values);

}  // namespace test_support
