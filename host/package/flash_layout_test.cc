/*
 * Tests the partition-table builder and checker and the image header checks by building the
 * expected table or a fixture image, changing bytes, and checking the verdict.
 */
#include "package/flash_layout.h"

#include <gtest/gtest.h>

#include <functional>

#include "fixtures.h"
#include "package/digest.h"

namespace tavix {
namespace {

TEST(ValidPartition, AcceptsTheExpectedTable) {
  Bytes t = expectedPartitionTable();
  ASSERT_EQ(t.size(), 3072u);
  EXPECT_TRUE(validPartition(t));
  // Entry 2 is the 4 MiB factory app at 0x10000, little-endian.
  EXPECT_EQ(t[64], 0xAA);
  EXPECT_EQ(t[65], 0x50);
  // Entry 2 starts at 2 × 32 = 64. Offset 0x00010000 in little-endian is 00 00 01 00 at bytes 68
  // to 71, so byte 70 is 0x01, and size 0x00400000 puts 0x40 at byte 74.
  EXPECT_EQ(t[64 + 6], 0x01);  // offset 0x00010000
  EXPECT_EQ(t[64 + 10], 0x40);  // size 0x00400000
  // Reading the label as a C string works because the builder zero-fills the 16-byte label field.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&t[64 + 12])), "factory");
}

// The MD5 at bytes 144 to 159 made again over changed entries.
void fixMd5(Bytes& t) {
  // Turns the md5Hex text back into raw bytes, so a test can change entry bytes and still pass the
  // MD5 comparison.
  Bytes digest = hexDecode(md5Hex(ByteView(t).first(128))).value();
  std::copy(digest.begin(), digest.end(), t.begin() + 144);
}

TEST(ValidPartition, LabelBytesAfterTheTerminatorAreNotExamined) {
  Bytes t = expectedPartitionTable();
  // The nvs label sits at bytes 12 to 27 and byte 15 is its terminator, so bytes 16 and 27 lie
  // after it.
  t[12 + 4] = 'Z';  // "nvs", zero, then other bytes
  t[12 + 15] = 0x7F;
  EXPECT_FALSE(validPartition(t)) << "the MD5 covers the label bytes";
  fixMd5(t);
  EXPECT_TRUE(validPartition(t));
}

TEST(ValidPartition, RefusesAnyOtherTable) {
  struct Case {
    const char* what;
    std::function<void(Bytes&)> change;
  };
  // Each case breaks one rule. For example, a space at byte 15 makes the label read "nvs " because
  // byte 16 is zero, and copying entry 3 over bytes 128 to 159 breaks the marker.
  const Case cases[] = {
      {"3,071 bytes", [](Bytes& t) { t.pop_back(); }},
      {"3,073 bytes", [](Bytes& t) { t.push_back(0xFF); }},
      {"nvs flags 1", [](Bytes& t) { t[28] = 1; }},
      {"upper-case NVS", [](Bytes& t) { t[12] = 'N'; t[13] = 'V'; t[14] = 'S'; }},
      {"nvs followed by a space", [](Bytes& t) { t[15] = ' '; }},
      {"label without terminator", [](Bytes& t) { std::fill(t.begin() + 12, t.begin() + 28, 'n'); }},
      {"magic", [](Bytes& t) { t[32] = 0xAB; }},
      {"subtype", [](Bytes& t) { t[3] = 0x03; }},
      {"offset", [](Bytes& t) { t[4 + 32] ^= 1; }},
      {"size", [](Bytes& t) { t[8 + 96] ^= 1; }},
      {"fifth partition in the MD5 slot",
       [](Bytes& t) { std::copy(t.begin() + 96, t.begin() + 128, t.begin() + 128); }},
      {"no MD5 entry", [](Bytes& t) { std::fill(t.begin() + 128, t.begin() + 160, 0xFF); }},
      {"marker", [](Bytes& t) { t[129] = 0xEA; }},
      {"digest", [](Bytes& t) { t[150] ^= 0x80; }},
      {"byte after the MD5 entry", [](Bytes& t) { t[160] = 0xFE; }},
      {"last byte", [](Bytes& t) { t[3071] = 0; }},
  };
  for (const Case& c : cases) {
    Bytes t = expectedPartitionTable();
    c.change(t);
    EXPECT_FALSE(validPartition(t)) << c.what;
    // Still refused when the MD5 matches the changed entries.
    if (t.size() == 3072 && c.what != std::string("digest")) {
      fixMd5(t);
      EXPECT_FALSE(validPartition(t)) << c.what << " with its MD5 made again";
    }
  }
}

TEST(AppImage, HeaderAndProjectName) {
  Bytes good = pack::makeAppImage({.version = "1.3.0", .size = 288});
  EXPECT_TRUE(validAppHeader(good));
  EXPECT_EQ(appImageVersion(good), "1.3.0");

  // Dropping one byte gives 287, under kAppMinSize, so both functions refuse before reading any
  // field.
  Bytes short287(good.begin(), good.end() - 1);
  EXPECT_FALSE(validAppHeader(short287));
  EXPECT_EQ(appImageVersion(short287), "");

  struct Case {
    const char* what;
    std::function<void(Bytes&)> change;
  };
  // Chip id 0x0109 comes from setting byte 13 to 1. "tavix-dev" is copied with its terminator, 10
  // bytes in all, and "tavi" is cut short by a zero at byte 84.
  const Case cases[] = {
      {"image magic", [](Bytes& b) { b[0] = 0xE8; }},
      {"chip id 0", [](Bytes& b) { b[12] = 0; }},
      {"chip id 0x0109", [](Bytes& b) { b[13] = 1; }},
      {"description magic", [](Bytes& b) { b[35] = 0xAC; }},
      {"project tavix-dev", [](Bytes& b) { std::copy_n("tavix-dev", 10, b.begin() + 80); }},
      {"project Tavix", [](Bytes& b) { b[80] = 'T'; }},
      {"project tavi", [](Bytes& b) { b[84] = 0; }},
      {"project without terminator", [](Bytes& b) { std::fill_n(b.begin() + 80, 32, 'x'); }},
  };
  for (const Case& c : cases) {
    Bytes b = good;
    c.change(b);
    EXPECT_FALSE(validAppHeader(b)) << c.what;
  }
}

TEST(AppImage, VersionFieldUpToItsTerminatorOrAll32Bytes) {
  Bytes b = pack::makeAppImage({.version = "1.3.0", .size = 1000});
  EXPECT_EQ(appImageVersion(b), "1.3.0");
  // With no zero anywhere in the 32-byte version field at 48, the whole field is returned.
  std::fill_n(b.begin() + 48, 32, '7');
  EXPECT_EQ(appImageVersion(b), std::string(32, '7'));
}

}  // namespace
}  // namespace tavix
