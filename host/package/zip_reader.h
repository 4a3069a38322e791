// A ZIP archive reader over bytes already in memory. Nothing touches the
// disk, and an entry's data is expanded only up to a caller's limit, so a
// compression bomb is never held in full.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "common/result.h"

namespace tavix {

/// One entry as its central-directory header records it.
struct ZipEntry {
  std::string name;               // exactly as stored, no decoding
  std::uint16_t flags = 0;
  std::uint16_t method = 0;       // 0 stored, 8 deflate
  std::uint32_t crc32 = 0;
  std::uint64_t compressedSize = 0;
  std::uint64_t size = 0;         // declared uncompressed size
  std::uint64_t localHeaderOffset = 0;
};

/// The central directory of an archive, in its own order. Holds a view of
/// the archive bytes, which must outlive it.
class ZipArchive {
 public:
  /// Reads the end record and the whole central directory. Fails when the
  /// bytes are not a single-disk ZIP archive whose directory lies within
  /// them.
  static Result<ZipArchive> open(ByteView archive);

  const std::vector<ZipEntry>& entries() const { return entries_; }

  /// Finds the entry's data through its local header and expands it,
  /// keeping at most `maxBytes` bytes. Fails on a damaged local header, an
  /// encrypted entry or a method other than stored or deflate, data that
  /// expands to more or fewer bytes than declared, a CRC-32 mismatch or
  /// damaged compressed data. When the data reaches `maxBytes` bytes
  /// before its declared size is exceeded, reading stops there without the
  /// length and CRC checks, so the caller can refuse it by its length.
  Result<Bytes> read(const ZipEntry& entry, std::size_t maxBytes) const;

 private:
  explicit ZipArchive(ByteView archive) : archive_(archive) {}
  ByteView archive_;
  std::vector<ZipEntry> entries_;
};

}  // namespace tavix
