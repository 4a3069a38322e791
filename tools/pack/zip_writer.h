// Writes a ZIP archive in memory, the same bytes every time for the same
// entries: fixed timestamps, no extra fields, entries in the given order.
#pragma once

#include <string>
#include <vector>

#include "common/encoding.h"

namespace tavix::pack {

struct ZipInput {
  std::string name;
  Bytes data;
};

/// Each entry is deflated at the highest level, or stored when deflating
/// does not make it smaller.
Bytes writeZip(const std::vector<ZipInput>& entries);

}  // namespace tavix::pack
