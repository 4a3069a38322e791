// Writing JSON text in the form every reply and record file uses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavix {

/// Appends `s` as a quoted JSON string. "<", ">" and "&" become \u003c,
/// \u003e and \u0026 and U+2028/U+2029 are escaped, so the text is safe to
/// embed in a page; bytes that are not valid UTF-8 become \ufffd.
void appendJsonString(std::string& out, std::string_view s);

/// Builds one JSON object with members in the order they are added: compact,
/// or indented with one member per line (two spaces, "key": value).
class JsonObject {
 public:
  enum class Layout { Compact, Indented };
  explicit JsonObject(Layout layout = Layout::Compact) : text_("{"), indented_(layout == Layout::Indented) {}

  JsonObject& string(std::string_view key, std::string_view value);
  JsonObject& integer(std::string_view key, std::int64_t value);
  JsonObject& boolean(std::string_view key, bool value);
  /// Adds a value that is already JSON text (a nested object or array).
  JsonObject& raw(std::string_view key, std::string_view json);

  /// The finished object text, without a trailing line feed.
  std::string done();

 private:
  void key(std::string_view k);
  std::string text_;
  bool indented_;
  bool first_ = true;
};

}  // namespace tavix
