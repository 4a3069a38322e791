/*
 * Builds a ZIP archive in memory in one pass over the entries. Each entry's local header and data
 * go into out, while its central directory record, holding that header's offset, is built
 * separately in directory. After the loop the directory is appended and the end record points at
 * it; the offsets stay valid only because nothing is ever inserted before earlier entries. Sizes
 * and counts beyond the 16-bit and 32-bit header fields throw std::length_error, and a deflate
 * failure aborts.
 */
#include "zip_writer.h"

#include <zlib.h>

#include <cstdlib>
#include <stdexcept>

namespace tavix::pack {

namespace {

// Writes little-endian, as ZIP fields require; only the low 16 bits of v are kept.
void put16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(Bytes& b, std::uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}

Bytes deflateRaw(ByteView data) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  // deflateBound leaves room for the whole output, so a single Z_FINISH call must end the stream;
  // any other result aborts.
  Bytes out(deflateBound(&z, data.size()));
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// 1980-01-01 00:00:00 in MS-DOS form, so archives do not depend on the clock.
constexpr std::uint16_t kDosTime = 0;
// Year offset 0, month 1 and day 1 pack into 0x0021.
constexpr std::uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;

}  // namespace

Bytes writeZip(const std::vector<ZipInput>& entries) {
  if (entries.size() > 0xFFFF) throw std::length_error("too many ZIP entries");
  Bytes out, directory;
  for (const ZipInput& e : entries) {
    if (e.data.size() > 0xFFFFFFFFu || e.name.size() > 0xFFFF)
      throw std::length_error("ZIP entry too large");
    Bytes packed = deflateRaw(e.data);
    // Empty data is always stored, since no deflated output is shorter than zero bytes.
    bool stored = packed.size() >= e.data.size();
    const Bytes& body = stored ? e.data : packed;
    std::uint16_t method = stored ? 0 : 8;
    // The CRC is taken over the uncompressed data, because ZIP readers check it after inflating.
    auto crc = static_cast<std::uint32_t>(crc32_z(0, e.data.data(), e.data.size()));
    // The offset is saved before the header is written, so the directory record can point at this
    // entry.
    auto offset = static_cast<std::uint32_t>(out.size());

    put32(out, 0x04034b50);
    put16(out, 20);  // version needed: 2.0
    put16(out, 0x0800);  // names are UTF-8
    put16(out, method);
    put16(out, kDosTime);
    put16(out, kDosDate);
    put32(out, crc);
    // The size stored in the archive comes first, then the original size; the two are equal for
    // stored entries.
    put32(out, static_cast<std::uint32_t>(body.size()));
    put32(out, static_cast<std::uint32_t>(e.data.size()));
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, 0);
    out.insert(out.end(), e.name.begin(), e.name.end());
    out.insert(out.end(), body.begin(), body.end());

    put32(directory, 0x02014b50);
    put16(directory, 20);  // made by: MS-DOS, 2.0
    put16(directory, 20);
    put16(directory, 0x0800);
    put16(directory, method);
    put16(directory, kDosTime);
    put16(directory, kDosDate);
    put32(directory, crc);
    put32(directory, static_cast<std::uint32_t>(body.size()));
    put32(directory, static_cast<std::uint32_t>(e.data.size()));
    put16(directory, static_cast<std::uint32_t>(e.name.size()));
    put16(directory, 0);  // extra
    put16(directory, 0);  // comment
    put16(directory, 0);  // disk
    put16(directory, 0);  // internal attributes
    put32(directory, 0);  // external attributes
    // Offset of this entry's local header within out.
    put32(directory, offset);
    directory.insert(directory.end(), e.name.begin(), e.name.end());
  }
  // The directory starts right after the last entry's data.
  auto directoryOffset = static_cast<std::uint32_t>(out.size());
  out.insert(out.end(), directory.begin(), directory.end());
  // End of central directory record: disk numbers 0, then the entry count for this disk and in
  // total, the directory size and offset, and no comment.
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(directory.size()));
  put32(out, directoryOffset);
  put16(out, 0);
  return out;
}

}  // namespace tavix::pack
