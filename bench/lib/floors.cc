/*
 * Builds the largest test package and does, directly on zlib, CRC-32 and the digest and signature
 * helpers, the least work that checking a package or storing a backup requires, so benchmarks can
 * time real code against it. packageFloor walks the ZIP central directory, copying or inflating
 * each entry and checking its CRC. It then hashes entries and the whole package and verifies an
 * Ed25519 signature built from the first entry with the second as signature. backupFloor hashes a
 * body, writes and syncs it to a file, and rereads it to compare digests.
 */
#include "floors.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "package/digest.h"
#include "package/flash_layout.h"
#include "package/signature.h"
#include "platform/files.h"
#include "release.h"

namespace tavix::bench {

// Every size field is set to its maximum: an image of kAppMaxSize, 128 compatibility entries each
// with a 64-character digest string, and 2000 characters of notes. value() throws
// std::bad_variant_access if buildPackage returns an Error.
Bytes largestPackage(pack::Fill fill, ByteView secret) {
  Bytes image = pack::makeAppImage({.version = "1.3.0", .size = kAppMaxSize, .fill = fill});
  Bytes table = expectedPartitionTable();
  Manifest m = pack::releaseManifest("1.3.0", image, table);
  m.Compatible.assign(128, {"1.2.0", 4194304, std::string(64, 'e')});
  m.Notes = std::string(2000, 'n');
  return pack::buildPackage(pack::manifestText(m), secret, image, table).value();
}

namespace {
// Reads n bytes from `at` as a little-endian number by walking from the highest byte down; bytes
// 0x34 0x12 with n = 2 give 0x12, then 0x1234.
std::uint32_t le(const Bytes& b, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | b[at + i];
  return v;
}
}  // namespace

// The floor: what any check of this package must do, written directly on
// zlib and libgcrypt. Entries are found from the central directory.
std::size_t packageFloor(const Bytes& package, const Bytes& key) {
  // The end-of-central-directory record is taken from the last 22 bytes, so a trailing archive
  // comment is not expected; offset 16 holds where the central directory starts and offset 10 the
  // total entry count.
  std::size_t end = package.size() - 22;
  std::size_t at = le(package, end + 16, 4);
  std::size_t count = le(package, end + 10, 2);
  std::vector<Bytes> data;
  for (std::size_t i = 0; i < count; ++i) {
    // Central directory entry fields: method at offset 10, CRC-32 at 16, compressed size at 20,
    // uncompressed size at 24 and the local header's offset at 42.
    std::uint32_t method = le(package, at + 10, 2), crc = le(package, at + 16, 4);
    std::uint32_t csize = le(package, at + 20, 4), size = le(package, at + 24, 4);
    std::size_t local = le(package, at + 42, 4);
    // Data starts after the 30-byte local header plus its own name and extra-field lengths, read
    // from the local header because they may differ from the central entry's.
    std::size_t start = local + 30 + le(package, local + 26, 2) + le(package, local + 28, 2);
    Bytes out(size);
    // Method 0 means stored, so the bytes are copied as they are.
    if (method == 0) {
      std::copy_n(package.begin() + start, size, out.begin());
    } else {
      z_stream z{};
      // Negative window bits select raw deflate with no zlib header, as ZIP entries carry it; one
      // Z_FINISH call suffices because the output already has the full declared size.
      inflateInit2(&z, -MAX_WBITS);
      z.next_in = const_cast<Bytef*>(package.data() + start);
      z.avail_in = csize;
      z.next_out = out.data();
      z.avail_out = size;
      inflate(&z, Z_FINISH);
      inflateEnd(&z);
    }
    // A mismatch aborts the process instead of returning, so timing never continues on a package
    // that failed the check.
    if (crc32_z(0, out.data(), out.size()) != crc) std::abort();
    data.push_back(std::move(out));
    // The next central entry follows 46 fixed bytes plus the name, extra-field and comment lengths
    // stored at offsets 28, 30 and 32.
    at += 46 + le(package, at + 28, 2) + le(package, at + 30, 2) + le(package, at + 32, 2);
  }
  // Summing the digest lengths gives the hashing a result to return, so it stays part of the timed
  // work; the third and fourth entries and the whole package are hashed, and the third also gets
  // MD5.
  std::size_t sink = sha(data[2]).size() + sha(data[3]).size() + sha(package).size() +
                     md5Hex(data[2]).size();
  if (!verifyEd25519(key, signedManifestMessage(data[0]), data[1])) std::abort();
  return sink;
}

// The floor: one pass of each step, with nothing else around it.
bool backupFloor(const std::string& path, ByteView body) {
  // The digest is taken before writing so the reread bytes can be compared with it.
  std::string digest = sha(body);
  auto file = platform::createNewFile(path);
  // Short-circuit order stops at the first failed step, so no later step runs on a file that could
  // not be created, written or synced.
  if (!file || !file.value().write(body) || !file.value().sync() || !file.value().close())
    return false;
  auto back = platform::readFile(path);
  // A failed read or a changed digest both give false.
  return back && sha(back.value()) == digest;
}

}  // namespace tavix::bench
