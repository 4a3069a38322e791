// Intake of a device's full-flash backup: checks, durable storage and the
// record beside the image. Runs under the server lock, blocking.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/encoding.h"
#include "package/firmware.h"
#include "service/random_id.h"
#include "service/reply.h"
#include "storage/file_system.h"

namespace tavix {

inline constexpr std::string_view kInvalidDevice = "Invalid device identity";
inline constexpr std::string_view kIncompleteBackup =
    "Incomplete device backup; no firmware was written";
inline constexpr std::string_view kChecksumMismatch = "Backup checksum mismatch";
inline constexpr std::string_view kPartitionMismatch =
    "This device uses a different partition layout. Ask the owner to migrate it before "
    "using this updater";
inline constexpr std::string_view kReadBackFailed = "Backup read-back failed; update cancelled";

/// Where backups go and what they are written with.
struct BackupContext {
  std::string backupDir;
  FileSystem* fs = &realFileSystem();
  /// The current time, for the UTC time stamp in file names.
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
  /// Fresh random hexadecimal text; its first 8 digits name the file.
  std::function<std::string()> random = [] { return randomID(); };
};

/// The device identity header lower-cased, or nullopt unless it is then
/// exactly 12 hexadecimal digits.
std::optional<std::string> deviceIdentity(std::string_view header);

/// Backup intake once the body has been read whole through its cap: length,
/// checksum and partition checks, recognition of the installed release,
/// then either a new durable backup (image, read-back, record, folder
/// flush) or the reuse search. `fw` is the current firmware record and
/// `device` comes from deviceIdentity. Every failure path leaves no
/// partly written file.
Reply storeBackup(const BackupContext& ctx, const Firmware& fw, const std::string& device,
                  std::string_view sha256Header, ByteView body);

}  // namespace tavix
