/*
 * Tests ZipArchive::open and read on archives made by pack::writeZip and by Python's zipfile
 * through pythonZip. It then patches single fields to reach each failure branch. Central-header
 * offsets used are 8 flags, 10 method, 16 CRC, 20 compressed size, 24 size and 42 local-header
 * offset. In the local header, 8 is the method and 30 is where the name starts. Each failure's
 * exact message text is asserted, so a changed message in the reader must be changed here too.
 */
#include "package/zip_reader.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include "package_test_support.h"
#include "zip_writer.h"

namespace tavix {
namespace {

using testing::centralHeader;
using testing::put32;
using testing::pythonZip;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The bytes cycle through 0 to 6, so the data deflates well but is not one repeated value, and a
// byte read from the wrong place shows up as a mismatch.
Bytes repeated(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i % 7);
  return b;
}

TEST(ZipReader, ReadsEntriesInDirectoryOrderWithNamesAsStored) {
  // The comment holds an end signature. open must skip it because the comment length read after it
  // does not reach exactly to the end of the buffer. The odd names come back unchanged because the
  // reader neither decodes nor checks them.
  Bytes zip = pythonZip({{"b.txt", text("second"), "stored"},
                         {"src/", {}, "stored"},
                         {"Manifest.JSON", repeated(5000), "deflated"},
                         {"..\\x", text("odd"), "deflated"}},
                        "an archive comment PK\x05\x06 with a fake end signature");
  auto archive = ZipArchive::open(zip);
  ASSERT_TRUE(archive) << archive.error().message;
  const auto& e = archive->entries();
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].name, "b.txt");
  EXPECT_EQ(e[1].name, "src/");
  EXPECT_EQ(e[2].name, "Manifest.JSON");
  EXPECT_EQ(e[3].name, "..\\x");
  EXPECT_EQ(e[2].size, 5000u);
  // With a limit of 100 against a size of 6, wanted is 7, so the full length and CRC checks run.
  EXPECT_EQ(archive->read(e[0], 100).value(), text("second"));
  EXPECT_EQ(archive->read(e[2], 5001).value(), repeated(5000));
}

TEST(ZipReader, ReadsEntriesWithDataDescriptors) {
  Bytes zip = pythonZip({{"a", repeated(3000), "deflated"}, {"b", text("plain"), "stored"}}, "",
                        /*stream=*/true);
  auto archive = ZipArchive::open(zip);
  ASSERT_TRUE(archive) << archive.error().message;
  // Flag bit 0x0008 marks a data descriptor, so this check proves the fixture really takes the
  // path where the local header's sizes are not used.
  EXPECT_NE(archive->entries()[0].flags & 0x0008, 0) << "fixture lacks a data descriptor";
  EXPECT_EQ(archive->read(archive->entries()[0], 4000).value(), repeated(3000));
  EXPECT_EQ(archive->read(archive->entries()[1], 4000).value(), text("plain"));
}

TEST(ZipReader, RefusesWhatIsNotAnArchive) {
  Bytes good = pack::writeZip({{"a", text("x")}});
  // Cutting or adding one byte moves the buffer end, so no end record's comment length reaches it
  // exactly.
  Bytes truncated(good.begin(), good.end() - 1);
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes badOffset = good;
  // These offsets count back from a 22-byte end record and so assume an empty archive comment.
  // Offset size-6 is the directory offset, and 0xFFFFFFF0 puts the directory far outside the
  // buffer.
  put32(badOffset, badOffset.size() - 6, 0xFFFFFFF0);  // directory offset
  Bytes badCount = good;
  badCount[badCount.size() - 12] = 2;  // two entries here, one in total
  Bytes moreEntries = good;
  moreEntries[moreEntries.size() - 12] = 2;
  // Both counts now agree at 2, so the multi-part check passes, but the second central header
  // would lie past the directory's recorded size.
  moreEntries[moreEntries.size() - 14] = 2;  // two entries, directory holds one
  for (const Bytes& bytes : {Bytes{}, text("not a zip at all, just text"), truncated, trailing,
                             badOffset, badCount, moreEntries}) {
    // The empty buffer is shorter than the 22-byte end record and is refused before any search.
    EXPECT_FALSE(ZipArchive::open(bytes)) << bytes.size();
  }
  EXPECT_TRUE(ZipArchive::open(good));
}

TEST(ZipReader, EmptyArchiveHasNoEntries) {
  auto archive = ZipArchive::open(pack::writeZip({}));
  ASSERT_TRUE(archive);
  EXPECT_TRUE(archive->entries().empty());
}

struct ReadFault {
  const char* what;
  std::function<void(Bytes& zip, std::size_t central, std::size_t local)> damage;
  std::string message;
};

class ZipReadFaults : public ::testing::TestWithParam<ReadFault> {};

TEST_P(ZipReadFaults, FailsWithItsOwnMessage) {
  // One deflated entry written by Python, then damaged in one place.
  Bytes zip = pythonZip({{"tavix.bin", repeated(20000), "deflated"}});
  std::size_t central = centralHeader(zip, 0);
  // Only the low two bytes of the 32-bit local-header offset are read, which is enough while the
  // archive stays under 64 KiB.
  std::size_t local = zip[central + 42] | zip[central + 43] << 8;
  GetParam().damage(zip, central, local);
  auto archive = ZipArchive::open(zip);
  ASSERT_TRUE(archive) << archive.error().message;
  // A limit of 20001 is the declared size plus one, so read runs every length and CRC check.
  auto data = archive->read(archive->entries()[0], 20001);
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().message, GetParam().message);
}

