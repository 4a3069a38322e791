/*
 * Tests durableWrite on the real disk and through a subclass that fails one chosen step, and
 * checks the platform calls for reading, making folders, listing and syncing.
 * StepFailingFileSystem wraps each file it creates in a File that fails at the step set in failAt,
 * and records every path passed to remove, so the tests see both the error returned and what was
 * cleaned up.
 */
#include "storage/file_system.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/files.h"
#include "storage/storage_test_support.h"

namespace tavix {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// Fails one step of a write and records what happened to the file.
class StepFailingFileSystem : public RealFileSystem {
 public:
  // failAt is copied into each File when it is created, so it must be set before durableWrite
  // runs.
  enum Step { kNone, kWrite, kSync, kClose } failAt = kNone;
  std::vector<std::string> removed;

  Result<std::unique_ptr<WritableFile>> createNew(const std::string& path) override {
    auto inner = RealFileSystem::createNew(path);
    if (!inner) return inner;
    return std::unique_ptr<WritableFile>(new File(std::move(inner).value(), failAt));
  }
  Status remove(const std::string& path) override {
    removed.push_back(path);
    return RealFileSystem::remove(path);
  }

 private:
  class File : public WritableFile {
   public:
    File(std::unique_ptr<WritableFile> inner, Step failAt) : inner_(std::move(inner)), failAt_(failAt) {}
    Status write(ByteView b) override {
      if (failAt_ == kWrite) return Error{"write failed"};
      return inner_->write(b);
    }
    Status sync() override {
      if (failAt_ == kSync) return Error{"sync failed"};
      return inner_->sync();
    }
    Status close() override {
      // The inner file is closed before the injected failure is returned, so the handle is
      // released and the removal that follows can delete the file.
      Status s = inner_->close();
      if (failAt_ == kClose) return Error{"close failed"};
      return s;
    }

   private:
    std::unique_ptr<WritableFile> inner_;
    Step failAt_;
  };
};

TEST(DurableWrite, WritesANewPrivateFile) {
  ScratchDir dir;
  std::string path = dir.sub("new.bin");
  ASSERT_TRUE(durableWrite(path, asBytes("payload")));
  EXPECT_EQ(asText(testing::readAll(path)), "payload");
  // Mode 0600: after masking the permission bits only owner read and write remain.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(DurableWrite, NeverTouchesAnExistingFile) {
  ScratchDir dir;
  std::string path = dir.sub("taken.bin");
  testing::writeAll(path, "first");
  // Exclusive creation fails on the taken name, so nothing is written and remove is never called.
  StepFailingFileSystem disk;
  Status s = durableWrite(disk, path, asBytes("second"));
  EXPECT_FALSE(s);
  // The error text must contain the path.
  EXPECT_NE(s.error().message.find(path), std::string::npos) << s.error().message;
  EXPECT_EQ(asText(testing::readAll(path)), "first");
  EXPECT_TRUE(disk.removed.empty());
}

TEST(DurableWrite, AnyLaterFailureRemovesTheFile) {
  ScratchDir dir;
  struct {
    StepFailingFileSystem::Step step;
    const char* message;
  } cases[] = {{StepFailingFileSystem::kWrite, "write failed"},
               {StepFailingFileSystem::kSync, "sync failed"},
               {StepFailingFileSystem::kClose, "close failed"}};
  for (const auto& c : cases) {
    StepFailingFileSystem disk;
    disk.failAt = c.step;
    // Each case writes under its own name, taken from its message, so cases cannot collide.
    std::string path = dir.sub(c.message);
    Status s = durableWrite(disk, path, asBytes("payload"));
    ASSERT_FALSE(s) << c.message;
    // The first failure comes back unchanged; for kSync that is "sync failed" even though close
    // then succeeds.
    EXPECT_EQ(s.error().message, c.message);
    EXPECT_FALSE(fs::exists(path)) << c.message;
  }
}

TEST(PlatformFiles, ReadTellsMissingApartFromOtherFailures) {
  ScratchDir dir;
  testing::writeAll(dir.sub("file"), "x");
  fs::create_directory(dir.sub("folder"));
  // A missing parent folder also counts as not found, while reading a folder or a path through a
  // file is another kind of failure.
  struct {
    std::string path;
    bool notFound;
  } cases[] = {
      {dir.sub("missing"), true},
      {dir.sub("missing/inside"), true},
      {dir.sub("folder"), false},
      {dir.sub("file/inside"), false},
  };
  for (const auto& c : cases) {
    // Starting from the opposite of the expected value proves that readFile sets the flag.
    bool notFound = !c.notFound;
    auto r = platform::readFile(c.path, &notFound);
    EXPECT_FALSE(r) << c.path;
    EXPECT_EQ(notFound, c.notFound) << c.path;
  }
  // Starts true so the successful read shows the flag is cleared.
  bool notFound = true;
  auto r = platform::readFile(dir.sub("file"), &notFound);
  ASSERT_TRUE(r);
  EXPECT_EQ(asText(r.value()), "x");
  EXPECT_FALSE(notFound);
}

TEST(PlatformFiles, CreateDirectoriesAcceptsExistingFoldersOnly) {
  ScratchDir dir;
  std::string deep = dir.sub("a/b/c");
  ASSERT_TRUE(platform::createDirectories(deep));
  EXPECT_TRUE(platform::createDirectories(deep));
  // An existing folder, with or without a trailing slash, is accepted; a file in the way, or a
  // path through one, is refused.
  EXPECT_TRUE(platform::createDirectories(deep + "/"));
  testing::writeAll(dir.sub("file"), "x");
  EXPECT_FALSE(platform::createDirectories(dir.sub("file")));
  EXPECT_FALSE(platform::createDirectories(dir.sub("file/sub")));
}

TEST(PlatformFiles, ListsEntriesAndFlushesFolders) {
  ScratchDir dir;
  testing::writeAll(dir.sub("one"), "1");
  fs::create_directory(dir.sub("two"));
  auto names = platform::listDirectory(dir.path);
  ASSERT_TRUE(names);
  // Listing order is unspecified, so the names are sorted before comparing.
  std::sort(names.value().begin(), names.value().end());
  EXPECT_EQ(names.value(), (std::vector<std::string>{"one", "two"}));
  EXPECT_FALSE(platform::listDirectory(dir.sub("missing")));
  EXPECT_TRUE(platform::syncDirectory(dir.path));
  EXPECT_FALSE(platform::syncDirectory(dir.sub("missing")));
}

}  // namespace
}  // namespace tavix
