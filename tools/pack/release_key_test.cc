// Which key an executable trusts is decided by the key object it links;
// this program is built twice, once with each.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "fixtures.h"
#include "package/flash_layout.h"
#include "package/package.h"
#include "package/release_key.h"
#include "release.h"
#include "signer.h"

namespace tavix {
namespace {

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string.
std::string readText(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Checks that the key compiled into this build decodes, ends with a newline, and equals the key in
// the file named by TAVIX_EXPECTED_PUBLIC_KEY.
TEST(ReleaseKey, CompiledInKeyIsTheExpectedOne) {
  auto key = decodeReleaseKey(releaseKeyText());
  ASSERT_TRUE(key) << releaseKeyText();
  EXPECT_EQ(releaseKeyText().back(), '\n');
  EXPECT_EQ(key.value(), decodeReleaseKey(readText(TAVIX_EXPECTED_PUBLIC_KEY)).value());
}

#ifdef TAVIX_PRIVATE_KEY
// This test exists only in builds that know the matching private key. A package signed with that
// key must parse, and one signed by any other key (here 32 bytes of 1) must be rejected with the
// exact untrusted-signer message.
TEST(ReleaseKey, ParseFirmwareTrustsTheBuildTreeTestKey) {
  Bytes secret = decodeReleaseKey(readText(TAVIX_PRIVATE_KEY)).value();
  Bytes image = pack::makeAppImage({.version = "2.0.0", .size = 1000});
  Bytes table = expectedPartitionTable();
  Manifest m = pack::releaseManifest("2.0.0", image, table);
  // Adds one compatible app with a 64-character hex digest, so the compatible_apps array is not
  // empty.
  m.Compatible.push_back({"1.0.0", 1000, std::string(64, 'f')});
  Bytes package = pack::buildPackage(pack::manifestText(m), secret, image, table).value();
  auto firmware = parseFirmware(package);
  ASSERT_TRUE(firmware) << firmware.error().message;
  EXPECT_EQ(firmware.value()->Manifest.Version, "2.0.0");

  Bytes otherSigner = pack::buildPackage(pack::manifestText(m), Bytes(32, 1), image, table).value();
  EXPECT_EQ(parseFirmware(otherSigner).error().message,
            "Firmware signature is invalid or from an untrusted release signer");
}
#endif

}  // namespace
}  // namespace tavix