std::uint32_t le32(const Bytes& b, std::size_t at) {
  // The top byte is cast before its shift so the value never lands in an int's sign bit.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

INSTANTIATE_TEST_SUITE_P(
    Damage, ZipReadFaults,
    ::testing::Values(
        ReadFault{"wrong CRC", [](Bytes& z, std::size_t c, std::size_t) { z[c + 16] ^= 1; },
                  "Package entry failed its CRC-32 check"},
        ReadFault{"declared larger",
                  [](Bytes& z, std::size_t c, std::size_t) { put32(z, c + 24, 20001); },
                  "Package entry is smaller than its recorded size"},
        ReadFault{"declared smaller",
                  [](Bytes& z, std::size_t c, std::size_t) { put32(z, c + 24, 19999); },
                  "Package entry is larger than its recorded size"},
        ReadFault{"compressed data cut",
                  [](Bytes& z, std::size_t c, std::size_t) { put32(z, c + 20, le32(z, c + 20) / 2); },
                  "Package entry data is cut short"},
        ReadFault{"compressed size past the end",
                  [](Bytes& z, std::size_t c, std::size_t) { put32(z, c + 20, 0xFFFFFFFF); },
                  "Package entry data is cut short"},
        ReadFault{"garbage deflate data",
                  [](Bytes& z, std::size_t, std::size_t l) {
                    // 30 is the fixed local header and 9 is the length of "tavix.bin", so this
                    // overwrites the first 8 compressed bytes, assuming the local header has no
                    // extra field.
                    for (std::size_t i = 0; i < 8; ++i) z[l + 30 + 9 + i] = 0xFF;
                  },
                  "Package entry data is damaged"},
        ReadFault{"local signature",
                  [](Bytes& z, std::size_t, std::size_t l) { z[l] = 0; },
                  "Package entry header is damaged"},
        ReadFault{"local name differs",
                  [](Bytes& z, std::size_t, std::size_t l) { z[l + 30] = 'T'; },
                  "Package entry header is damaged"},
        ReadFault{"local method differs",
                  [](Bytes& z, std::size_t, std::size_t l) { z[l + 8] = 0; },
                  "Package entry header is damaged"},
        ReadFault{"local offset out of range",
                  [](Bytes& z, std::size_t c, std::size_t) { put32(z, c + 42, 0xFFFFFFFF); },
                  "Package entry header is damaged"},
        ReadFault{"encrypted",
                  [](Bytes& z, std::size_t c, std::size_t) { z[c + 8] |= 1; },
                  "Encrypted package entries are not supported"}),
    [](const auto& info) {
      // Test parameter names may hold only letters, digits and underscores, so spaces and hyphens
      // become '_'.
      std::string name = info.param.what;
      for (char& c : name)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

TEST(ZipReader, RefusesOtherCompressionMethodsWhenOpened) {
  // open accepts any method number. Only read refuses one that is neither stored nor deflate.
  Bytes zip = pythonZip({{"a", repeated(100), "bzip2"}, {"b", repeated(100), "lzma"}});
  auto archive = ZipArchive::open(zip);
  ASSERT_TRUE(archive);
  for (const ZipEntry& e : archive->entries()) {
    auto data = archive->read(e, 1000);
    ASSERT_FALSE(data);
    EXPECT_EQ(data.error().message, "Package entry uses an unsupported compression method");
  }
}

TEST(ZipReader, StopsExpandingABombAfterOneByteMoreThanDeclared) {
  // 64 MiB of zeros deflate to about 64 KiB; the directory claims 100 bytes.
  Bytes zeros(64 << 20, 0);
  Bytes zip = pythonZip({{"bomb", zeros, "deflated", 9}});
  std::size_t central = centralHeader(zip, 0);
  // With a size of 100 and a limit of 200, wanted is 101. Inflation stops after 101 bytes, which
  // is more than the declared size, so the 64 MiB are never expanded.
  put32(zip, central + 24, 100);
  auto archive = ZipArchive::open(zip);
  ASSERT_TRUE(archive);
  auto data = archive->read(archive->entries()[0], 200);
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().message, "Package entry is larger than its recorded size");
}

TEST(ZipReader, ReadingBelowTheDeclaredSizeStopsAtTheLimitUnchecked) {
  Bytes zip = pack::writeZip({{"a", repeated(5000)}});
  auto archive = ZipArchive::open(zip);
  ASSERT_TRUE(archive);
  // 65 is below the declared 5000, so wanted is 65. The output reaches it and is returned without
  // the length and CRC checks.
  auto data = archive->read(archive->entries()[0], 65);
  ASSERT_TRUE(data) << data.error().message;
  EXPECT_EQ(data->size(), 65u);
}

TEST(ZipReader, StoredEntryLengthMustMatchDeclaredSize) {
  Bytes zip = pythonZip({{"a", text("0123456789"), "stored"}});
  std::size_t central = centralHeader(zip, 0);
  // With size 9 and limit 100, wanted is 10. All 10 stored bytes are copied, and 10 exceeds 9, so
  // the entry is refused as larger.
  put32(zip, central + 24, 9);
  auto archive = ZipArchive::open(zip);
  ASSERT_TRUE(archive);
  auto data = archive->read(archive->entries()[0], 100);
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().message, "Package entry is larger than its recorded size");
}

}  // namespace
}  // namespace tavix
