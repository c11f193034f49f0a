#pragma once

// The two pieces npz::Load is made of, shown to its tests: the open archive and the reader that
// hands one stored member to the array library's .npy loader.

#include <cstdint>
#include <filesystem>
#include <ios>
#include <memory>
#include <string>

#include <mlx/io/load.h>

namespace npz {

// An archive opened read-only (close-on-exec), read only by positional reads, closed when the
// last owner lets go. Throws std::runtime_error "cannot read <path>" when it cannot be opened.
class ArchiveFile {
 public:
  explicit ArchiveFile(const std::filesystem::path& path);
  ~ArchiveFile();
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;

  // Exactly `size` bytes from the absolute `offset`; "cannot read <path>" when the file ends
  // first or a read fails. A size of 0 reads nothing.
  void Read(void* destination, std::uint64_t size, std::uint64_t offset) const;
  const std::string& path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

// One stored member of `size` bytes from `data_offset`: its header is read in order, its data at
// offsets; reads past the member throw "cannot read <path>", and any seek throws
// std::logic_error "<label> is read in order or at offsets".
class ZipMemberReader : public mlx::core::io::Reader {
 public:
  ZipMemberReader(std::shared_ptr<const ArchiveFile> archive, std::uint64_t data_offset,
                  std::uint64_t size, std::string label);

  bool is_open() const override { return true; }
  bool good() const override { return true; }
  size_t tell() override { return position_; }
  void seek(int64_t offset, std::ios_base::seekdir way = std::ios_base::beg) override;
  void read(char* data, size_t n) override;
  void read(char* data, size_t n, size_t offset) override;
  std::string label() const override { return label_; }

 private:
  void ReadAt(char* data, std::uint64_t n, std::uint64_t offset) const;

  std::shared_ptr<const ArchiveFile> archive_;
  std::uint64_t data_offset_;
  std::uint64_t size_;
  std::string label_;
  std::uint64_t position_ = 0;
};

}  // namespace npz
