/*
 * Builds the fixtures the package tests use: a fixed signing key pair, a Release that forms a
 * valid package by default, and helpers that write archives. Release holds an image, a partition
 * table and a manifest. entries() signs whatever manifest text it is given, so tests can change
 * any part before build() or writeZip packs it. pythonZip hands a plan to an external Python
 * zipfile script, and centralHeader finds ZIP headers so tests can corrupt single bytes.
 */
#include "package_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <unistd.h>

#include "common/json_text.h"
#include "fixtures.h"
#include "package/flash_layout.h"
#include "package/signature.h"
#include "release.h"
#include "signer.h"

namespace tavix::testing {

namespace fs = std::filesystem;

ByteView testPrivateKey() {
  // A fixed 32-byte private key. It is static so the returned view stays valid after the call.
  static const Bytes key(32, 0x5A);
  return key;
}

ByteView testPublicKey() {
  // Derived from the private key once, on first use, and kept for every later call.
  static const Bytes key = pack::publicKeyOf(testPrivateKey()).value();
  return key;
}

Release::Release() {
  image = pack::makeAppImage({.version = "1.3.0", .size = 4096});
  partition = expectedPartitionTable();
  // The manifest is built from this image and table, so its digests match. The compatibility entry
  // and notes added below are what BuildsTheRecord expects.
  manifest = pack::releaseManifest("1.3.0", image, partition);
  manifest.Compatible.push_back({"1.2.0", 2048, std::string(64, 'a')});
  manifest.Notes = "Faster start";
}

std::string Release::manifestText() const { return pack::manifestText(manifest); }

Bytes signManifest(const std::string& manifestText) {
  return pack::signEd25519(testPrivateKey(), signedManifestMessage(asBytes(manifestText))).value();
}

// Signs the given text anew on each call, so a changed manifest still carries a matching
// signature. The order is manifest, signature, image, then partition table.
std::vector<pack::ZipInput> Release::entries(const std::string& manifestText) const {
  return {
      {"manifest.json", Bytes(manifestText.begin(), manifestText.end())},
      {"manifest.sig", signManifest(manifestText)},
      {"tavix.bin", image},
      {"partition-table.bin", partition},
  };
}

Bytes Release::build() const { return pack::writeZip(entries()); }

Bytes pythonZip(const std::vector<PyEntry>& entries, const std::string& comment, bool stream) {
  static int counter = 0;
  // The process ID and a per-call counter keep each call's working folder apart.
  fs::path dir = fs::temp_directory_path() /
                 ("tavix-pkg-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  fs::create_directories(dir);
  std::string plan = "{\"out\":";
  appendJsonString(plan, (dir / "out.zip").string());
  plan += ",\"stream\":";
  plan += stream ? "true" : "false";
  plan += ",\"comment\":";
  appendJsonString(plan, comment);
  plan += ",\"entries\":[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    fs::path data = dir / ("entry" + std::to_string(i));
    std::ofstream(data, std::ios::binary)
        .write(reinterpret_cast<const char*>(entries[i].data.data()),
               static_cast<std::streamsize>(entries[i].data.size()));
    if (i) plan += ',';
    plan += "{\"name\":";
    appendJsonString(plan, entries[i].name);
    plan += ",\"file\":";
    appendJsonString(plan, data.string());
    plan += ",\"method\":";
    appendJsonString(plan, entries[i].method);
    plan += ",\"level\":" + std::to_string(entries[i].level) + "}";
  }
  plan += "]}";
  std::ofstream(dir / "plan.json") << plan;
  // TAVIX_PYTHON and TAVIX_ZIP_SCRIPT are supplied to the build. A nonzero exit status throws.
  std::string command = std::string(TAVIX_PYTHON) + " " + TAVIX_ZIP_SCRIPT + " " +
                        (dir / "plan.json").string();
  if (std::system(command.c_str()) != 0) throw std::runtime_error("python zipfile failed");
  std::ifstream in(dir / "out.zip", std::ios::binary);
  Bytes zip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove_all(dir);
  return zip;
}

std::size_t centralHeader(const Bytes& zip, std::size_t n) {
  // The end-of-central-directory record is at least 22 bytes long. The scan goes backward from
  // there for its signature, 0x50 0x4b 5 6, which moves past any archive comment.
  std::size_t end = zip.size() - 22;
  while (!(zip[end] == 0x50 && zip[end + 1] == 0x4b && zip[end + 2] == 5 && zip[end + 3] == 6))
    --end;
  // Offset 16 of that record holds the central directory's start, as a little-endian 32-bit value.
  std::size_t at = zip[end + 16] | zip[end + 17] << 8 | zip[end + 18] << 16 | zip[end + 19] << 24;
  for (std::size_t i = 0; i < n; ++i)
    at += 46 + (zip[at + 28] | zip[at + 29] << 8) + (zip[at + 30] | zip[at + 31] << 8) +
          (zip[at + 32] | zip[at + 33] << 8);
  return at;
}

void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  // Writes `v` little-endian, low byte first, into four existing bytes starting at `at`.
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace tavix::testing
