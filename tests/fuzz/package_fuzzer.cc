// Any bytes as a package: the pipeline must refuse or accept them without
// a crash, a leak or undefined behaviour. The key is the one the seed
// packages are signed with, so mutations reach past the signature too.
#include <cstdint>
#include <cstdlib>

#include "package/package.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const tavix::Bytes key = *tavix::hexDecode(FUZZ_PUBLIC_KEY);
  auto firmware = tavix::parseFirmwareWithKey(tavix::ByteView(data, size), key);
  if (firmware) {
    std::string json = tavix::firmwareJson(*firmware.value());
    if (json.empty()) std::abort();
  } else if (firmware.error().message.empty()) {
    std::abort();  // every refusal carries a message for the user
  }
  return 0;
}
