// The record stored beside each backup image and returned by "/api/backup".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavix {

struct backupRecord {
  std::string Device;     // "device": 12 lowercase hexadecimal digits
  std::string PackageID;  // "package_id": ID of the package current at backup time
  std::string SHA256;     // "sha256": of the 16 MiB image
  std::string Installed;  // "installed_version": the recognised release
  std::string Path;       // "path": the image file as the host built it
  bool Reused = false;    // "reused": true only in a reply of the reuse search
};

/// Compact JSON, for replies.
std::string recordJson(const backupRecord& r);

/// The record file's text: one member per line indented by two spaces, the
/// closing brace in the first column and no newline after it.
std::string recordFileText(const backupRecord& r);

/// Decodes a record file. Member names match regardless of letter case,
/// unknown members are ignored and a null leaves a field empty; nullopt on
/// any other decoding error.
std::optional<backupRecord> decodeBackupRecord(std::string_view text);

}  // namespace tavix
