#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// A .npy file (format 1.0): magic, version, the header dictionary padded to a multiple of 64
// bytes, then the raw data. `descr` is the NumPy type string ("<f4", "<f2", "|V2").
std::string NpyBytes(const std::string& descr, const std::vector<std::int64_t>& shape,
                     const std::string& data, bool fortran_order = false);

// How a central directory record carries its member's 64-bit fields, each present in the ZIP64
// extra record only when its 32-bit field is 0xFFFFFFFF.
enum class Zip64Form {
  kNone,            // plain 32-bit sizes and offset
  kOffset,          // only the local header offset
  kSizeAndOffset,   // uncompressed size, then offset
  kSizesAndOffset,  // uncompressed size, compressed size, then offset
};

// One member of a stored ZIP archive, with the knobs the reader's tests turn.
struct ZipMember {
  std::string name;
  std::string data;
  std::uint16_t method = 0;
  Zip64Form zip64 = Zip64Form::kNone;
  std::string local_extra;    // the local header's own extra field (may differ from the central)
  std::string central_extra;  // extra records placed before the ZIP64 record in the directory
  std::optional<std::uint64_t> stored_size;  // the stored size the directory states; default: data
  // The local header offset the directory states; default: where this member's header lies.
  std::optional<std::uint64_t> local_offset;
};

// An archive as numpy.savez lays it out: local headers and data, the central directory, the
// end record (with `comment` after it). `entries` overrides the end record's entry count.
std::string ZipBytes(const std::vector<ZipMember>& members, const std::string& comment = "",
                     std::optional<std::uint16_t> entries = std::nullopt);

// Little-endian bytes of a value.
std::string LittleEndianBytes(std::uint64_t value, int width);

}  // namespace test_support
