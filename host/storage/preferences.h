// The language preference kept in "preferences.json" across runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/encoding.h"
#include "service/reply.h"
#include "storage/file_system.h"

namespace tavix {

inline constexpr std::string_view kLoadPreferenceFailed = "Could not load the language preference";
inline constexpr std::string_view kSavePreferenceFailed = "Could not save the language preference";
inline constexpr std::string_view kChooseLanguage = "Choose English or Simplified Chinese";

struct preferences {
  std::string Language;  // "en", "zh-CN" or empty for no preference
};

struct PreferencesContext {
  std::string preferencesDir;
  FileSystem* fs = &realFileSystem();
};

/// GET: the stored language, or the empty one when the file is missing or
/// holds no allowed value; 500 when the file exists but cannot be read.
Reply loadPreferences(const PreferencesContext& ctx);

/// POST: stores the language of a body like {"language":"zh-CN"}. `body` is
/// nullopt when it was over 256 bytes or could not be read. 400 for
/// anything but one object with only that member and an allowed value;
/// 500 when the folder or the file cannot be written.
Reply savePreferences(const PreferencesContext& ctx, std::optional<ByteView> body);

}  // namespace tavix
