#include "package/release_key.h"

namespace tavix {

// TAVIX_RELEASE_KEY_FILE names a generated file holding the key as one
// string literal; the build picks the release or the test key.
std::string_view releaseKeyText() {
  static constexpr char kText[] =
#include TAVIX_RELEASE_KEY_FILE
      ;
  return kText;
}

}  // namespace tavix
