/*
 * Produces the raw bytes of .npy files and ZIP archives in memory, so that reader tests can build
 * exact and deliberately irregular inputs. Every multi-byte field is assembled with
 * LittleEndianBytes. ZipBytes first emits each local header with its data, then the central
 * directory that points back at them, then the end record that points at the directory.
 */
#include "tests/support/npz_writer.h"

namespace test_support {

// Emits the low width bytes, least significant first, and drops anything above them; for example,
// 0x04034B50 at width 4 gives 50 4B 03 04.
std::string LittleEndianBytes(std::uint64_t value, int width) {
  std::string bytes;
  for (int i = 0; i < width; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
  return bytes;
}

std::string NpyBytes(const std::string& descr, const std::vector<std::int64_t>& shape,
                     const std::string& data, bool fortran_order) {
  // Python's tuple spelling: "()", "(4,)", "(2, 3)".
  std::string dims;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    dims += (i == 0 ? "" : ", ") + std::to_string(shape[i]);
  }
  if (shape.size() == 1) dims += ",";
  std::string header = "{'descr': '" + descr + "', 'fortran_order': " +
                       (fortran_order ? "True" : "False") + ", 'shape': (" + dims + "), }";
  // Ten bytes precede the header (6 magic, 2 version, 2 length) and one newline follows it. The
  // spaces bring the total to a multiple of 64: a 50-character dictionary gives 61 and gets 3
  // spaces, while a total already at 64 gets none.
  const std::size_t unpadded = 10 + header.size() + 1;
  header.append((64 - unpadded % 64) % 64, ' ');
  header += '\n';
  return std::string("\x93NUMPY\x01\x00", 8) + LittleEndianBytes(header.size(), 2) + header + data;
}

std::string ZipBytes(const std::vector<ZipMember>& members, const std::string& comment,
                     std::optional<std::uint16_t> entries) {
  std::string body;
  std::string directory;
  for (const auto& m : members) {
    // By default the stated offset is where this header starts, because body then holds only the
    // earlier members.
    const std::uint64_t offset = m.local_offset.value_or(body.size());
    const std::uint64_t size = m.stored_size.value_or(m.data.size());
    // The local header states the same size for the compressed and uncompressed data, and zero
    // time, date and CRC.
    body += LittleEndianBytes(0x04034B50, 4) + LittleEndianBytes(20, 2) + LittleEndianBytes(0, 2) +
            LittleEndianBytes(m.method, 2) + LittleEndianBytes(0, 4) + LittleEndianBytes(0, 4) +
            LittleEndianBytes(size, 4) + LittleEndianBytes(size, 4) +
            LittleEndianBytes(m.name.size(), 2) + LittleEndianBytes(m.local_extra.size(), 2) +
            m.name + m.local_extra + m.data;

    const bool zip64 = m.zip64 != Zip64Form::kNone;
    const bool big_uncompressed =
        m.zip64 == Zip64Form::kSizeAndOffset || m.zip64 == Zip64Form::kSizesAndOffset;
    const bool big_compressed = m.zip64 == Zip64Form::kSizesAndOffset;
    std::string zip64_data;
    if (big_uncompressed) zip64_data += LittleEndianBytes(size, 8);
    if (big_compressed) zip64_data += LittleEndianBytes(size, 8);
    if (zip64) zip64_data += LittleEndianBytes(offset, 8);
    std::string extra = m.central_extra;
    // The ZIP64 record, id 1, follows any central_extra. It holds its 8-byte fields in the order
    // uncompressed size, compressed size, offset, and each field matches a 32-bit field set to
    // 0xFFFFFFFF below.
    if (zip64) extra += LittleEndianBytes(1, 2) + LittleEndianBytes(zip64_data.size(), 2) + zip64_data;
    directory += LittleEndianBytes(0x02014B50, 4) + LittleEndianBytes(20, 2) +
                 LittleEndianBytes(20, 2) + LittleEndianBytes(0, 2) +
                 LittleEndianBytes(m.method, 2) + LittleEndianBytes(0, 4) +
                 LittleEndianBytes(0, 4) +
                 LittleEndianBytes(big_compressed ? 0xFFFFFFFF : size, 4) +
                 LittleEndianBytes(big_uncompressed ? 0xFFFFFFFF : size, 4) +
                 LittleEndianBytes(m.name.size(), 2) + LittleEndianBytes(extra.size(), 2) +
                 LittleEndianBytes(0, 2) + LittleEndianBytes(0, 2) + LittleEndianBytes(0, 2) +
                 LittleEndianBytes(0, 4) + LittleEndianBytes(zip64 ? 0xFFFFFFFF : offset, 4) +
                 m.name + extra;
  }
  const std::uint16_t count = entries.value_or(static_cast<std::uint16_t>(members.size()));
  // The directory's offset is body.size() because the directory starts right after the last
  // member's data.
  return body + directory + LittleEndianBytes(0x06054B50, 4) + LittleEndianBytes(0, 4) +
         LittleEndianBytes(count, 2) + LittleEndianBytes(count, 2) +
         LittleEndianBytes(directory.size(), 4) + LittleEndianBytes(body.size(), 4) +
         LittleEndianBytes(comment.size(), 2) + comment;
}

}  // namespace test_support
