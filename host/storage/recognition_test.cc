/*
 * Tests recognising an installed release in a flash image, decoding backup records, and the search
 * for an earlier backup when an upload holds no release. ReuseTest writes record and image pairs
 * straight into a scratch backup folder under names built from a stamp, then retries an upload
 * through storeBackup with a FaultyFileSystem that counts record and image reads. The expected
 * replies show which stored pair the search picks and that no file changes.
 */
#include "storage/recognition.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "package/digest.h"
#include "storage/backup.h"
#include "storage/backup_record.h"
#include "storage/storage_test_support.h"

namespace tavix {
namespace {

namespace fs = std::filesystem;
using testing::FaultyFileSystem;
using testing::ScratchDir;

constexpr char kDevice[] = "aabbccddeeff";

TEST(InstalledApp, FindsTheFirstMatchingRelease) {
  Firmware fw = testing::makeFirmware();
  Bytes old = testing::appOld(), fresh = testing::appNew();
  // Same size as the new release but other content, so that size's digest is computed yet matches
  // no entry.
  Bytes none = testing::makeApp(fresh.size(), 7);

  EXPECT_EQ(installedApp(fw, testing::makeImage(fw, old)), std::make_pair(std::string("1.0.0"), true));
  EXPECT_EQ(installedApp(fw, testing::makeImage(fw, fresh)), std::make_pair(std::string("1.1.0"), true));
  EXPECT_EQ(installedApp(fw, testing::makeImage(fw, none)), std::make_pair(std::string(), false));

  // Duplicate entries: list order decides, nothing is reordered.
  Firmware twice = fw;
  // The copy of entry 1 goes in before it, so both share size and digest and the earlier one,
  // "1.0.9", wins.
  twice.Manifest.Compatible.insert(twice.Manifest.Compatible.begin() + 1,
                                   KnownApp{"1.0.9", fw.Manifest.Compatible[1].Size,
                                            fw.Manifest.Compatible[1].SHA256});
  EXPECT_EQ(installedApp(twice, testing::makeImage(fw, fresh)).first, "1.0.9");
}

TEST(InstalledApp, RequiresTheWholeFlashAndThePackageTable) {
  Firmware fw = testing::makeFirmware();
  Bytes image = testing::makeImage(fw, testing::appNew());

  // The image must be exactly kFlashSize bytes: one byte short or long already fails.
  Bytes shorter(image.begin(), image.end() - 1);
  Bytes longer = image;
  longer.push_back(0xFF);
  Bytes foreignTable = image;
  // Flipping one bit of the first table byte means the table no longer equals the package's.
  foreignTable[kPartitionOffset] ^= 0x80;
  Firmware shortTable = fw;
  // A package table of the wrong size fails before any comparison.
  shortTable.Partition.resize(kPartitionSize - 1);

  EXPECT_FALSE(installedApp(fw, shorter).second);
  EXPECT_FALSE(installedApp(fw, longer).second);
  EXPECT_FALSE(installedApp(fw, foreignTable).second);
  EXPECT_FALSE(installedApp(shortTable, image).second);
  EXPECT_FALSE(installedApp(fw, {}).second);
}

TEST(BackupRecordDecoding, MatchesKeysRegardlessOfCase) {
  auto r = decodeBackupRecord(
      R"({"DEVICE":"aabbccddeeff","pac)" "\xE2\x84\xAA" R"(age_id":"p","Sha256":"s",)"
      R"("installed_VERSION":"1.0.0","path":"x","reu)" "\xC5\xBF" R"(ed":true,"note":[1,{}]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Device, "aabbccddeeff");
  EXPECT_EQ(r->PackageID, "p");
  EXPECT_EQ(r->SHA256, "s");
  EXPECT_EQ(r->Installed, "1.0.0");
  EXPECT_EQ(r->Path, "x");
  EXPECT_TRUE(r->Reused);

  for (const char* bad : {"", "[]", "\"device\"", R"({"device":12})", R"({"reused":"false"})",
                          R"({"device":"a"} {})", R"({"device":"a",})", R"({"device":"a")"})
    EXPECT_FALSE(decodeBackupRecord(bad)) << bad;
  // Near misses of a key are other keys, ignored.
  auto near = decodeBackupRecord(R"({"device ":"x","devicee":"y","d\u0065vice":"z","packageid":"p"})");
  ASSERT_TRUE(near);
  EXPECT_EQ(near->Device, "z");
  EXPECT_EQ(near->PackageID, "");
}

// A backup folder with stored pairs written directly, and an upload whose
// application is no release (as after an interrupted write).
class ReuseTest : public ::testing::Test {
 protected:
  ReuseTest() {
    ctx.backupDir = scratch.sub("Backups");
    ctx.fs = &disk;
    fs::create_directories(ctx.backupDir);
  }

  // Stores a pair named after `stamp`; the record may name another device
  // or package, and the image may be altered after its digest was taken.
  std::string storePair(const std::string& stamp, const Bytes& image,
                        const std::string& device = kDevice, const std::string& package = "",
                        bool alterImage = false) {
    std::string stem = ctx.backupDir + "/tavix-" + device + "-" + stamp;
    // The record's path names a folder the pair is not in, so the search must answer with the
    // sibling image path instead.
    backupRecord r{device, package.empty() ? fw.ID : package, sha(image), "1.0.0",
                   "/moved/away/tavix-" + device + "-" + stamp + ".bin", false};
    testing::writeAll(stem + ".json", recordFileText(r));
    Bytes stored = image;
    // Changes one application byte after the digest was taken, so the stored digest no longer
    // matches.
    if (alterImage) stored[kAppOffset + 5] ^= 0x10;
    testing::writeAll(stem + ".bin", asText(stored));
    return stem;
  }

  // Uploads the interrupted image, whose application is no release, so the reply comes from the
  // reuse search.
  Reply retry() { return storeBackup(ctx, fw, kDevice, sha(interrupted), interrupted); }

  std::size_t fileCount() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(ctx.backupDir), {}));
  }

