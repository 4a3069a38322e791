/*
 * Checks and stores a device's full-flash backup. storeBackup rejects a body of the wrong length,
 * a checksum that differs from the header and a partition table that differs from the current
 * firmware's, all before touching the disk. An image whose installed release is not recognised
 * goes to the reuse search. Otherwise it writes the image under a time-stamped, randomised name,
 * reads it back and compares digests, writes the JSON record beside it and flushes the folder,
 * returning the record only after every step succeeds. deviceIdentity normalises the identity
 * header that supplies the file name's device part.
 */
#include "storage/backup.h"

#include <algorithm>
#include <cstdio>

#include "package/digest.h"
#include "platform/platform.h"
#include "storage/backup_record.h"
#include "storage/recognition.h"

namespace tavix {

namespace {

// "20240131T235959Z": the moment in UTC, to the second.
std::string timeStamp(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // Floors to whole seconds, then to days, so the time of day is what remains: 1709251198 s gives
  // day 2024-02-29 and 23:59:58, i.e. "20240229T235958Z".
  auto secs = floor<seconds>(now);
  auto day = floor<days>(secs);
  year_month_day ymd{day};
  hh_mm_ss hms{secs - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return text;
}

}  // namespace

std::optional<std::string> deviceIdentity(std::string_view header) {
  // No non-ASCII character lower-cases to a hexadecimal digit, so ASCII
  // lower-casing is enough before the check.
  if (header.size() != 12) return std::nullopt;
  // Exactly 12 characters, each hexadecimal after lower-casing: "AABBCCDDEEFF" gives
  // "aabbccddeeff", while ':' or 'g' anywhere gives nullopt.
  std::string id(header);
  for (char& c : id) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return id;
}

Reply storeBackup(const BackupContext& ctx, const Firmware& fw, const std::string& device,
                  std::string_view sha256Header, ByteView body) {
  // The length check comes first, so the partition offsets read below stay inside body.
  if (body.size() != kFlashSize) return fail(400, kIncompleteBackup);
  std::string digest = sha(body);
  // The comparison is exact: a digest in upper case is refused even when it names the same bytes.
  if (digest != sha256Header) return fail(400, kChecksumMismatch);
  // The firmware's table must have exactly kPartitionSize bytes, and the image must hold the same
  // bytes at kPartitionOffset.
  if (fw.Partition.size() != kPartitionSize ||
      !std::equal(fw.Partition.begin(), fw.Partition.end(), body.begin() + kPartitionOffset))
    return fail(400, kPartitionMismatch);

  auto [installed, found] = installedApp(fw, body);
  // An unrecognised release writes nothing here and leaves the reply to the reuse search.
  if (!found) return reuseSearch(*ctx.fs, ctx.backupDir, fw, device);

  FileSystem& fs = *ctx.fs;
  if (Status made = fs.makeDirectories(ctx.backupDir); !made)
    return fail(500, "Cannot create backup folder: " + made.error().message);

  // For example "tavix-aabbccddeeff-20240229T235958Z-0123abcd.bin"; the eight random digits keep
  // two backups taken in the same second apart.
  std::string name = "tavix-" + device + "-" + timeStamp(ctx.now()) + "-" +
                     ctx.random().substr(0, 8) + ".bin";
  std::string imagePath = platform::joinPath(ctx.backupDir, name);
  if (Status written = durableWrite(fs, imagePath, body); !written)
    return fail(500, "Backup could not be saved; update cancelled: " + written.error().message);

  {
    // Checks the bytes actually stored; the scope frees the second 16 MiB buffer before the record
    // is written.
    auto back = fs.read(imagePath);  // a second 16 MiB buffer: freed right after
    if (!back || sha(back.value()) != digest) return fail(500, kReadBackFailed);
  }

  backupRecord record{device, fw.ID, digest, installed, imagePath, false};
  // Replaces the ".bin" suffix with ".json", so the record sits beside its image under the same
  // stem.
  std::string recordPath = imagePath.substr(0, imagePath.size() - 4) + ".json";
  if (Status written = durableWrite(fs, recordPath, asBytes(recordFileText(record))); !written)
    return fail(500, written.error().message);
  // The files' data is on disk; their names are only once the folder is.
  if (Status synced = fs.syncDirectory(ctx.backupDir); !synced)
    return fail(500, synced.error().message);
  return jsonOut(recordJson(record));
}

}  // namespace tavix
