// The unavoidable work behind the package check and the backup store,
// written directly on zlib, libgcrypt and the file primitives, so the
// benchmarks can compare the real code with it in the same run.
#pragma once

#include <string>

#include "common/encoding.h"
#include "fixtures.h"

namespace tavix::bench {

/// A largest-size package (4 MiB image, 128 compatibility entries) signed
/// with `secret`.
Bytes largestPackage(pack::Fill fill, ByteView secret);

/// Inflates and CRC-checks every entry, hashes image, table and package,
/// takes the image's MD5 and checks the signature under `key`.
std::size_t packageFloor(const Bytes& package, const Bytes& key);

/// Hashes `body`, writes and flushes it to the new file `path`, reads it
/// back and hashes it again; false on any failure.
bool backupFloor(const std::string& path, ByteView body);

}  // namespace tavix::bench
