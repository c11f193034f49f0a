#include "models/whisper/npz.h"
#include "models/whisper/npz_reader.h"

#include <cstdint>
#include <cstring>
#include <ios>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <mlx/io/load.h>

namespace npz {

namespace mx = mlx::core;

namespace {

constexpr std::uint32_t kEndSignature = 0x06054B50;
constexpr std::uint32_t kDirectorySignature = 0x02014B50;
constexpr std::uint32_t kLocalSignature = 0x04034B50;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint32_t kZip64Marker = 0xFFFFFFFF;
constexpr std::uint64_t kEndRecordBytes = 22;
constexpr std::uint64_t kDirectoryRecordBytes = 46;
constexpr std::uint64_t kLocalHeaderBytes = 30;
// A directory record is 46 fixed bytes and three fields of at most 65,535 bytes each, so the
// entry count bounds the directory's size: a larger span is refused before it is read.
constexpr std::uint64_t kLargestDirectoryRecord = kDirectoryRecordBytes + 3 * 0xFFFFull;

std::uint64_t LittleEndian(const unsigned char* bytes, int width) {
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

// sum = a + b; false when that does not fit in 64 bits.
bool CheckedAdd(std::uint64_t a, std::uint64_t b, std::uint64_t& sum) {
  return !__builtin_add_overflow(a, b, &sum);
}

// Whether a member's .npy header fits inside it. The array library allocates a header of the
// length the file states before reading it; formats 2 and 3 state it in four bytes, so a
// corrupt member could make it reserve up to 4 GB only to fail the read afterwards.
bool NpyHeaderFits(const ArchiveFile& archive, std::uint64_t data_offset,
                   std::uint64_t stored_size) {
  constexpr std::uint64_t kPrelude = 12;  // magic (6), version (2), format 2/3 length (4)
  if (stored_size < kPrelude) return true;  // too short to claim a long header
  unsigned char prelude[kPrelude];
  archive.Read(prelude, kPrelude, data_offset);
  const int major = prelude[6];
  if (major < 2) return true;  // format 1 states at most 65,535 bytes
  return LittleEndian(prelude + 8, 4) <= stored_size - kPrelude;
}

}  // namespace

ArchiveFile::ArchiveFile(const std::filesystem::path& path)
    : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)), path_(path.native()) {
  if (fd_ < 0) throw std::runtime_error("cannot read " + path_);
}

ArchiveFile::~ArchiveFile() { close(fd_); }

void ArchiveFile::Read(void* destination, std::uint64_t size, std::uint64_t offset) const {
  if (size == 0) return;
  std::uint64_t end = 0;
  if (!CheckedAdd(offset, size, end) ||
      end > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    throw std::runtime_error("cannot read " + path_);
  }
  auto* out = static_cast<char*>(destination);
  while (size > 0) {
    const auto chunk = static_cast<std::size_t>(
        std::min<std::uint64_t>(size, std::numeric_limits<ssize_t>::max()));
    const ssize_t got = pread(fd_, out, chunk, static_cast<off_t>(offset));
    if (got <= 0) throw std::runtime_error("cannot read " + path_);
    out += got;
    offset += static_cast<std::uint64_t>(got);
    size -= static_cast<std::uint64_t>(got);
  }
}

ZipMemberReader::ZipMemberReader(std::shared_ptr<const ArchiveFile> archive,
                                 std::uint64_t data_offset, std::uint64_t size, std::string label)
    : archive_(std::move(archive)),
      data_offset_(data_offset),
      size_(size),
      label_(std::move(label)) {}

void ZipMemberReader::seek(int64_t, std::ios_base::seekdir) {
  throw std::logic_error(label_ + " is read in order or at offsets");
}

void ZipMemberReader::read(char* data, size_t n) {
  ReadAt(data, n, position_);
  position_ += n;
}

void ZipMemberReader::read(char* data, size_t n, size_t offset) { ReadAt(data, n, offset); }

