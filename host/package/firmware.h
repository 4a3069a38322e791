// The record of an accepted update package.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/encoding.h"

namespace tavix {

/// One earlier release whose application may be installed on a device.
struct KnownApp {
  std::string Version;
  std::int64_t Size = 0;
  std::string SHA256;
};

/// The decoded release manifest, in the member order of its JSON form.
struct Manifest {
  std::string Format;
  std::int64_t Schema = 0;
  std::string Version;
  std::string Board;
  std::string Target;
  std::int64_t FlashSize = 0;
  std::int64_t AppOffset = 0;
  std::string AppSHA256;
  std::string PartitionSHA256;
  std::vector<KnownApp> Compatible;
  std::string Notes;
  bool HardwareTested = false;
};

/// An accepted package. Built once and never changed, so it is shared
/// read-only between the server slot, replies and backup requests.
struct Firmware {
  std::string ID;  // SHA-256 of the whole package file
  tavix::Manifest Manifest;
  Bytes Image;
  Bytes Partition;
  std::string MD5;  // of the image padded with 0xFF to a multiple of 4
};

using FirmwarePtr = std::shared_ptr<const Firmware>;

}  // namespace tavix