  ScratchDir scratch;
  FaultyFileSystem disk;
  BackupContext ctx;
  Firmware fw = testing::makeFirmware();
  Bytes old = testing::makeImage(fw, testing::appOld());
  Bytes interrupted = testing::makeImage(fw, testing::makeApp(6000, 42));
};

TEST_F(ReuseTest, MissingOrEmptyFolderRefusesWithoutCreatingIt) {
  std::string refusal = "{\"error\":\"" + std::string(kUnrecognisedFirmware) + "\"}\n";
  Reply empty = retry();
  EXPECT_EQ(empty.status, 400u);
  EXPECT_EQ(empty.body, refusal);

  // A folder that does not exist yields no candidates, and the refusal must not create it.
  ctx.backupDir = scratch.sub("nowhere/Backups");
  Reply missing = retry();
  EXPECT_EQ(missing.status, 400u);
  EXPECT_EQ(missing.body, refusal);
  EXPECT_FALSE(fs::exists(scratch.sub("nowhere")));
}

TEST_F(ReuseTest, OffersTheNewestIntactBackupOfThisDeviceAndPackage) {
  Firmware other = testing::makeFirmware(std::string(64, 'b'));
  std::string older = storePair("20240101T000000Z-00000000", old);
  std::string offered = storePair("20240102T000000Z-00000000", old);
  storePair("20240103T000000Z-00000000", old, kDevice, "", /*alterImage=*/true);
  storePair("20240104T000000Z-00000000", old, kDevice, other.ID);  // another package
  storePair("20240105T000000Z-00000000", old, "001122334455");     // another device
  std::string noImage = storePair("20240106T000000Z-00000000", old);
  fs::remove(noImage + ".bin");
  testing::writeAll(ctx.backupDir + "/tavix-aabbccddeeff-20240107T000000Z-00000000.json", "{");
  // Names match case-sensitively: an intact pair under ".JSON" is no candidate.
  std::string upper = storePair("20240108T000000Z-00000000", old);
  fs::rename(upper + ".json", upper + ".JSON");
  // A folder where a record should be, and a record naming another device.
  fs::create_directory(ctx.backupDir + "/tavix-aabbccddeeff-20240109T000000Z-00000000.json");
  std::string foreign = storePair("20240110T000000Z-00000000", old);
  testing::writeAll(foreign + ".json",
                    recordFileText({"001122334455", fw.ID, sha(old), "1.0.0", "", false}));
  // Newest first, the stamps ending 0110 (record names another device), 0109 (a folder), 0108
  // (.JSON), 0107 (undecodable), 0106 (no image), 0105 (other device prefix), 0104 (other package)
  // and 0103 (altered image) are all passed over, leaving 0102.
  std::size_t before = fileCount();
  std::string storedRecord(asText(testing::readAll(offered + ".json")));

  // Run twice: the search only reads, so the file count and the offered record stay the same and
  // the reply repeats.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Reply r = retry();
    ASSERT_EQ(r.status, 200u) << r.body;
    // The path is the sibling image in the backup folder, not the stored moved-away path.
    EXPECT_EQ(r.body, "{\"device\":\"aabbccddeeff\",\"package_id\":\"" + fw.ID +
                          "\",\"sha256\":\"" + sha(old) +
                          "\",\"installed_version\":\"1.0.0\",\"path\":\"" + offered +
                          ".bin\",\"reused\":true}\n");
  }
  EXPECT_EQ(fileCount(), before);
  EXPECT_EQ(asText(testing::readAll(offered + ".json")), storedRecord);
}

TEST_F(ReuseTest, ImageNoLongerRecognisedIsSkipped) {
  // A stored image that the current package does not recognise, with a
  // record that is otherwise right.
  storePair("20240101T000000Z-00000000", old);
  // The newer pair is intact but holds the interrupted application, which installedApp does not
  // recognise, so the older pair is offered.
  storePair("20240102T000000Z-00000000", interrupted);
  Reply r = retry();
  ASSERT_EQ(r.status, 200u);
  EXPECT_NE(r.body.find("20240101T000000Z"), std::string::npos) << r.body;
}

TEST_F(ReuseTest, OnlyMatchingRecordsCostAnImageRead) {
  Firmware other = testing::makeFirmware(std::string(64, 'b'));
  for (int i = 0; i < 5; ++i) {
    // Records of another device fail the name prefix and are never read; the five of another
    // package are read but rejected before their images are.
    storePair("20240101T00000" + std::to_string(i) + "Z-00000000", old, "001122334455");
    storePair("20240102T00000" + std::to_string(i) + "Z-00000000", old, kDevice, other.ID);
  }
  EXPECT_EQ(retry().status, 400u);
  EXPECT_EQ(disk.imageReads, 0);
  EXPECT_EQ(disk.recordReads, 5);
}

}  // namespace
}  // namespace tavix
