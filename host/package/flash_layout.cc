/*
 * Builds and checks the one accepted partition-table region, and reads the application image
 * header. Each table entry is 32 bytes: two magic bytes, type, subtype, little-endian offset and
 * size, a 16-byte zero-padded label and a 32-bit flags word. Four entries fill bytes 0 to 127. A
 * 32-byte MD5 entry follows, made of a 16-byte marker and the MD5 of bytes 0 to 127, and 0xFF runs
 * to the end. expectedPartitionTable writes this from kLayout and validPartition checks field by
 * field against the same kLayout, so editing kLayout changes both.
 */
#include "package/flash_layout.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <gcrypt.h>

#include "package/digest.h"

namespace tavix {

namespace {

struct PartitionEntry {
  std::string_view label;
  std::uint8_t type;
  std::uint8_t subtype;
  std::uint32_t offset;
  std::uint32_t size;
};

constexpr std::array<PartitionEntry, 4> kLayout{{
    {"nvs", 0x01, 0x02, 0x9000, 0x6000},
    {"phy_init", 0x01, 0x01, 0xF000, 0x1000},
    {"factory", 0x00, 0x00, 0x10000, 0x400000},
    {"coredump", 0x01, 0x03, 0x410000, 0x40000},
}};

constexpr std::size_t kEntrySize = 32;
constexpr std::size_t kEntriesSize = kLayout.size() * kEntrySize;  // 128
constexpr std::size_t kMd5MarkerAt = 128;
constexpr std::size_t kMd5At = 144;
constexpr std::size_t kErasedFrom = 160;

std::uint32_t le32(ByteView b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 |
         static_cast<std::uint32_t>(b[at + 3]) << 24;
}

void putLe32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Bytes of a fixed-width text field before its first zero byte.
std::string_view cText(ByteView b, std::size_t at, std::size_t width) {
  // Callers must keep at+width within b, which the size checks against kPartitionTableSize and
  // kAppMinSize do. With no zero byte, find gives npos and the whole field is returned, e.g. 16
  // 'n' bytes give a 16-character label.
  std::string_view field = asText(b.subspan(at, width));
  return field.substr(0, field.find('\0'));
}

std::array<std::uint8_t, 16> md5Raw(ByteView bytes) {
  cryptoInit();
  std::array<std::uint8_t, 16> out;
  gcry_md_hash_buffer(GCRY_MD_MD5, out.data(), bytes.data(), bytes.size());
  return out;
}

std::array<std::uint8_t, 16> md5Marker() {
  std::array<std::uint8_t, 16> m;
  m.fill(0xFF);
  m[0] = m[1] = 0xEB;
  return m;
}

}  // namespace

Bytes expectedPartitionTable() {
  Bytes t(kPartitionTableSize, 0xFF);
  for (std::size_t n = 0; n < kLayout.size(); ++n) {
    const PartitionEntry& e = kLayout[n];
    std::size_t at = n * kEntrySize;
    t[at] = 0xAA;
    t[at + 1] = 0x50;
    t[at + 2] = e.type;
    t[at + 3] = e.subtype;
    putLe32(t, at + 4, e.offset);
    putLe32(t, at + 8, e.size);
    // Zeroing the label field first leaves a terminator after each label, since every kLayout
    // label is shorter than 16 bytes.
    std::fill(t.begin() + at + 12, t.begin() + at + 28, 0);
    std::copy(e.label.begin(), e.label.end(), t.begin() + at + 12);
    putLe32(t, at + 28, 0);
  }
  auto marker = md5Marker();
  std::copy(marker.begin(), marker.end(), t.begin() + kMd5MarkerAt);
  // The digest covers only the four entries, not the marker written just before it.
  auto digest = md5Raw(ByteView(t).first(kEntriesSize));
  std::copy(digest.begin(), digest.end(), t.begin() + kMd5At);
  return t;
}

bool validPartition(ByteView table) {
  if (table.size() != kPartitionTableSize) return false;
  for (std::size_t n = 0; n < kLayout.size(); ++n) {
    const PartitionEntry& e = kLayout[n];
    std::size_t at = n * kEntrySize;
    if (table[at] != 0xAA || table[at + 1] != 0x50 || table[at + 2] != e.type ||
        table[at + 3] != e.subtype || le32(table, at + 4) != e.offset ||
        le32(table, at + 8) != e.size || cText(table, at + 12, 16) != e.label ||
        le32(table, at + 28) != 0)
      return false;
  }
  auto marker = md5Marker();
  if (!std::equal(marker.begin(), marker.end(), table.begin() + kMd5MarkerAt)) return false;
  auto digest = md5Raw(table.first(kEntriesSize));
  if (!std::equal(digest.begin(), digest.end(), table.begin() + kMd5At)) return false;
  return std::all_of(table.begin() + kErasedFrom, table.end(),
                     [](std::uint8_t b) { return b == 0xFF; });
}

bool validAppHeader(ByteView image) {
  if (image.size() < kAppMinSize) return false;
  // Bytes 12 and 13 form a little-endian 16-bit chip id, so 0x0109 fails as well as 0.
  return image[0] == 0xE9 && (image[12] | image[13] << 8) == 9 &&
         le32(image, 32) == 0xABCD5432 && cText(image, 80, 32) == "tavix";
}

std::string_view appImageVersion(ByteView image) {
  if (image.size() < kAppMinSize) return {};
  return cText(image, 48, 32);
}

}  // namespace tavix
