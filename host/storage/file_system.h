// The disk as the storage code sees it, behind an interface so tests can
// put faults in its way (a full disk, a name already taken, a file that
// reads back different).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "common/result.h"

namespace tavix {

/// A file being written by durableWrite.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  virtual Status write(ByteView bytes) = 0;
  /// Flushes the data to stable storage.
  virtual Status sync() = 0;
  virtual Status close() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  /// Creates the folder and its missing parents, mode 0700.
  virtual Status makeDirectories(const std::string& path) = 0;
  /// Creates a file exclusively (fails if the name exists), mode 0600.
  virtual Result<std::unique_ptr<WritableFile>> createNew(const std::string& path) = 0;
  /// Replaces a file's content, creating it with mode 0600; no flush.
  virtual Status rewrite(const std::string& path, ByteView bytes) = 0;
  /// The whole file; `*notFound` tells a missing file or folder apart.
  virtual Result<Bytes> read(const std::string& path, bool* notFound = nullptr) = 0;
  virtual Status remove(const std::string& path) = 0;
  /// Entry names of a folder, in no particular order.
  virtual Result<std::vector<std::string>> list(const std::string& path) = 0;
  /// Makes the folder's entries durable.
  virtual Status syncDirectory(const std::string& path) = 0;
};

/// The operating system's file system.
class RealFileSystem : public FileSystem {
 public:
  Status makeDirectories(const std::string& path) override;
  Result<std::unique_ptr<WritableFile>> createNew(const std::string& path) override;
  Status rewrite(const std::string& path, ByteView bytes) override;
  Result<Bytes> read(const std::string& path, bool* notFound = nullptr) override;
  Status remove(const std::string& path) override;
  Result<std::vector<std::string>> list(const std::string& path) override;
  Status syncDirectory(const std::string& path) override;
};

/// The process-wide real file system.
FileSystem& realFileSystem();

/// Writes a new file that survives a crash: exclusive creation with mode
/// 0600, write, flush to stable storage, close. On any failure after the
/// creation the file is removed; an existing file is never touched.
/// Returns the first failure.
Status durableWrite(FileSystem& fs, const std::string& path, ByteView bytes);
Status durableWrite(const std::string& path, ByteView bytes);

}  // namespace tavix
