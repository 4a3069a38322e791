/*
 * Draws 24 bytes from the platform's secure random source and returns them as lowercase
 * hexadecimal text.
 */
#include "service/random_id.h"

#include "common/encoding.h"
#include "platform/platform.h"

namespace tavix {

std::string randomID() {
  std::uint8_t bytes[24];
  platform::secureRandom(bytes, sizeof bytes);
  return hexLower(bytes);
}

}  // namespace tavix