void ZipMemberReader::ReadAt(char* data, std::uint64_t n, std::uint64_t offset) const {
  std::uint64_t end = 0;
  std::uint64_t start = 0;
  if (!CheckedAdd(offset, n, end) || end > size_ || !CheckedAdd(data_offset_, offset, start)) {
    throw std::runtime_error("cannot read " + archive_->path());
  }
  archive_->Read(data, n, start);
}

namespace {

// Where one member's bytes lie, from its central directory record.
struct MemberRecord {
  std::string name;
  std::uint64_t local_offset = 0;
  std::uint64_t stored_size = 0;
  std::uint64_t next = 0;  // buffer position of the following record
};

// Reads the record at `p` of the directory buffer.
MemberRecord ReadDirectoryRecord(const std::vector<unsigned char>& directory, std::uint64_t p,
                                 const std::string& path) {
  const std::uint64_t length = directory.size();
  const auto corrupt = [&] { return std::runtime_error(path + " has a corrupt directory"); };
  const auto past_end = [] {
    return std::runtime_error("corrupt .npz archive: a record runs past its end");
  };
  if (p + kDirectoryRecordBytes > length) throw corrupt();
  const unsigned char* record = directory.data() + p;
  if (LittleEndian(record, 4) != kDirectorySignature) throw corrupt();
  if (LittleEndian(record + 10, 2) != 0) {
    throw std::runtime_error(path + " is compressed; only stored .npz is read");
  }
  const std::uint64_t compressed = LittleEndian(record + 20, 4);
  const std::uint64_t uncompressed = LittleEndian(record + 24, 4);
  const std::uint64_t name_length = LittleEndian(record + 28, 2);
  const std::uint64_t extra_length = LittleEndian(record + 30, 2);
  const std::uint64_t comment_length = LittleEndian(record + 32, 2);
  if (name_length > length - p - kDirectoryRecordBytes) throw corrupt();

  MemberRecord member;
  member.name.assign(reinterpret_cast<const char*>(record + kDirectoryRecordBytes), name_length);
  member.local_offset = LittleEndian(record + 42, 4);
  member.stored_size = compressed;

  // The first ZIP64 record holds, in order, each 64-bit field whose 32-bit field is 0xFFFFFFFF:
  // uncompressed size, compressed size, local header offset.
  bool zip64_seen = false;
  const std::uint64_t extra_start = p + kDirectoryRecordBytes + name_length;
  const std::uint64_t extra_end = extra_start + extra_length;
  for (std::uint64_t o = extra_start; o + 4 <= extra_end;) {
    if (o + 4 > length) throw past_end();
    const std::uint64_t id = LittleEndian(directory.data() + o, 2);
    const std::uint64_t data_size = LittleEndian(directory.data() + o + 2, 2);
    const bool wanted = member.local_offset == kZip64Marker || compressed == kZip64Marker;
    if (id == kZip64ExtraId && !zip64_seen && wanted) {
      zip64_seen = true;
      std::uint64_t field = o + 4;
      const auto take = [&](std::uint64_t& value) {
        if (field + 8 > o + 4 + data_size) throw corrupt();
        if (field + 8 > length) throw past_end();
        value = LittleEndian(directory.data() + field, 8);
        field += 8;
      };
      std::uint64_t ignored = 0;
      if (uncompressed == kZip64Marker) take(ignored);
      if (compressed == kZip64Marker) take(member.stored_size);
      if (member.local_offset == kZip64Marker) take(member.local_offset);
    }
    o += 4 + data_size;
  }
  member.next = extra_end + comment_length;
  return member;
}

// Records [begin, end) among the byte spans taken so far (keyed by their begin); false, with
// nothing recorded, when it shares a byte with one of them.
bool TakeSpan(std::map<std::uint64_t, std::uint64_t>& spans, std::uint64_t begin,
              std::uint64_t end) {
  const auto after = spans.lower_bound(begin);
  if (after != spans.end() && after->first < end) return false;
  if (after != spans.begin() && std::prev(after)->second > begin) return false;
  spans.emplace(begin, end);
  return true;
}

std::string KeyOf(const std::string& name) {
  const std::string suffix = ".npy";
  if (name.size() >= suffix.size() &&
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
    return name.substr(0, name.size() - suffix.size());
  }
  return name;
}

}  // namespace

