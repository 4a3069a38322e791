/*
 * Tests identity parsing and backup intake against a scratch folder, a file system that can inject
 * faults, and a fixed clock and random source, so file names are predictable. Each storeBackup
 * test checks the reply body together with what is left on disk: new backups create both files
 * with owner-only permissions, refusals create not even the folder, and each write or sync failure
 * leaves a stated set of files. Expected messages are compared as the exact JSON reply text.
 */
#include "storage/backup.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "package/digest.h"
#include "storage/recognition.h"
#include "storage/storage_test_support.h"

namespace tavix {
namespace {

namespace fs = std::filesystem;
using testing::FaultyFileSystem;
using testing::ScratchDir;

// 2024-02-29 23:59:58 UTC
constexpr std::chrono::seconds kFixedTime{1709251198};
constexpr char kDevice[] = "aabbccddeeff";
// The stem joins kDevice, the time stamp of kFixedTime and the first eight characters of the
// fixture's random text.
constexpr char kStem[] = "tavix-aabbccddeeff-20240229T235958Z-0123abcd";

// Returns sorted file names; an error, such as a missing folder, gives an empty list instead of
// throwing.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

fs::perms permsOf(const std::string& path) {
  // Keeps only the permission bits, so the expected values compare directly.
  return fs::status(path).permissions() & fs::perms::mask;
}

class BackupTest : public ::testing::Test {
 protected:
  BackupTest() {
    // Three folder levels deep, so the test can check that storeBackup creates every missing
    // level.
    ctx.backupDir = scratch.sub("Documents/Tavix Updater/Backups");
    ctx.fs = &disk;
    ctx.now = [] { return std::chrono::system_clock::time_point(kFixedTime); };
    // 48 characters like randomID's output, of which only "0123abcd" reaches the file name.
    ctx.random = [] { return std::string("0123abcd") + std::string(40, '9'); };
  }

  // Supplies the image's own digest, so only the image decides the outcome.
  Reply store(const Bytes& image) { return store(image, sha(image)); }
  Reply store(const Bytes& image, const std::string& digest) {
    return storeBackup(ctx, fw, kDevice, digest, image);
  }
  std::string path(const char* ext) const { return ctx.backupDir + "/" + kStem + ext; }

