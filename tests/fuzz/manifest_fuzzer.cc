// Any bytes as manifest text: strict decoding and the value rules.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "package/json_key.h"
#include "package/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = tavix::decodeManifest(text);
  if (manifest) {
    const tavix::Manifest& m = manifest.value();
    tavix::manifestTargetsThisDevice(m);
    tavix::validDigest(m.AppSHA256);
    if (tavix::compatibleListSizeValid(m))
      for (const auto& app : m.Compatible) tavix::compatibleEntryValid(app);
  } else if (manifest.error().message.empty()) {
    std::abort();
  }
  // Member-name matching over two halves of the input.
  tavix::jsonKeyMatches(text.substr(0, size / 2), text.substr(size / 2));
  return 0;
}
