// Fixtures shared by the storage tests: a scratch folder, a package record
// with two compatible releases, flash images, and a file system with faults.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/encoding.h"
#include "package/firmware.h"
#include "storage/file_system.h"

namespace tavix::testing {

/// A fresh folder under the system's temporary folder, removed afterwards.
struct ScratchDir {
  ScratchDir();
  ~ScratchDir();
  std::string path;
  std::string sub(const std::string& name) const { return (std::filesystem::path(path) / name).string(); }
};

/// An application of `size` bytes filled from `seed`.
Bytes makeApp(std::size_t size, std::uint8_t seed);

/// A package record whose compatible releases are "1.0.0" (appOld) and
/// "1.1.0" (appNew), with a 3072-byte partition table.
Firmware makeFirmware(const std::string& id = std::string(64, 'a'));
Bytes appOld();
Bytes appNew();

/// A 16 MiB flash image: erased flash, the firmware's partition table at
/// 0x8000 and `app` at 0x10000.
Bytes makeImage(const Firmware& fw, const Bytes& app);

Bytes readAll(const std::string& path);
void writeAll(const std::string& path, std::string_view text);

/// The real file system with switchable faults and read counters.
class FaultyFileSystem : public RealFileSystem {
 public:
  /// Writes to files whose name ends in this suffix stop after
  /// `bytesBeforeFull` bytes with a disk-full error.
  std::string fullDiskFor;
  std::size_t bytesBeforeFull = 0;
  /// Reads of ".bin" files come back with one byte changed.
  bool corruptImageReads = false;
  /// Folder flushes fail.
  bool failDirectorySync = false;

  int imageReads = 0;
  int recordReads = 0;

  Result<std::unique_ptr<WritableFile>> createNew(const std::string& path) override;
  Result<Bytes> read(const std::string& path, bool* notFound = nullptr) override;
  Status syncDirectory(const std::string& path) override;
};

}  // namespace tavix::testing
