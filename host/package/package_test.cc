/*
 * Drives parseFirmwareWithKey through every refusal it can give and through the packages it must
 * accept, and checks decodeReleaseKey and the exact output of firmwareJson. Most packages start
 * from the fixture Release, which is valid by default, and change one thing so that exactly one
 * stage fails. Some archives come from this project's ZIP writer, others from an external Python
 * zipfile script, so that entry order, compression and comments can vary. The refusals table is
 * listed in pipeline order, and each case expects the exact user message.
 */
#include "package/package.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "fixtures.h"
#include "package/digest.h"
#include "package/flash_layout.h"
#include "package/signature.h"
#include "package_test_support.h"
#include "signer.h"
#include "zip_writer.h"

namespace tavix {
namespace {

using testing::pythonZip;
using testing::Release;
using testing::testPublicKey;

// A release whose image is replaced, with the manifest digest following it.
Release withImage(Bytes image) {
  Release r;
  r.image = std::move(image);
  // The manifest digest is updated so the checksum stage passes, and any refusal comes from a
  // later stage.
  r.manifest.AppSHA256 = sha(r.image);
  return r;
}

// Packages from this project's own ZIP writer, in the order the entries are given.
Bytes zipOf(std::vector<pack::ZipInput> entries) { return pack::writeZip(entries); }

// The release's entries with one of them replaced or added.
Bytes zipWith(const Release& r, const std::string& name, Bytes data) {
  auto entries = r.entries();
  bool replaced = false;
  for (auto& e : entries)
    if (e.name == name) e.data = data, replaced = true;
  if (!replaced) entries.push_back({name, std::move(data)});
  return zipOf(entries);
}

// Wraps arbitrary manifest text with a valid signature over it, so the case reaches the manifest
// decoder and fails there.
Bytes signedManifest(const std::string& text) {
  Release r;
  return zipOf(r.entries(text));
}

// Converts the fixture's entries into the form the Python zipfile script accepts, keeping their
// order.
std::vector<testing::PyEntry> pyEntries(const Release& r) {
  std::vector<testing::PyEntry> out;
  for (auto& e : r.entries()) out.push_back({e.name, e.data});
  return out;
}

// One refusal case: a label used in failure output, a function that builds the package, and the
// exact message expected.
struct Refusal {
  const char* what;
  std::function<Bytes()> package;
  std::string message;
};

// Copies of the product's message texts. Spelling them out here makes a changed text fail these
// tests.
const std::string kNotPackage = "Select a .tavix firmware package, not a raw .bin or source ZIP";
const std::string kUnsigned =
    "Signed firmware package required; obtain a signed release for this updater";
const std::string kBadSignature =
    "Firmware signature is invalid or from an untrusted release signer";
const std::string kWrongDevice =
    "This updater accepts only signed Tavix V2 Rev1.1 / ESP32-S3 update packages (schema 2)";
const std::string kChecksum = "Firmware checksum mismatch; download the package again";
const std::string kWrongApp = "The application is not the declared Tavix ESP32-S3 release";
const std::string kListSize = "Missing or oversized installed-firmware compatibility list";
const std::string kBadEntry = "Invalid installed-firmware compatibility entry";

// Every refusal, in pipeline order.
std::vector<Refusal> refusals() {
  return {
      {"over 6 MiB", [] { return Bytes(kMaxPackageSize + 1, 0); }, "Firmware package is too large"},
      {"6 MiB of non-archive", [] { return Bytes(kMaxPackageSize, 0); }, kNotPackage},
      {"empty body", [] { return Bytes{}; }, kNotPackage},
      {"raw image", [] { return Release().image; }, kNotPackage},
      {"text file", [] { return Bytes(10, 'a'); }, kNotPackage},
      {"folder entry",
       [] {
         // A folder entry of size zero is inserted after the manifest. Its name is reported before
         // any size rule applies.
         auto e = pyEntries(Release());
         e.insert(e.begin() + 1, {"src/", {}, "stored"});
         return pythonZip(e);
       },
       "Unexpected package entry: src/"},
      {"readme", [] { return zipWith(Release(), "readme.txt", {1}); },
       "Unexpected package entry: readme.txt"},
      {"capital M", [] { return zipWith(Release(), "Manifest.json", {1}); },
       "Unexpected package entry: Manifest.json"},
      {"inside a folder", [] { return zipWith(Release(), "fw/tavix.bin", {1}); },
       "Unexpected package entry: fw/tavix.bin"},
      {"leading out", [] { return zipWith(Release(), "../tavix.bin", {1}); },
       "Unexpected package entry: ../tavix.bin"},
      {"backslash", [] { return zipWith(Release(), "fw\\tavix.bin", {1}); },
       "Unexpected package entry: fw\\tavix.bin"},
      {"first failing entry decides",
       [] {
         auto e = Release().entries();
         e.insert(e.begin(), {"x", {1}});
         // e[1] is the manifest after the insert at the front. The unknown "x" comes first in the
         // archive, so it decides the message.
         e.push_back(e[1]);  // a duplicate manifest after it
         return zipOf(e);
       },
       "Unexpected package entry: x"},
      {"identical duplicate manifest",
       [] {
         auto e = Release().entries();
         // A byte-identical second manifest is still refused, because only the name counts.
         e.insert(e.begin() + 1, e[0]);
         return zipOf(e);
       },
       "Duplicate package entry"},
      {"duplicate of an oversized entry",
       [] {
         auto e = Release().entries();
         // This second signature is also over the 64-byte limit, yet the duplicate message wins
         // because that check comes first.
         e.push_back({"manifest.sig", Bytes(65, 1)});
         return zipOf(e);
       },
       "Duplicate package entry"},
      {"signature of 65 bytes", [] { return zipWith(Release(), "manifest.sig", Bytes(65, 1)); },
       "Invalid firmware entry size"},
      {"empty partition table", [] { return zipWith(Release(), "partition-table.bin", {}); },
       "Invalid firmware entry size"},
      {"image over 4 MiB",
       [] { return zipWith(Release(), "tavix.bin", Bytes(kAppMaxSize + 1, 0)); },
       "Invalid firmware entry size"},
      {"manifest over 128 KiB",
       [] { return zipWith(Release(), "manifest.json", Bytes(0x20001, ' ')); },
       "Invalid firmware entry size"},
      {"bzip2 entry",
       [] {
         auto e = pyEntries(Release());
         // Entry 2 is tavix.bin. The reader, not the pipeline, produces this message.
         e[2].method = "bzip2";
         return pythonZip(e);
       },
       "Package entry uses an unsupported compression method"},
      {"wrong CRC",
       [] {
         Bytes zip = pythonZip(pyEntries(Release()));
         // In a ZIP central directory header, the CRC-32 field sits at offset 16. Flipping bits in
         // the third header makes the stored CRC disagree with the data.
         zip[testing::centralHeader(zip, 2) + 16] ^= 0x55;
         return zip;
       },
       "Package entry failed its CRC-32 check"},
      {"three entries",
       [] {
         auto e = Release().entries();
         // The partition table is dropped while the signature stays valid. A missing entry of any
         // kind gives the unsigned message.
         e.pop_back();
         return zipOf(e);
       },
       kUnsigned},
      {"no entries", [] { return zipOf({}); }, kUnsigned},
      {"signature of 63 bytes",
       [] {
         Release r;
         Bytes sig = testing::signManifest(r.manifestText());
         // A 63-byte signature passes the size rule, which only bounds it from above, and then
         // fails verification.
         sig.pop_back();
         return zipWith(r, "manifest.sig", sig);
       },
       kBadSignature},
      {"manifest changed after signing",
       [] {
         Release r;
         std::string text = r.manifestText();
         auto e = r.entries(text);
         // One byte near the end of the manifest text changes after its signature was made.
         e[0].data[e[0].data.size() - 3] ^= 0x20;
         return zipOf(e);
       },
       kBadSignature},
      {"signed without the domain text",
       [] {
         Release r;
         std::string text = r.manifestText();
         // Signs the bare text without signedManifestMessage, so the message being signed differs
         // from what the pipeline verifies.
         Bytes sig = pack::signEd25519(testing::testPrivateKey(), asBytes(text)).value();
         return zipWith(r, "manifest.sig", sig);
       },
       kBadSignature},
      {"signed by another key",
       [] {
         Release r;
         std::string text = r.manifestText();
         // Correct message, but signed by a private key of 32 bytes of 7, whose public key does
         // not match the test key.
         Bytes sig = pack::signEd25519(Bytes(32, 7), signedManifestMessage(asBytes(text))).value();
         return zipWith(r, "manifest.sig", sig);
       },
       kBadSignature},
      {"unknown manifest member",
       [] { return signedManifest(R"({"format":"tavix-update","notes":"x"})"); },
       "Invalid package manifest: json: unknown field \"notes\""},
      {"schema as text", [] { return signedManifest(R"({"schema":"2"})"); },
       "Invalid package manifest: json: field \"schema\" must be an integer, not a string"},
      {"second object", [] { return signedManifest(Release().manifestText() + "{}"); },
       "Trailing manifest data"},
      {"schema 1",
       [] {
         Release r;
         r.manifest.Schema = 1;
         return r.build();
       },
       kWrongDevice},
      {"format with a capital T",
       [] {
         Release r;
         // The format is compared case-sensitively, even though member names are not.
         r.manifest.Format = "Tavix-update";
         return r.build();
       },
       kWrongDevice},
      {"null manifest", [] { return signedManifest("null"); }, kWrongDevice},
      {"version breaks the rule",
       [] {
         // The image and manifest agree on "1.3", so the refusal comes from the target stage's
         // version rule, not from the later image-version comparison.
         Release r = withImage(pack::makeAppImage({.version = "1.3", .size = 4096}));
         r.manifest.Version = "1.3";
         return r.build();
       },
       kWrongDevice},
      {"upper-case digest",
       [] {
         Release r;
         // The digest stays correct apart from its case, so validDigest rejects it.
         for (char& c : r.manifest.AppSHA256) c = static_cast<char>(toupper(c));
         return r.build();
       },
       kChecksum},
      {"image changed after signing",
       [] {
         Release r;
         Bytes image = r.image;
         image.back() ^= 1;
         return zipWith(r, "tavix.bin", image);
       },
       kChecksum},
      {"partition table changed after signing",
       [] {
         Release r;
         Bytes table = r.partition;
         // Changes the last byte of the table without updating its signed digest.
         table.at(3071) = 0;
         return zipWith(r, "partition-table.bin", table);
       },
       kChecksum},
      {"partition layout",
       [] {
         Release r;
         r.partition.back() = 0;
         // The digest is recomputed, so the checksum passes and only the layout check can fail.
         r.manifest.PartitionSHA256 = sha(r.partition);
         return r.build();
       },
       "Unsupported partition layout; this package needs the owner's migration tool"},
      {"chip id",
       [] {
         return withImage(pack::makeAppImage({.version = "1.3.0", .size = 4096, .chipId = 2}))
             .build();
       },
       kWrongApp},
      {"image of 287 bytes",
       [] {
         Bytes image = pack::makeAppImage({.size = 288});
         // An image of 288 bytes shortened by one, so it is 287 bytes and fails the app-header
         // check.
         image.pop_back();
         return withImage(image).build();
       },
       kWrongApp},
      {"project name",
       [] { return withImage(pack::makeAppImage({.project = "tavix-dev"})).build(); }, kWrongApp},
      {"image version differs",
       [] {
         Release r;
         // The manifest declares a version the fixture image, built as "1.3.0", does not carry.
         r.manifest.Version = "1.3.0+build.1";
         return r.build();
       },
       kWrongApp},
      {"no compatibility list",
       [] {
         Release r;
         r.manifest.Compatible.clear();
         return r.build();
       },
       kListSize},
      {"129 compatibility entries",
       [] {
         Release r;
         // 129 entries, one over the 128 that AcceptsTheLimitsOfTheCompatibilityRules shows is
         // allowed.
         r.manifest.Compatible.assign(129, {"1.0.0", 288, std::string(64, 'c')});
         return r.build();
       },
       kListSize},
      {"entry size 287",
       [] {
         Release r;
         r.manifest.Compatible.push_back({"1.1.0", 287, std::string(64, 'c')});
         return r.build();
       },
       kBadEntry},
      {"entry size 4194305",
       [] {
         Release r;
         // One byte over the 4194304 accepted in the limits test.
         r.manifest.Compatible[0].Size = 4194305;
         return r.build();
       },
       kBadEntry},
      {"null entry",
       [] {
         Release r;
         std::string text = r.manifestText();
         // "\"compatible_apps\": [" is 20 characters long, so the replacement puts a null as the
         // first array element. The edited text is then signed, so only the entry check can
         // object.
         text.replace(text.find("\"compatible_apps\": ["), 20, "\"compatible_apps\": [null,");
         return zipOf(r.entries(text));
       },
       kBadEntry},
  };
}

TEST(ParseFirmware, RefusesEachFaultWithItsMessage) {
  for (const Refusal& r : refusals()) {
    Bytes package = r.package();
    // Each case has its own message, so a stage that moved or a check that now passes shows up as
    // a mismatch with the case's label.
    auto result = parseFirmwareWithKey(package, testPublicKey());
    ASSERT_FALSE(result) << r.what;
    EXPECT_EQ(result.error().message, r.message) << r.what;
  }
}

TEST(ParseFirmware, KeyOfWrongLengthNeverVerifies) {
  Bytes package = Release().build();
  Bytes key(testPublicKey().begin(), testPublicKey().end());
  // The full 32-byte key is accepted first, so the later failure comes from the length alone.
  EXPECT_TRUE(parseFirmwareWithKey(package, key));
  key.pop_back();
  EXPECT_EQ(parseFirmwareWithKey(package, key).error().message, kBadSignature);
  // The container is checked before the key.
  EXPECT_EQ(parseFirmwareWithKey(zipOf({}), key).error().message, kUnsigned);
}

TEST(ParseFirmware, BuildsTheRecord) {
  Release r;
  Bytes package = r.build();
  auto result = parseFirmwareWithKey(package, testPublicKey());
  ASSERT_TRUE(result) << result.error().message;
  const Firmware& f = *result.value();
  EXPECT_EQ(f.ID, sha(package));
  EXPECT_EQ(f.Image, r.image);
  EXPECT_EQ(f.Partition, r.partition);
  // The MD5 must come from paddedMd5. A 4096-byte image needs no fill, so it equals the plain MD5.
  EXPECT_EQ(f.MD5, md5Hex(r.image));  // 4096 bytes: no filling
  EXPECT_EQ(f.Manifest.Version, "1.3.0");
  EXPECT_EQ(f.Manifest.Notes, "Faster start");
  ASSERT_EQ(f.Manifest.Compatible.size(), 1u);
  EXPECT_EQ(f.Manifest.Compatible[0].Size, 2048);
}

TEST(ParseFirmware, Md5CoversTheImageFilledToAMultipleOfFour) {
  // 289, 290 and 291 bytes need 3, 2 and 1 fill bytes, and 292 needs none. Every case reaches 292.
  for (std::size_t size : {289u, 290u, 291u, 292u}) {
    Release r = withImage(pack::makeAppImage({.size = size}));
    auto result = parseFirmwareWithKey(r.build(), testPublicKey());
    ASSERT_TRUE(result) << size << ": " << result.error().message;
    Bytes filled = r.image;
    while (filled.size() % 4) filled.push_back(0xFF);
    EXPECT_EQ(result.value()->MD5, md5Hex(filled)) << size;
    EXPECT_EQ(filled.size(), 292u);
  }
}

TEST(ParseFirmware, AcceptsTheLimitsOfTheCompatibilityRules) {
  Release r;
  r.manifest.Compatible.assign(128, {"1.0.0", 288, std::string(64, 'c')});
  // Both the 128-entry count and the 4194304 entry size are upper limits that must still be
  // accepted.
  r.manifest.Compatible.back().Size = 4194304;
  auto result = parseFirmwareWithKey(r.build(), testPublicKey());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result.value()->Manifest.Compatible.size(), 128u);
}

TEST(ParseFirmware, AcceptsMemberNamesInAnotherCaseAndMissingOptionalMembers) {
  Release r;
  std::string text = r.manifestText();
  text.replace(text.find("\"format\""), 8, "\"Format\"");
  text.replace(text.find("\"schema\""), 8, "\"SCHEMA\"");
  // Removes everything from the release_notes member to the end of "\"hardware_tested\": false",
  // which is 24 characters long.
  text.replace(text.find("  \"release_notes\""), text.find("\"hardware_tested\": false") -
                                                      text.find("  \"release_notes\"") + 24, "");
  // The last "]," ends the compatibility array. Its comma would now be trailing, so it is removed.
  text.replace(text.rfind("],"), 2, "]");
  auto result = parseFirmwareWithKey(zipOf(r.entries(text)), testPublicKey());
  ASSERT_TRUE(result) << result.error().message << "\n" << text;
  EXPECT_EQ(result.value()->Manifest.Format, "tavix-update");
  EXPECT_EQ(result.value()->Manifest.Notes, "");
  EXPECT_FALSE(result.value()->Manifest.HardwareTested);
  std::string json = firmwareJson(*result.value());
  // Whatever case the input used, firmwareJson writes its own member names, and missing members
  // come out as their defaults.
  EXPECT_NE(json.find("{\"format\":\"tavix-update\",\"schema\":2,"), std::string::npos);
  EXPECT_NE(json.find("\"release_notes\":\"\",\"hardware_tested\":false}"), std::string::npos);
}

TEST(ParseFirmware, AcceptsArchivesFromOtherWritersWithTheirOwnId) {
  Release r;
  Bytes ours = r.build();
  auto e = pyEntries(r);
  // Swaps the manifest and the partition table, compresses the image at level 1 and stores the
  // signature uncompressed. The archive also carries a comment.
  std::swap(e[0], e[3]);
  e[2].level = 1;
  e[1].method = "stored";
  Bytes theirs = pythonZip(e, "release 1.3.0");
  // A third archive written by the script in its stream mode, with the entries in the usual order.
  Bytes streamed = pythonZip(pyEntries(r), "", /*stream=*/true);
  auto a = parseFirmwareWithKey(ours, testPublicKey());
  auto b = parseFirmwareWithKey(theirs, testPublicKey());
  auto c = parseFirmwareWithKey(streamed, testPublicKey());
  ASSERT_TRUE(a && b && c) << (b ? c.error().message : b.error().message);
  // Different archive bytes give different IDs, while the decoded contents, and so the MD5, stay
  // the same.
  EXPECT_NE(a.value()->ID, b.value()->ID);
  EXPECT_NE(b.value()->ID, c.value()->ID);
  EXPECT_EQ(a.value()->Image, b.value()->Image);
  EXPECT_EQ(a.value()->MD5, c.value()->MD5);
}

TEST(ParseFirmware, RunsOnSeveralThreadsAtOnce) {
  Bytes good = Release().build();
  // A 300-byte image swapped in without updating its digest, so every parse of it must fail.
  Bytes bad = zipWith(Release(), "tavix.bin", Bytes(300, 1));
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  // Four threads each parse both packages 20 times. Any wrong outcome increments the atomic
  // counter, so a result that depended on shared state would be counted.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (!parseFirmwareWithKey(good, testPublicKey())) ++wrong;
        if (parseFirmwareWithKey(bad, testPublicKey())) ++wrong;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

TEST(DecodeReleaseKey, TrimsWhiteSpaceAndTakesEitherCase) {
  std::string hex = hexLower(testPublicKey());
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  // Surrounding white space and upper-case digits are both accepted.
  for (const std::string& text : {hex, hex + "\n", " \t" + upper + "\r\n "}) {
    auto key = decodeReleaseKey(text);
    ASSERT_TRUE(key) << text;
    EXPECT_EQ(key.value(), Bytes(testPublicKey().begin(), testPublicKey().end()));
  }
  for (const std::string& text :
       {hex.substr(2), hex + "00", hex.substr(1), std::string(), hex.substr(0, 63) + "g",
        hex.substr(0, 32) + " " + hex.substr(32)}) {
    auto key = decodeReleaseKey(text);
    ASSERT_FALSE(key) << text;
    EXPECT_EQ(key.error().message, "Updater release verification key is invalid");
  }
}

TEST(FirmwareJson, ExactCompactForm) {
  Firmware f;
  f.ID = std::string(64, '1');
  f.Manifest.Format = "tavix-update";
  f.Manifest.Schema = 2;
  f.Manifest.Version = "1.3.0";
  f.Manifest.Board = "v2";
  f.Manifest.Target = "esp32s3";
  f.Manifest.FlashSize = 16777216;
  f.Manifest.AppOffset = 65536;
  f.Manifest.AppSHA256 = "a";
  f.Manifest.PartitionSHA256 = "b";
  // A negative size and an empty digest are written as they stand. firmwareJson does not validate
  // them.
  f.Manifest.Compatible = {{"1.2.0", 288, "c"}, {"1.1.0", -1, ""}};
  f.Manifest.Notes = "<b>&\"\n\xE2\x80\xA8\xFF";
  f.Manifest.HardwareTested = true;
  f.Image = {0x00, 0xFF, 0x10, 0x20};
  f.Partition = {0xFB};
  f.MD5 = "m";
  EXPECT_EQ(firmwareJson(f),
            "{\"id\":\"1111111111111111111111111111111111111111111111111111111111111111\","
            "\"manifest\":{\"format\":\"tavix-update\",\"schema\":2,\"version\":\"1.3.0\","
            "\"board_profile\":\"v2\",\"target\":\"esp32s3\",\"flash_size\":16777216,"
            "\"app_offset\":65536,\"app_sha256\":\"a\",\"partition_sha256\":\"b\","
            "\"compatible_apps\":[{\"version\":\"1.2.0\",\"size\":288,\"sha256\":\"c\"},"
            "{\"version\":\"1.1.0\",\"size\":-1,\"sha256\":\"\"}],"
            "\"release_notes\":\"\\u003cb\\u003e\\u0026\\\"\\n\\u2028\\ufffd\","
            "\"hardware_tested\":true},"
            "\"image\":\"AP8QIA==\",\"partition\":\"+w==\",\"md5\":\"m\"}");
}

TEST(FirmwareJson, PartitionIsAlways4096Base64Characters) {
  auto result = parseFirmwareWithKey(Release().build(), testPublicKey());
  ASSERT_TRUE(result);
  std::string json = firmwareJson(*result.value());
  // The 13 characters of "\"partition\":\"" are skipped, so `at` points at the first Base64
  // character.
  auto at = json.find("\"partition\":\"") + 13;
  // The fixture table must be 3072 bytes, since the checksum case edits byte 3071. That is 1024
  // groups of 3 bytes, which encode to exactly 4096 characters with no padding.
  EXPECT_EQ(json.find('"', at) - at, 4096u);
}

}  // namespace
}  // namespace tavix
