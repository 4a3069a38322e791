// The one flash layout that updates are accepted for, and the checks of the
// application image header.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/encoding.h"

namespace tavix {

inline constexpr std::size_t kFlashSize = 0x1000000;          // 16 MiB
inline constexpr std::size_t kPartitionTableOffset = 0x8000;
inline constexpr std::size_t kPartitionTableSize = 0xC00;     // 3,072 bytes
inline constexpr std::size_t kAppOffset = 0x10000;
inline constexpr std::size_t kAppMaxSize = 0x400000;          // 4 MiB
inline constexpr std::size_t kAppMinSize = 288;               // header and app description

/// The expected partition-table region, byte for byte: nvs, phy_init,
/// factory and coredump, the MD5 entry over them, the rest 0xFF.
Bytes expectedPartitionTable();

/// True when `table` is exactly the expected partition table (label bytes
/// after a label's terminating zero are not examined).
bool validPartition(ByteView table);

/// Image magic, ESP32-S3 chip id, app description magic word and the
/// project name "tavix"; false for an image shorter than 288 bytes.
bool validAppHeader(ByteView image);

/// The version text recorded in the image's app description (up to its
/// first zero byte); empty for an image shorter than 288 bytes.
std::string_view appImageVersion(ByteView image);

}  // namespace tavix
