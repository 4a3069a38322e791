// Building packages for the package tests: a valid release signed with a
// fixed key, the pieces to vary it, and archives written by Python.
#pragma once

#include <string>
#include <vector>

#include "common/encoding.h"
#include "package/firmware.h"
#include "zip_writer.h"

namespace tavix::testing {

/// A fixed signing key, so failures reproduce.
ByteView testPrivateKey();
ByteView testPublicKey();

/// The parts of one valid release of version 1.3.0, which tests change
/// before building the archive.
struct Release {
  Release();

  Bytes image;
  Bytes partition;
  Manifest manifest;

  /// The manifest as the release tool writes it.
  std::string manifestText() const;
  /// The four entries, the manifest text signed with the test key.
  std::vector<pack::ZipInput> entries(const std::string& manifestText) const;
  std::vector<pack::ZipInput> entries() const { return entries(manifestText()); }
  /// The archive of entries().
  Bytes build() const;
};

/// The signature entry's bytes for a manifest text.
Bytes signManifest(const std::string& manifestText);

/// A Python zipfile archive of `entries`, written through a temporary
/// folder. `method` is stored, deflated, bzip2 or lzma. With `stream`
/// the entries carry data descriptors.
struct PyEntry {
  std::string name;
  Bytes data;
  std::string method = "deflated";
  int level = 6;
};
Bytes pythonZip(const std::vector<PyEntry>& entries, const std::string& comment = "",
                bool stream = false);

/// The offset of the n-th central-directory header in `zip`.
std::size_t centralHeader(const Bytes& zip, std::size_t n);
void put32(Bytes& b, std::size_t at, std::uint32_t v);

}  // namespace tavix::testing
