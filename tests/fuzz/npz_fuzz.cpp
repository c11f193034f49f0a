// libFuzzer target: npz::Load on arbitrary bytes, written to a file since the reader reads a path.
// Refusals are exceptions (ours, or the array library's for a member that is not a .npy file);
// anything else (a crash, a sanitizer report, a broken invariant) is a finding. Every loaded
// array must lie inside the input, so each is no larger than it, and each is evaluated.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include <mlx/mlx.h>

#include "models/whisper/npz.h"

namespace {

// One file per fuzzing process, rewritten for every input and removed at exit.
const std::filesystem::path& InputFile() {
  static const std::filesystem::path file = [] {
    auto path = std::filesystem::temp_directory_path() /
                ("npz-fuzz-" + std::to_string(getpid()) + ".npz");
    std::atexit([] { std::filesystem::remove(InputFile()); });
    return path;
  }();
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream out(InputFile(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    const auto arrays = npz::Load(InputFile());
    for (const auto& [key, value] : arrays) {
      if (value.nbytes() > size) std::abort();
      mlx::core::eval(value);
    }
  } catch (const std::exception&) {
  }
  return 0;
}
