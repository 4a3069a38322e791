// Deterministic flash contents for tests: application images, the expected
// partition table and whole 16 MiB flash images.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/encoding.h"

namespace tavix::pack {

enum class Fill {
  Random,   // pseudo-random bytes: does not compress
  Pattern,  // a repeating pattern: compresses well
};

struct AppImageOptions {
  std::string_view version = "1.3.0";
  std::size_t size = 65536;          // at least 288
  std::uint64_t seed = 1;
  Fill fill = Fill::Random;
  std::string_view project = "tavix";
  std::uint16_t chipId = 9;          // ESP32-S3
};

/// An ESP32-S3 application image: image header, first segment header and
/// the app description (magic word, version, project name, build date),
/// then filler bytes that depend only on the options.
Bytes makeAppImage(const AppImageOptions& options);

/// A whole flash image: a bootloader at 0x0, the expected partition table
/// at 0x8000, settings data in the NVS partition at 0x9000, PHY data at
/// 0xF000 and `app` at 0x10000; everything else erased (0xFF). `seed`
/// varies the bootloader and settings bytes, as between two devices.
Bytes makeFlashImage(ByteView app, std::uint64_t seed);

}  // namespace tavix::pack