std::unordered_map<std::string, mx::array> Load(const std::filesystem::path& path) {
  auto archive = std::make_shared<const ArchiveFile>(path);
  const std::string& name = archive->path();
  const std::uint64_t size = std::filesystem::file_size(path);
  if (size < kEndRecordBytes) throw std::runtime_error(name + " is not an .npz archive");

  unsigned char end[kEndRecordBytes];
  archive->Read(end, kEndRecordBytes, size - kEndRecordBytes);
  if (LittleEndian(end, 4) != kEndSignature) {
    throw std::runtime_error(name + " is not an .npz archive");
  }
  const std::uint64_t directory_offset = LittleEndian(end + 16, 4);
  if (directory_offset == kZip64Marker) throw std::runtime_error(name + " is a ZIP64 archive");
  if (directory_offset > size - kEndRecordBytes) {
    throw std::runtime_error(name + " has a corrupt directory");
  }
  const std::uint64_t entries = LittleEndian(end + 10, 2);
  const std::uint64_t span = size - kEndRecordBytes - directory_offset;
  if (span > entries * kLargestDirectoryRecord) {
    throw std::runtime_error(name + " has a corrupt directory");
  }
  std::vector<unsigned char> directory(span);
  archive->Read(directory.data(), span, directory_offset);

  std::unordered_map<std::string, mx::array> arrays;
  arrays.max_load_factor(1.0f);
  std::map<std::uint64_t, std::uint64_t> spans;  // start to end of every member read so far
  std::uint64_t p = 0;
  for (std::uint64_t entry = 0; entry < entries; ++entry) {
    const MemberRecord member = ReadDirectoryRecord(directory, p, name);
    unsigned char local[kLocalHeaderBytes];
    archive->Read(local, kLocalHeaderBytes, member.local_offset);
    if (LittleEndian(local, 4) != kLocalSignature) {
      throw std::runtime_error(name + " has a corrupt member " + member.name);
    }
    std::uint64_t data_offset = 0;
    const std::uint64_t local_fields =
        kLocalHeaderBytes + LittleEndian(local + 26, 2) + LittleEndian(local + 28, 2);
    if (!CheckedAdd(member.local_offset, local_fields, data_offset)) {
      throw std::runtime_error("cannot read " + name);
    }

    // Each member owns its bytes, local header to stored end. Directory records sharing bytes
    // would let a small archive hold one member many times over in memory.
    std::uint64_t member_end = 0;
    if (!CheckedAdd(data_offset, member.stored_size, member_end) ||
        !TakeSpan(spans, member.local_offset, member_end)) {
      throw std::runtime_error("cannot read " + name);
    }
    if (!NpyHeaderFits(*archive, data_offset, member.stored_size)) {
      throw std::runtime_error("cannot read " + name);
    }
    auto reader = std::make_shared<ZipMemberReader>(archive, data_offset, member.stored_size,
                                                    name + ":" + member.name);
    auto loaded = mx::load(reader, mx::default_stream(mx::default_device()));
    // The loader has read the member's .npy header; its data is read later, when the array is
    // evaluated, and a read failing then would go unreported and leave garbage in the array.
    // So the data must be known to lie inside the member and the file now.
    std::uint64_t data_end = 0;
    std::uint64_t file_end = 0;
    if (!CheckedAdd(reader->tell(), loaded.nbytes(), data_end) ||
        data_end > member.stored_size || !CheckedAdd(data_offset, data_end, file_end) ||
        file_end > size) {
      throw std::runtime_error("cannot read " + name);
    }
    arrays.insert_or_assign(KeyOf(member.name), std::move(loaded));
    p = member.next;
  }
  return arrays;
}

}  // namespace npz
