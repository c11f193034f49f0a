/*
 * Manages a temporary folder that deletes itself, and reads and writes whole files for tests, raw
 * float32 arrays included.
 */
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace test_support {

TempDir::TempDir() {
  // mkdtemp creates the folder and replaces the trailing XXXXXX in place with a unique suffix, so
  // it is passed the string's writable buffer.
  std::string pattern = (std::filesystem::temp_directory_path() / "tavu-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("cannot make a temporary folder");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload turns removal failures into silence, so the destructor never throws.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::Write(const std::string& name, std::string_view bytes) const {
  const auto file = path_ / name;
  // A name may contain subfolders, and they are created first.
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Checking the stream after the write catches both a failed open and a failed write.
  if (!out) throw std::runtime_error("cannot write " + file.string());
  return file;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::vector<float> ReadFloats(const std::filesystem::path& path) {
  const std::string bytes = ReadFile(path);
  // The size rounds down to whole floats: a 10-byte file gives 2 values, and its last 2 bytes are
  // ignored.
  std::vector<float> values(bytes.size() / sizeof(float));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
  return values;
}

void WriteFloats(const std::filesystem::path& path, const std::vector<float>& values) {
  // Writes the values' in-memory bytes directly, as the counterpart of ReadFloats.
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(values.data()),
            static_cast<std::streamsize>(values.size() * sizeof(float)));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace test_support
