/*
 * Adapts the platform file calls to the FileSystem interface and builds durableWrite on top of it.
 * RealFileSystem forwards each call unchanged, and createNew wraps the platform's new-file handle
 * in a private WritableFile. durableWrite drives one WritableFile through write, sync and close in
 * that order, and removes the file when any step after its creation fails.
 */
#include "storage/file_system.h"

#include "platform/files.h"

namespace tavix {

namespace {

class RealWritableFile : public WritableFile {
 public:
  explicit RealWritableFile(platform::NewFile file) : file_(std::move(file)) {}
  Status write(ByteView bytes) override { return file_.write(bytes); }
  Status sync() override { return file_.sync(); }
  Status close() override { return file_.close(); }

 private:
  platform::NewFile file_;
};

}  // namespace

Status RealFileSystem::makeDirectories(const std::string& path) {
  return platform::createDirectories(path);
}

Result<std::unique_ptr<WritableFile>> RealFileSystem::createNew(const std::string& path) {
  auto file = platform::createNewFile(path);
  if (!file) return file.error();
  return std::unique_ptr<WritableFile>(new RealWritableFile(std::move(file).value()));
}

Status RealFileSystem::rewrite(const std::string& path, ByteView bytes) {
  return platform::writeFile(path, bytes);
}

Result<Bytes> RealFileSystem::read(const std::string& path, bool* notFound) {
  return platform::readFile(path, notFound);
}

Status RealFileSystem::remove(const std::string& path) { return platform::removeFile(path); }

Result<std::vector<std::string>> RealFileSystem::list(const std::string& path) {
  return platform::listDirectory(path);
}

Status RealFileSystem::syncDirectory(const std::string& path) {
  return platform::syncDirectory(path);
}

FileSystem& realFileSystem() {
  // A function-local static, so every caller gets the same instance, built on first use.
  static RealFileSystem fs;
  return fs;
}

Status durableWrite(FileSystem& fs, const std::string& path, ByteView bytes) {
  auto created = fs.createNew(path);
  if (!created) return created.error();
  WritableFile& file = *created.value();
  Status result = file.write(bytes);
  if (result) result = file.sync();
  // Close runs even after a failed write or sync, so the handle is released before the removal
  // below; its own failure is reported only when the earlier steps succeeded.
  Status closed = file.close();
  if (result) result = closed;
  if (!result) fs.remove(path);  // best effort: the failure is what matters
  return result;
}

Status durableWrite(const std::string& path, ByteView bytes) {
  return durableWrite(realFileSystem(), path, bytes);
}

}  // namespace tavix