  ScratchDir scratch;
  FaultyFileSystem disk;
  BackupContext ctx;
  Firmware fw = testing::makeFirmware();
  Bytes good = testing::makeImage(fw, testing::appNew());
};

TEST(DeviceIdentity, LowerCasesAndRequiresTwelveHexDigits) {
  EXPECT_EQ(deviceIdentity("AABBCCDDEEFF"), "aabbccddeeff");
  EXPECT_EQ(deviceIdentity("a1B2c3D4e5F6"), "a1b2c3d4e5f6");
  // Covers separators, 11 and 13 characters, a non-hex letter, and a trailing newline or leading
  // space.
  for (const char* bad : {"", "aa:bb:cc:dd:ee:ff", "aa-bb-cc-dd-ee-ff", "aabbccddeef",
                          "aabbccddeeff0", "aabbccddeefg", "aabbccddeeff\n", " aabbccddeeff"})
    EXPECT_EQ(deviceIdentity(bad), std::nullopt) << '"' << bad << '"';
}

TEST_F(BackupTest, NewBackupWritesImageAndIndentedRecord) {
  Reply r = store(good);

  std::string sum = sha(good);
  std::string image = path(".bin");
  ASSERT_EQ(r.status, 200u) << r.body;
  // Compact JSON in the encoder's member order, with reused false for a new backup.
  EXPECT_EQ(r.body, "{\"device\":\"aabbccddeeff\",\"package_id\":\"" + fw.ID + "\",\"sha256\":\"" +
                        sum + "\",\"installed_version\":\"1.1.0\",\"path\":\"" + image +
                        "\",\"reused\":false}\n");
  EXPECT_EQ(entries(ctx.backupDir),
            (std::vector<std::string>{std::string(kStem) + ".bin", std::string(kStem) + ".json"}));
  // 6 + 12 + 1 + 16 + 1 + 8 characters of stem plus ".bin" make 48.
  EXPECT_EQ(std::string(kStem).size() + 4, 48u);
  EXPECT_EQ(testing::readAll(image), good);
  Bytes record = testing::readAll(path(".json"));
  EXPECT_EQ(asText(record), "{\n"
                            "  \"device\": \"aabbccddeeff\",\n"
                            "  \"package_id\": \"" + fw.ID + "\",\n"
                            "  \"sha256\": \"" + sum + "\",\n"
                            "  \"installed_version\": \"1.1.0\",\n"
                            "  \"path\": \"" + image + "\",\n"
                            "  \"reused\": false\n"
                            "}");
  // Files are expected with owner read and write only, and each created folder with all owner
  // permissions.
  EXPECT_EQ(permsOf(image), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(permsOf(path(".json")), fs::perms::owner_read | fs::perms::owner_write);
  for (const char* dir : {"Documents", "Documents/Tavix Updater", "Documents/Tavix Updater/Backups"})
    EXPECT_EQ(permsOf(scratch.sub(dir)), fs::perms::owner_all) << dir;
}

TEST_F(BackupTest, RecordEscapesThePath) {
  ctx.backupDir = scratch.sub("a \"quoted\" <folder>");
  Reply r = store(good);
  ASSERT_EQ(r.status, 200u) << r.body;
  std::string record(asText(testing::readAll(path(".json"))));
  EXPECT_NE(record.find("a \\\"quoted\\\" \\u003cfolder\\u003e/" + std::string(kStem) + ".bin"),
            std::string::npos)
      << record;
}

TEST_F(BackupTest, RefusalsWriteNothing) {
  Bytes shorter(good.begin(), good.end() - 1);
  Bytes longer = good;
  longer.push_back(0xFF);
  Bytes foreignTable = good;
  // Flips the lowest bit of the partition table's last byte, so only the partition check can
  // reject it.
  foreignTable[kPartitionOffset + kPartitionSize - 1] ^= 0x01;
  std::string upper = sha(good);
  // Same digest in upper case, which the exact comparison must refuse.
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  Firmware shortTable = fw;
  // One byte short of the table size, so the image cannot even be compared with it.
  shortTable.Partition.pop_back();

  struct Case {
    const char* what;
    const Firmware& fw;
    const Bytes& image;
    std::string digest;
    std::string_view message;
  } cases[] = {
      {"one byte short", fw, shorter, sha(shorter), kIncompleteBackup},
      {"one byte over", fw, longer, sha(longer), kIncompleteBackup},
      {"uppercase digest", fw, good, upper, kChecksumMismatch},
      {"digest of something else", fw, good, sha(shorter), kChecksumMismatch},
      {"empty digest", fw, good, "", kChecksumMismatch},
      {"partition differs in one byte", fw, foreignTable, sha(foreignTable), kPartitionMismatch},
      {"package table not 3072 bytes", shortTable, good, sha(good), kPartitionMismatch},
  };
  // Every refusal is a 400 whose body is exactly the stored message as JSON.
  for (const Case& c : cases) {
    Reply r = storeBackup(ctx, c.fw, kDevice, c.digest, c.image);
    EXPECT_EQ(r.status, 400u) << c.what;
    EXPECT_EQ(r.body, "{\"error\":\"" + std::string(c.message) + "\"}\n") << c.what;
  }
  // The folder does not exist, so each check ran before makeDirectories.
  EXPECT_FALSE(fs::exists(ctx.backupDir));
}

TEST_F(BackupTest, TakenNameLeavesTheExistingFileAlone) {
  fs::create_directories(ctx.backupDir);
  // Takes the exact name that the fixed clock and random text will produce.
  testing::writeAll(path(".bin"), "earlier backup");

  Reply r = store(good);

  EXPECT_EQ(r.status, 500u);
  EXPECT_TRUE(r.body.starts_with("{\"error\":\"Backup could not be saved; update cancelled: "))
      << r.body;
  // Requires some cause text after the message prefix.
  EXPECT_GT(r.body.size(), std::string("{\"error\":\"Backup could not be saved; update cancelled: \"}\n").size());
  EXPECT_EQ(asText(testing::readAll(path(".bin"))), "earlier backup");
  EXPECT_FALSE(fs::exists(path(".json")));
}

TEST_F(BackupTest, SameSecondBackupsDifferByRandomPart) {
  int calls = 0;
  // The first call gives 48 '1's and the second 48 '2's, so the two names differ only in their
  // random part.
  ctx.random = [&] { return ++calls == 1 ? std::string(48, '1') : std::string(48, '2'); };
  ASSERT_EQ(store(good).status, 200u);
  ASSERT_EQ(store(good).status, 200u);
  EXPECT_EQ(entries(ctx.backupDir),
            (std::vector<std::string>{"tavix-aabbccddeeff-20240229T235958Z-11111111.bin",
                                      "tavix-aabbccddeeff-20240229T235958Z-11111111.json",
                                      "tavix-aabbccddeeff-20240229T235958Z-22222222.bin",
                                      "tavix-aabbccddeeff-20240229T235958Z-22222222.json"}));
}

TEST_F(BackupTest, FolderBlockedByAFile) {
  fs::create_directories(scratch.sub("Documents"));
  // A file where a folder belongs makes makeDirectories fail.
  testing::writeAll(scratch.sub("Documents/Tavix Updater"), "not a folder");

  Reply r = store(good);

  EXPECT_EQ(r.status, 500u);
  EXPECT_TRUE(r.body.starts_with("{\"error\":\"Cannot create backup folder: ")) << r.body;
}

TEST_F(BackupTest, FullDiskLeavesNoPartialImage) {
  // The image write hits a full disk partway; the folder must remain but hold no file.
  disk.fullDiskFor = ".bin";
  disk.bytesBeforeFull = 1 << 20;

  Reply r = store(good);

  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body,
            "{\"error\":\"Backup could not be saved; update cancelled: write: no space left on "
            "device\"}\n");
  EXPECT_TRUE(fs::is_directory(ctx.backupDir));
  EXPECT_TRUE(entries(ctx.backupDir).empty());
}

TEST_F(BackupTest, ReadBackMismatchKeepsImageWithoutRecord) {
  // The read-back digest no longer matches, so the image stays on disk but no record is written.
  disk.corruptImageReads = true;

  Reply r = store(good);

  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, "{\"error\":\"Backup read-back failed; update cancelled\"}\n");
  EXPECT_EQ(testing::readAll(path(".bin")), good);
  EXPECT_FALSE(fs::exists(path(".json")));
}

TEST_F(BackupTest, RecordWriteFailureAnswersTheBareError) {
  disk.fullDiskFor = ".json";
  // The record write fails; its error comes back without a prefix and the image stays.
  disk.bytesBeforeFull = 10;

  Reply r = store(good);

  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, "{\"error\":\"write: no space left on device\"}\n");
  EXPECT_EQ(testing::readAll(path(".bin")), good);
  EXPECT_FALSE(fs::exists(path(".json")));
}

TEST_F(BackupTest, UnsyncableFolderIsNotReportedSafe) {
  // Both files are written, but a failed folder flush still turns the reply into a 500 with the
  // sync error.
  disk.failDirectorySync = true;

  Reply r = store(good);

  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, "{\"error\":\"sync " + ctx.backupDir + ": input/output error\"}\n");
}

}  // namespace
}  // namespace tavix
