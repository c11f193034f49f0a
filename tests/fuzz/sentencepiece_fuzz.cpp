// libFuzzer target: the SentencePiece vocabulary on arbitrary model files. A refusal is one of the
// reader's std::runtime_error messages; after a successful read every id and some out-of-range
// ones are decoded. Anything else (another exception, a crash, a sanitizer report, a broken
// invariant) is a finding. The input reaches the constructor through a memory file.
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "app_port/sentencepiece.h"

namespace {

int MemoryFile() {
  static const int fd = memfd_create("sentencepiece_fuzz", 0);
  if (fd < 0) std::abort();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = MemoryFile();
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
    std::abort();
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  try {
    const app_port::SentencePieceVocabulary vocabulary(path);
    const auto& pieces = vocabulary.pieces();
    if (pieces.size() != vocabulary.hidden().size()) std::abort();
    // Each piece message takes at least two bytes of the file.
    if (pieces.size() > size / 2) std::abort();

    std::vector<int> ids(pieces.size());
    std::iota(ids.begin(), ids.end(), 0);
    const int count = static_cast<int>(pieces.size());
    ids.insert(ids.end(), {-1, count, count + 1, INT_MAX, INT_MIN});
    std::size_t total = 0;
    for (const auto& piece : pieces) total += piece.size();
    // Replacing U+2581 by a space only shortens the text.
    if (vocabulary.Decode(ids, {}).size() > total) std::abort();
    for (int id : ids) {
      if (vocabulary.Decode({id}, {}).size() > (id >= 0 && id < count ? pieces[id].size() : 0)) {
        std::abort();
      }
    }
    const std::set<int> every(ids.begin(), ids.end());
    if (!vocabulary.Decode(ids, every).empty()) std::abort();
  } catch (const std::runtime_error& e) {
    const std::string message = e.what();
    if (message != "SentencePiece model has a malformed varint" &&
        message != "SentencePiece model has a truncated field" &&
        message != "SentencePiece model has an unsupported wire type") {
      std::abort();
    }
  }
  return 0;
}
