/*
 * Checks npz::Load, npz::ZipMemberReader and npz::ArchiveFile against archives built byte by byte
 * with test_support's ZipBytes and NpyBytes, some spoiled at fixed field offsets, and one written
 * by numpy. A table of cases gives either the first value of each key's array or the exact error
 * message. Load reads stored members only, takes each key from the member name by dropping a
 * ".npy" suffix, lets a later member win a repeated key, and keeps the file open while any
 * returned array still needs it. ZipMemberReader serves one member's byte range of a shared
 * ArchiveFile, read in order or at offsets, and refuses seeks; ArchiveFile::Read reads exactly the
 * bytes asked for or throws.
 */
#include "models/whisper/npz.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include "models/whisper/npz_reader.h"
#include "tests/support/model_dir.h"
#include "tests/support/npz_writer.h"
#include "tests/support/python.h"
#include "tests/support/temp_dir.h"

namespace {

namespace mx = mlx::core;
using test_support::LittleEndianBytes;
using test_support::NpyBytes;
using test_support::Zip64Form;
using test_support::ZipBytes;
using test_support::ZipMember;

std::string Floats(const std::vector<float>& values) {
  // The floats' bytes are copied as they are in memory, with no conversion.
  std::string bytes(values.size() * sizeof(float), '\0');
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// A member holding float32 [2] {first, first + 1}.
ZipMember Member(const std::string& name, float first) {
  ZipMember member;
  member.name = name;
  member.data = NpyBytes("<f4", {2}, Floats({first, first + 1}));
  return member;
}

// Reads /proc/self/fd, so this works only on Linux; the iterator's own directory descriptor is
// counted in every call alike, so only differences between counts mean anything.
int OpenDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

TEST(NpzLoad, ReadsWhatNumpySavezWrites) {
  test_support::TempDir dir;
  const auto file = dir.path() / "weights.npz";
  // The script runs numpy's savez to write the four arrays checked below.
  test_support::RunPython("tests/models/whisper/npz_savez.py", {file.string()});
  auto arrays = npz::Load(file);
  ASSERT_EQ(arrays.size(), 4u);

  const auto& a = arrays.at("a");
  EXPECT_EQ(a.dtype(), mx::float32);
  EXPECT_EQ(a.shape(), (mx::Shape{2, 3}));
  EXPECT_EQ(test_support::FloatValues(a),
            (std::vector<float>{-0.5f, -0.25f, 0.0f, 0.25f, 0.5f, 0.75f}));

  const auto& half = arrays.at("half");
  EXPECT_EQ(half.dtype(), mx::float16);
  EXPECT_EQ(test_support::FloatValues(half),
            (std::vector<float>{1.5f, -2.0f, 65504.0f, 5.9604645e-8f}));

  const auto& brain = arrays.at("brain");
  EXPECT_EQ(brain.dtype(), mx::bfloat16);
  EXPECT_EQ(test_support::FloatValues(brain), (std::vector<float>{1.0f, -2.0f, 0.5f}));

  // Stored column by column, read back as the row-major [[0 1 2] [3 4 5]].
  const auto& fortran = arrays.at("fortran");
  EXPECT_EQ(fortran.shape(), (mx::Shape{2, 3}));
  EXPECT_EQ(test_support::FloatValues(fortran), (std::vector<float>{0, 1, 2, 3, 4, 5}));
}

// An archive of written bytes and what Load must make of it: the first value of each key's
// array, or the message of the error (<path> stands for the archive's path).
struct ArchiveCase {
  std::string name;
  std::function<std::string()> bytes;
  std::map<std::string, float> first_values;
  std::string error;
};

std::string WithByte(std::string bytes, std::size_t at, char value) {
  // The copy comes in by value, so each call changes only its own bytes.
  return bytes.replace(at, 1, 1, value);
}

std::vector<ArchiveCase> ArchiveCases() {
  // A lambda rather than a string, so each case builds its bytes when it runs.
  const auto two = [] { return ZipBytes({Member("a.npy", 1), Member("b.npy", 5)}); };
  // An archive of no members is just the 22-byte end record; cases below keep its first 16 bytes
  // and write their own directory offset and a zero comment length.
  const std::string end_only = ZipBytes({});
  const auto zip64 = [](Zip64Form form) {
    // A first member moves the second one's local header away from offset 0.
    ZipMember second = Member("b.npy", 5);
    second.zip64 = form;
    return ZipBytes({Member("a.npy", 1), second});
  };
  // Offsets of the fixed fields of the one central record of a one-member archive.
  const auto one = Member("a.npy", 1);
  // A local header is 30 fixed bytes plus the name, and no extra field here, followed by the data,
  // so the central record starts at local_bytes; its name length sits at +28 and its extra-field
  // length at +30.
  const std::size_t local_bytes = 30 + one.name.size() + one.data.size();
  return {
      {"only an end record", [=] { return end_only; }, {}, ""},
      {"numpy's usual layout", two, {{"a", 1}, {"b", 5}}, ""},
      {"key names",
       [] {
         return ZipBytes({Member("model.npy", 1), Member("x.NPY", 2), Member("x", 3),
                          Member(".npy", 4), Member("a/b.npy", 5)});
       },
       {{"model", 1}, {"x.NPY", 2}, {"x", 3}, {"", 4}, {"a/b", 5}},
       ""},
      {"the later of two members with one key wins",
       [] { return ZipBytes({Member("w.npy", 1), Member("w", 7)}); },
       {{"w", 7}},
       ""},
      {"ZIP64 offset only", [=] { return zip64(Zip64Form::kOffset); }, {{"a", 1}, {"b", 5}}, ""},
      {"ZIP64 size then offset", [=] { return zip64(Zip64Form::kSizeAndOffset); },
       {{"a", 1}, {"b", 5}}, ""},
      {"ZIP64 both sizes then offset", [=] { return zip64(Zip64Form::kSizesAndOffset); },
       {{"a", 1}, {"b", 5}}, ""},
      {"ZIP64 record after another extra record",
       [] {
         ZipMember m = Member("a.npy", 1);
         m.zip64 = Zip64Form::kOffset;
         // A 5-byte extra record with id 0x5455 comes before the ZIP64 one, so the reader must
         // step over records by their stated sizes to find it.
         m.central_extra = LittleEndianBytes(0x5455, 2) + LittleEndianBytes(1, 2) + "x";
         return ZipBytes({m});
       },
       {{"a", 1}},
       ""},
      {"local lengths unlike the central ones",
       [] {
         ZipMember m = Member("a.npy", 1);
         // 20 bytes of extra field in the local header only, so the data's position must come from
         // the local header's own lengths.
         m.local_extra = LittleEndianBytes(0x0001, 2) + LittleEndianBytes(16, 2) +
                         std::string(16, '\xEE');
         // z.npy first keeps a's local header away from offset 0.
         return ZipBytes({Member("z.npy", 3), m});
       },
       {{"z", 3}, {"a", 1}},
       ""},
      {"shorter than an end record", [] { return std::string(21, '\0'); }, {},
       "<path> is not an .npz archive"},
      {"an archive comment", [] { return ZipBytes({Member("a.npy", 1)}, "note"); }, {},
       "<path> is not an .npz archive"},
      {"no end record", [] { return std::string(64, 'x'); }, {},
       "<path> is not an .npz archive"},
      {"a ZIP64 end record",
       [=] { return end_only.substr(0, 16) + LittleEndianBytes(0xFFFFFFFF, 4) + std::string(2, '\0'); },
       {},
       "<path> is a ZIP64 archive"},
      {"directory offset past the end record",
       [=] { return end_only.substr(0, 16) + LittleEndianBytes(1, 4) + std::string(2, '\0'); },
       {},
       "<path> has a corrupt directory"},
      {"more entries than records",
       [] { return ZipBytes({Member("a.npy", 1)}, "", /*entries=*/2); },
       {},
       "<path> has a corrupt directory"},
      {"a directory record without its signature",
       [=] { return WithByte(ZipBytes({one}), local_bytes, 'X'); }, {},
       "<path> has a corrupt directory"},
      {"a name running past the directory",
       [=] { return WithByte(ZipBytes({one}), local_bytes + 29, '\x01'); }, {},
       "<path> has a corrupt directory"},
      {"a directory span larger than its entries allow",
       [=] {
         // 200 kB of junk before an end record that counts no entry and starts at 0.
         return std::string(200000, '\0') + end_only.substr(0, 16) + LittleEndianBytes(0, 4) +
                std::string(2, '\0');
       },
       {},
       "<path> has a corrupt directory"},
      {"a ZIP64 offset longer than its record",
       [] {
         ZipMember m = Member("a.npy", 1);
         m.zip64 = Zip64Form::kOffset;
         std::string bytes = ZipBytes({m});
         // The record's data size, 8, becomes 4: the offset no longer fits inside it.
         const std::size_t size_field = bytes.size() - 22 - 8 - 2;
         bytes[size_field] = 4;
         return bytes;
       },
       {},
       "<path> has a corrupt directory"},
      {"an extra header past the directory",
       [=] {
         // Two bytes of extra field, stated as four: the header's size field lies outside.
         ZipMember m = one;
         m.central_extra = LittleEndianBytes(0x5455, 2);
         // local_bytes + 30 is the central record's extra-field length, set from 2 to 4.
         return WithByte(ZipBytes({m}), local_bytes + 30, 4);
       },
       {},
       "corrupt .npz archive: a record runs past its end"},
      {"a ZIP64 offset past the directory",
       [] {
         ZipMember m = Member("a.npy", 1);
         m.zip64 = Zip64Form::kOffset;
         std::string bytes = ZipBytes({m});
         // The directory loses the offset's last four bytes; its extra field still claims them.
         bytes.erase(bytes.size() - 22 - 4, 4);
         // The directory size field sits 12 bytes into the end record; the size is 46 fixed bytes,
         // the name and the 12-byte ZIP64 record, less the 4 bytes removed.
         const std::size_t size_field = bytes.size() - 22 + 12;
         const std::size_t directory_size = 46 + m.name.size() + 12 - 4;
         return bytes.replace(size_field, 4, LittleEndianBytes(directory_size, 4));
       },
       {},
       "corrupt .npz archive: a record runs past its end"},
      {"a deflated member beside a stored one",
       [] {
         ZipMember deflated = Member("b.npy", 2);
         deflated.method = 8;
         return ZipBytes({Member("a.npy", 1), deflated});
       },
       {},
       "<path> is compressed; only stored .npz is read"},
      {"a local header without its signature", [=] { return WithByte(ZipBytes({one}), 0, 'Q'); },
       {}, "<path> has a corrupt member a.npy"},
      {"a local header offset past the end",
       [] {
         ZipMember m = Member("a.npy", 1);
         m.zip64 = Zip64Form::kOffset;
         std::string bytes = ZipBytes({m});
         // The 8-byte offset lies just before the end record; a value near 2^64 puts the local
         // header far past the file.
         const std::size_t offset_field = bytes.size() - 22 - 8;
         return bytes.replace(offset_field, 8, LittleEndianBytes(0xFFFFFFFFFFFFFFF0ull, 8));
       },
       {},
       "cannot read <path>"},
      {"local lengths running past the end",
       [=] { return WithByte(WithByte(ZipBytes({one}), 28, '\xFF'), 29, '\xFF'); }, {},
       "cannot read <path>"},
      {"an overstated shape",
       [] {
         ZipMember m = Member("a.npy", 1);
         // The header claims 3 floats while the member holds only 2.
         m.data = NpyBytes("<f4", {3}, Floats({1, 2}));
         return ZipBytes({m});
       },
       {},
       "cannot read <path>"},
      {"data beyond the member's stored size",
       [] {
         ZipMember m = Member("a.npy", 1);
         // The stored size leaves the member's last float outside the range read.
         m.stored_size = m.data.size() - 4;
         return ZipBytes({m, Member("b.npy", 5)});
       },
       {},
       "cannot read <path>"},
      {"two directory records for one member",
       [] {
         ZipMember again = Member("b.npy", 5);
         // The second directory record points at a's local header, already claimed by the first.
         again.local_offset = 0;
         return ZipBytes({Member("a.npy", 1), again});
       },
       {},
       "cannot read <path>"},
      {"a ZIP64 record pointing back at an earlier member",
       [] {
         ZipMember again = Member("c.npy", 9);
         again.zip64 = Zip64Form::kOffset;
         // The ZIP64 offset of 0 points the third record back at the first member.
         again.local_offset = 0;
         return ZipBytes({Member("a.npy", 1), Member("b.npy", 5), again});
       },
       {},
       "cannot read <path>"},
      {"a stored size reaching into the next member",
       [] {
         ZipMember first = Member("a.npy", 1);
         // One byte too many takes the first byte of the next member's local header.
         first.stored_size = first.data.size() + 1;
         return ZipBytes({first, Member("b.npy", 5)});
       },
       {},
       "cannot read <path>"},
      {"a format 2 header longer than its member",
       [] {
         ZipMember m = Member("a.npy", 1);
         // A format 2 header length of 0xF0000000 in the 4-byte field reaches far past the
         // member's bytes.
         m.data = std::string("\x93NUMPY\x02\x00", 8) + LittleEndianBytes(0xF0000000u, 4) +
                  "{'descr': '<f4', 'fortran_order': False, 'shape': (1,), }\n" + Floats({1});
         return ZipBytes({m});
       },
       {},
       "cannot read <path>"},
      {"a stored size of 0xFFFFFFFF taken from the ZIP64 record",
       [] {
         ZipMember m = Member("a.npy", 1);
         m.zip64 = Zip64Form::kSizesAndOffset;
         // Both sizes move into the ZIP64 record, and the stored size there is one byte short of
         // the data.
         m.stored_size = m.data.size() - 1;
         return ZipBytes({m});
       },
       {},
       "cannot read <path>"},
  };
}

TEST(NpzLoad, ArchivesTable) {
  test_support::TempDir dir;
  for (const auto& c : ArchiveCases()) {
    SCOPED_TRACE(c.name);
    // case.npz is rewritten on each pass, so every case reads only its own bytes.
    const auto file = dir.Write("case.npz", c.bytes());
    std::string expected_error = c.error;
    if (const auto at = expected_error.find("<path>"); at != std::string::npos) {
      expected_error.replace(at, 6, file.string());
    }
    try {
      const auto arrays = npz::Load(file);
      // A case that expects an error fails here when Load returns instead.
      EXPECT_EQ(expected_error, "") << "loaded";
      EXPECT_EQ(arrays.size(), c.first_values.size());
      for (const auto& [key, first] : c.first_values) {
        ASSERT_TRUE(arrays.count(key)) << key;
        EXPECT_EQ(test_support::FloatValues(arrays.at(key)),
                  (std::vector<float>{first, first + 1}))
            << key;
      }
    } catch (const std::runtime_error& e) {
      // A case that expects success fails here when Load throws, since its expected message is
      // empty.
      EXPECT_EQ(e.what(), expected_error);
    }
  }
}

TEST(NpzLoad, MissingFileCannotBeRead) {
  test_support::TempDir dir;
  const auto file = dir.path() / "absent.npz";
  try {
    npz::Load(file);
    FAIL() << "loaded";
  } catch (const std::runtime_error& e) {
    // A missing file gets the same message as a read past the end.
    EXPECT_EQ(e.what(), "cannot read " + file.string());
  }
}

TEST(NpzLoad, ClosesTheArchiveWithTheLastArray) {
  test_support::TempDir dir;
  const auto file = dir.Write("w.npz", ZipBytes({Member("a.npy", 1), Member("b.npy", 5)}));
  const int before = OpenDescriptors();
  std::optional<mx::array> kept;
  {
    auto arrays = npz::Load(file);
    // Load holds exactly one descriptor for the archive, shared by its arrays.
    EXPECT_EQ(OpenDescriptors(), before + 1);
    kept = arrays.at("b");
  }
  // One unevaluated array still reads from the archive.
  EXPECT_EQ(OpenDescriptors(), before + 1);
  // Evaluating b reads from the archive, which is still open.
  EXPECT_EQ(test_support::FloatValues(*kept), (std::vector<float>{5, 6}));
  kept.reset();
  // Dropping the last array closes the archive.
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(ZipMemberReader, ReadsInOrderAndAtOffsetsButNeverSeeks) {
  test_support::TempDir dir;
  const auto file = dir.Write("bytes", "0123456789");
  auto archive = std::make_shared<const npz::ArchiveFile>(file);
  // The member is bytes 2 to 7 of "0123456789", that is "234567".
  npz::ZipMemberReader reader(archive, /*data_offset=*/2, /*size=*/6, "w.npz:m.npy");
  EXPECT_TRUE(reader.is_open());
  EXPECT_TRUE(reader.good());
  EXPECT_EQ(reader.label(), "w.npz:m.npy");

  char buffer[4] = {};
  // In-order reads advance tell: three bytes give "234" and tell 3.
  reader.read(buffer, 3);
  EXPECT_EQ(std::string(buffer, 3), "234");
  EXPECT_EQ(reader.tell(), 3u);
  // An offset counts from the member's start and leaves tell alone: offset 4 gives "67", then the
  // next in-order read resumes at 3 with "56".
  reader.read(buffer, 2, /*offset=*/4);
  EXPECT_EQ(std::string(buffer, 2), "67");
  EXPECT_EQ(reader.tell(), 3u);
  reader.read(buffer, 2);
  EXPECT_EQ(std::string(buffer, 2), "56");
  // Zero bytes at the member's end, offset 6, is allowed.
  reader.read(buffer, 0, /*offset=*/6);

  // Past the member's six bytes, though the file goes on.
  EXPECT_THROW(reader.read(buffer, 2), std::runtime_error);
  EXPECT_THROW(reader.read(buffer, 1, /*offset=*/6), std::runtime_error);
  // An offset of all ones must be refused rather than wrap around when the size is added.
  EXPECT_THROW(reader.read(buffer, 2, /*offset=*/~std::size_t{0}), std::runtime_error);

  const std::pair<std::int64_t, std::ios_base::seekdir> seeks[] = {
      {0, std::ios_base::beg}, {3, std::ios_base::cur}, {-1, std::ios_base::end}};
  for (const auto& [offset, way] : seeks) {
    try {
      reader.seek(offset, way);
      ADD_FAILURE() << "seek moved";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "w.npz:m.npy is read in order or at offsets");
    }
  }
  // Failed reads and refused seeks leave tell at 5, where the last good in-order read stopped.
  EXPECT_EQ(reader.tell(), 5u);
}

TEST(ArchiveFile, ReadsExactlyOrThrows) {
  test_support::TempDir dir;
  const auto file = dir.Write("bytes", "abcdef");
  const npz::ArchiveFile archive(file);
  char buffer[6] = {};
  archive.Read(buffer, 6, 0);
  EXPECT_EQ(std::string(buffer, 6), "abcdef");
  // A zero-byte read succeeds at any offset, even one past the end.
  archive.Read(buffer, 0, 100);  // nothing to read, wherever
  for (const auto& [size, offset] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
           {1, 6}, {3, 4}, {1, ~std::uint64_t{0}}, {2, std::uint64_t{1} << 63}}) {
    try {
      archive.Read(buffer, size, offset);
      ADD_FAILURE() << size << " at " << offset;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), "cannot read " + file.string());
    }
  }
}

}  // namespace
