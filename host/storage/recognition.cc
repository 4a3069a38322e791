#include "storage/recognition.h"

#include <algorithm>
#include <vector>

#include "package/digest.h"
#include "platform/platform.h"
#include "storage/backup_record.h"

namespace tavix {

namespace {

bool hasPartitionTable(const Firmware& fw, ByteView image) {
  if (fw.Partition.size() != kPartitionSize) return false;
  ByteView table = image.subspan(kPartitionOffset, kPartitionSize);
  return std::equal(table.begin(), table.end(), fw.Partition.begin());
}

// Record files of one device: "tavix-" + device + "-*.json", case-sensitive.
bool isCandidate(std::string_view name, std::string_view prefix) {
  constexpr std::string_view suffix = ".json";
  return name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) &&
         name.ends_with(suffix);
}

}  // namespace

std::pair<std::string, bool> installedApp(const Firmware& fw, ByteView image) {
  if (image.size() != kFlashSize || !hasPartitionTable(fw, image)) return {"", false};
  // Releases of the same size share one digest; hash each size once.
  std::vector<std::pair<std::int64_t, std::string>> digests;
  for (const KnownApp& app : fw.Manifest.Compatible) {
    if (app.Size < 0 || static_cast<std::uint64_t>(app.Size) > kFlashSize - kAppOffset) continue;
    auto known = std::find_if(digests.begin(), digests.end(),
                              [&](const auto& d) { return d.first == app.Size; });
    if (known == digests.end()) {
      digests.emplace_back(app.Size,
                           sha(image.subspan(kAppOffset, static_cast<std::size_t>(app.Size))));
      known = digests.end() - 1;
    }
    if (known->second == app.SHA256) return {app.Version, true};
  }
  return {"", false};
}

Reply reuseSearch(FileSystem& fs, const std::string& backupDir, const Firmware& fw,
                  const std::string& device) {
  auto names = fs.list(backupDir);
  std::vector<std::string> candidates;
  if (names) {
    std::string prefix = "tavix-" + device + "-";
    for (auto& name : names.value())
      if (isCandidate(name, prefix)) candidates.push_back(std::move(name));
  }
  // Names differ first in their UTC time stamp: the newest sorts last.
  std::sort(candidates.begin(), candidates.end());
  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
    std::string recordPath = platform::joinPath(backupDir, *it);
    auto text = fs.read(recordPath);
    if (!text) continue;
    auto record = decodeBackupRecord(asText(text.value()));
    if (!record || record->Device != device || record->PackageID != fw.ID) continue;
    // The image is the record file's sibling; the stored "path" may name a
    // folder the backups were moved from.
    std::string imagePath = recordPath.substr(0, recordPath.size() - 5) + ".bin";
    auto image = fs.read(imagePath);
    if (!image || sha(image.value()) != record->SHA256) continue;
    if (!installedApp(fw, image.value()).second) continue;
    record->Path = std::move(imagePath);
    record->Reused = true;
    return jsonOut(recordJson(*record));
  }
  return fail(400, kUnrecognisedFirmware);
}

}  // namespace tavix
