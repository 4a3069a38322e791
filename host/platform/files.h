// File-system primitives that differ between Windows and Linux. Paths are
// UTF-8 text; error messages name the operation, the path and the system's
// reason, like "open /a/b: File exists".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "common/result.h"

namespace tavix::platform {

/// A file opened for writing by createNewFile. Closed on destruction when
/// close() was not called.
class NewFile {
 public:
  NewFile() = default;
  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&& other) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();

  /// Writes all of `bytes`; a short write is an error.
  Status write(ByteView bytes);
  /// Flushes the file's data to stable storage.
  Status sync();
  /// Closes the file; later calls are no-ops.
  Status close();

 private:
  friend Result<NewFile> createNewFile(const std::string& path);
  std::intptr_t handle_ = -1;
  std::string path_;
};

/// Creates `path` for writing only, mode 0600, failing if anything of that
/// name exists (so an existing file is never opened).
Result<NewFile> createNewFile(const std::string& path);

/// Creates the folder and any missing parents with mode 0700; an existing
/// folder is fine, anything else in the way is an error.
Status createDirectories(const std::string& path);

/// Replaces the content of `path` with `bytes`, creating it with mode 0600
/// when missing. No flush to stable storage.
Status writeFile(const std::string& path, ByteView bytes);

/// The whole content of `path`. On failure, `*notFound` (when given) tells
/// whether the file or a folder on its path does not exist.
Result<Bytes> readFile(const std::string& path, bool* notFound = nullptr);

/// Deletes the file.
Status removeFile(const std::string& path);

/// The names of the folder's entries, without "." and "..", in no
/// particular order.
Result<std::vector<std::string>> listDirectory(const std::string& path);

/// Flushes the folder's entries to stable storage, so files just created
/// in it survive a power loss. A no-op where the system has no such call.
Status syncDirectory(const std::string& path);

}  // namespace tavix::platform
