// Which released application a flash image holds, and the search for an
// earlier backup when it holds none (the retry after an interrupted write).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "common/encoding.h"
#include "package/firmware.h"
#include "service/reply.h"
#include "storage/file_system.h"

namespace tavix {

inline constexpr std::size_t kFlashSize = 0x1000000;
inline constexpr std::size_t kPartitionOffset = 0x8000;
inline constexpr std::size_t kPartitionSize = 0xC00;
inline constexpr std::size_t kAppOffset = 0x10000;

inline constexpr std::string_view kUnrecognisedFirmware =
    "Installed firmware is not a recognized Tavix V2 release. No changes were made. "
    "Use the owner's USB recovery tool for a blank, modified or damaged device";

/// Whether `image` (a whole flash) carries the package's partition table
/// and the application of one of its compatible releases. Returns that
/// release's version and true, or an empty text and false. The first
/// matching entry in list order wins.
std::pair<std::string, bool> installedApp(const Firmware& fw, ByteView image);

/// Looks in `backupDir` for the newest backup of `device` taken for this
/// package whose image is intact and still recognised. Replies 200 with
/// its record marked reused, or 400 with kUnrecognisedFirmware. Reads only.
Reply reuseSearch(FileSystem& fs, const std::string& backupDir, const Firmware& fw,
                  const std::string& device);

}  // namespace tavix
