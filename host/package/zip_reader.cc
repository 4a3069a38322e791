#include "package/zip_reader.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace tavix {

namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
constexpr std::size_t kMaxComment = 0xFFFF;

constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflate = 8;

std::uint16_t le16(ByteView b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

std::uint32_t le32(ByteView b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 |
         static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// True when [offset, offset + length) lies inside a buffer of `size` bytes,
// without overflowing.
bool fits(std::uint64_t offset, std::uint64_t length, std::size_t size) {
  return offset <= size && length <= size - offset;
}

Error notArchive() { return Error{"The file is not a ZIP archive"}; }

std::uint32_t crcOf(ByteView data) {
  // crc32_z takes the whole length at once, so no 4 GiB chunking is needed.
  return static_cast<std::uint32_t>(crc32_z(crc32_z(0, nullptr, 0), data.data(), data.size()));
}

// Raw deflate into `out`, which is sized to the most the caller will keep.
// Returns the number of bytes produced and whether the stream ended, or an
// error when the compressed data is damaged.
struct InflateOutcome {
  std::size_t produced = 0;
  bool ended = false;
};

Result<InflateOutcome> inflateRaw(ByteView in, Bytes& out) {
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return Error{"Package entry could not be expanded"};
  InflateOutcome outcome;
  const std::uint8_t* next = in.data();
  std::size_t inLeft = in.size();
  std::uint8_t* dest = out.data();
  std::size_t outLeft = out.size();
  int rc = Z_OK;
  // zlib counts in 32-bit units; feed it in slices so any size works.
  while (true) {
    uInt inSlice = static_cast<uInt>(std::min<std::size_t>(inLeft, UINT_MAX));
    uInt outSlice = static_cast<uInt>(std::min<std::size_t>(outLeft, UINT_MAX));
    z.next_in = const_cast<Bytef*>(next);
    z.avail_in = inSlice;
    z.next_out = dest;
    z.avail_out = outSlice;
    rc = inflate(&z, Z_NO_FLUSH);
    std::size_t usedIn = inSlice - z.avail_in;
    std::size_t usedOut = outSlice - z.avail_out;
    next += usedIn;
    inLeft -= usedIn;
    dest += usedOut;
    outLeft -= usedOut;
    if (rc == Z_STREAM_END) {
      outcome.ended = true;
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
    if (outLeft == 0) break;                          // caller's limit reached
    if (usedIn == 0 && usedOut == 0) break;           // input used up, no progress
  }
  inflateEnd(&z);
  outcome.produced = out.size() - outLeft;
  if (rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_NEED_DICT || rc == Z_STREAM_ERROR)
    return Error{"Package entry data is damaged"};
  return outcome;
}

}  // namespace

Result<ZipArchive> ZipArchive::open(ByteView archive) {
  if (archive.size() < kEndSize) return notArchive();

  // The end record sits at the very end, behind a comment of up to 64 KiB.
  // Search backwards for a signature whose comment length reaches exactly
  // to the end of the buffer, so a signature inside the comment is skipped.
  std::size_t lowest = archive.size() - kEndSize >= kMaxComment
                           ? archive.size() - kEndSize - kMaxComment
                           : 0;
  std::size_t end = SIZE_MAX;
  for (std::size_t at = archive.size() - kEndSize + 1; at-- > lowest;) {
    if (le32(archive, at) == kEndSignature &&
        at + kEndSize + le16(archive, at + 20) == archive.size()) {
      end = at;
      break;
    }
  }
  if (end == SIZE_MAX) return notArchive();

  std::uint16_t disk = le16(archive, end + 4);
  std::uint16_t directoryDisk = le16(archive, end + 6);
  std::uint16_t entriesHere = le16(archive, end + 8);
  std::uint16_t entriesTotal = le16(archive, end + 10);
  std::uint32_t directorySize = le32(archive, end + 12);
  std::uint32_t directoryOffset = le32(archive, end + 16);
  if (disk != 0 || directoryDisk != 0 || entriesHere != entriesTotal)
    return Error{"Multi-part ZIP archives are not supported"};
  if (!fits(directoryOffset, directorySize, end))
    return Error{"The ZIP central directory lies outside the file"};

  ZipArchive zip(archive);
  zip.entries_.reserve(entriesTotal);
  ByteView directory = archive.subspan(directoryOffset, directorySize);
  std::size_t at = 0;
  for (std::uint32_t i = 0; i < entriesTotal; ++i) {
    if (!fits(at, kCentralSize, directory.size()) || le32(directory, at) != kCentralSignature)
      return Error{"The ZIP central directory is damaged"};
    std::size_t nameLength = le16(directory, at + 28);
    std::size_t extraLength = le16(directory, at + 30);
    std::size_t commentLength = le16(directory, at + 32);
    std::size_t total = kCentralSize + nameLength + extraLength + commentLength;
    if (!fits(at, total, directory.size())) return Error{"The ZIP central directory is damaged"};
    ZipEntry e;
    e.flags = le16(directory, at + 8);
    e.method = le16(directory, at + 10);
    e.crc32 = le32(directory, at + 16);
    e.compressedSize = le32(directory, at + 20);
    e.size = le32(directory, at + 24);
    e.localHeaderOffset = le32(directory, at + 42);
    e.name.assign(reinterpret_cast<const char*>(directory.data() + at + kCentralSize), nameLength);
    zip.entries_.push_back(std::move(e));
    at += total;
  }
  return zip;
}

Result<Bytes> ZipArchive::read(const ZipEntry& entry, std::size_t maxBytes) const {
  // The central directory is authoritative: the local header must agree on
  // name and method, and its sizes and CRC (zero when a data descriptor
  // follows the data) are not used. The data descriptor itself is not read.
  std::uint64_t at = entry.localHeaderOffset;
  if (!fits(at, kLocalSize, archive_.size()) || le32(archive_, at) != kLocalSignature)
    return Error{"Package entry header is damaged"};
  std::size_t nameLength = le16(archive_, at + 26);
  std::size_t extraLength = le16(archive_, at + 28);
  std::uint64_t dataAt = at + kLocalSize + nameLength + extraLength;
  if (!fits(at + kLocalSize, nameLength + extraLength, archive_.size()) ||
      le16(archive_, at + 8) != entry.method ||
      asText(archive_.subspan(at + kLocalSize, nameLength)) != entry.name)
    return Error{"Package entry header is damaged"};
  if (entry.flags & kFlagEncrypted) return Error{"Encrypted package entries are not supported"};
  if (entry.method != kMethodStored && entry.method != kMethodDeflate)
    return Error{"Package entry uses an unsupported compression method"};
  if (!fits(dataAt, entry.compressedSize, archive_.size()))
    return Error{"Package entry data is cut short"};
  ByteView compressed = archive_.subspan(dataAt, entry.compressedSize);

  // One byte past the declared size is enough to see that there is more.
  std::uint64_t wanted = entry.size < maxBytes ? entry.size + 1 : maxBytes;
  Bytes out;
  if (entry.method == kMethodStored) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(compressed.size(), wanted));
    out.assign(compressed.begin(), compressed.begin() + n);
  } else {
    out.resize(static_cast<std::size_t>(wanted));
    auto outcome = inflateRaw(compressed, out);
    if (!outcome) return outcome.error();
    if (outcome->produced < out.size() && !outcome->ended)
      return Error{"Package entry data is cut short"};
    out.resize(outcome->produced);
  }
  // Stopped at the caller's limit below the declared size: the rest is
  // unread, so neither length nor CRC can be judged.
  if (out.size() == wanted && wanted <= entry.size) return out;
  if (out.size() > entry.size) return Error{"Package entry is larger than its recorded size"};
  if (out.size() < entry.size) return Error{"Package entry is smaller than its recorded size"};
  if (crcOf(out) != entry.crc32) return Error{"Package entry failed its CRC-32 check"};
  return out;
}

}  // namespace tavix
