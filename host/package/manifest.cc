/*
 * Decodes a manifest with Boost.JSON's event parser. decodeManifest drives basic_parser over
 * ManifestHandler, which tracks its place in the value (Where) and the field chosen by the last
 * key, writes each value into the Manifest, and records the first decoding fault as text. After a
 * fault every handler returns true and ignores its event, so the parser keeps reading and a later
 * syntax error still wins. The remaining functions check decoded values against fixed rules and
 * play no part in decoding.
 */
#include "package/manifest.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/regex.hpp>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include "package/json_key.h"

namespace tavix {

namespace {

// Boost.Regex matches without recursion, so a hostile 128 KiB version text
// cannot exhaust the stack as std::regex can.
const boost::regex& versionPattern() {
  // Accepts three dot-separated digit runs and at most one suffix led by - or +. For example,
  // 1.2.3-a-b.c passes but 1.3.0-rc+1 fails because + is not in the suffix class. The static is
  // built once, on first use.
  static const boost::regex re(R"(^[0-9]+\.[0-9]+\.[0-9]+(?:[-+][A-Za-z0-9.-]+)?$)");
  return re;
}

const boost::regex& digestPattern() {
  static const boost::regex re("^[a-f0-9]{64}$");
  return re;
}

// Go-style %q quoting of a member name for the error description: the text
// in double quotes with quotes, backslashes and control bytes escaped.
std::string quoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

enum class Kind { Text, Integer, Boolean, List };

// on_key points field_ at one entry of the two tables below, and textTarget and integerTarget then
// pick the Manifest member from that entry's key.
struct Field {
  std::string_view key;
  Kind kind;
};

// In the member order of the manifest's JSON form.
constexpr Field kManifestFields[] = {
    {"format", Kind::Text},           {"schema", Kind::Integer},
    {"version", Kind::Text},          {"board_profile", Kind::Text},
    {"target", Kind::Text},           {"flash_size", Kind::Integer},
    {"app_offset", Kind::Integer},    {"app_sha256", Kind::Text},
    {"partition_sha256", Kind::Text}, {"compatible_apps", Kind::List},
    {"release_notes", Kind::Text},    {"hardware_tested", Kind::Boolean},
};

constexpr Field kKnownAppFields[] = {
    {"version", Kind::Text}, {"size", Kind::Integer}, {"sha256", Kind::Text}};

const char* kindName(Kind k) {
  switch (k) {
    case Kind::Text: return "a string";
    case Kind::Integer: return "an integer";
    case Kind::Boolean: return "true or false";
    case Kind::List: return "an array of objects";
  }
  return "";
}

// Receives the parser's events. Syntax errors come from the parser itself
// and win over the first decoding error recorded here, which is reported
// only once the whole value has been read.
class ManifestHandler {
 public:
  // Setting each limit to the largest size_t leaves object, array, key and string sizes unlimited
  // by the parser.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  Manifest manifest;
  std::optional<std::string> fault;

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }

  bool on_object_begin(boost::json::error_code&) {
    if (fault) return true;
    switch (where_) {
      case Where::Start: where_ = Where::Top; return true;
      case Where::List:
        manifest.Compatible.emplace_back();
        where_ = Where::Element;
        return true;
      default: return wrongKind("an object");
    }
  }

  bool on_object_end(std::size_t, boost::json::error_code&) {
    if (fault) return true;
    // Closing an Element returns to the List. Any other fault-free close is the top object,
    // because an object at Top or inside an Element has already set a fault.
    where_ = where_ == Where::Element ? Where::List : Where::Done;
    return true;
  }

  bool on_array_begin(boost::json::error_code&) {
    if (fault) return true;
    if (where_ == Where::Top && field_ && field_->kind == Kind::List) {
      // A repeated list replaces the one decoded before it.
      manifest.Compatible.clear();
      where_ = Where::List;
      return true;
    }
    return wrongKind("an array");
  }

  bool on_array_end(std::size_t, boost::json::error_code&) {
    if (fault) return true;
    where_ = Where::Top;
    return true;
  }

  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    if (!fault) text_.append(s.data(), s.size());
    return true;
  }

  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    if (fault) return true;
    text_.append(s.data(), s.size());
    // The key may arrive in parts, and text_ holds the earlier ones. It is cleared after the move
    // because a moved-from string's contents are unspecified.
    std::string name = std::move(text_);
    text_.clear();
    field_ = nullptr;
    bool inElement = where_ == Where::Element;
    for (const Field& f : inElement ? std::span<const Field>(kKnownAppFields)
                                    : std::span<const Field>(kManifestFields)) {
      if (f.key == name) {
        field_ = &f;
        break;
      }
    }
    // The case-ignoring pass runs only when no exact match exists, so an exact key is never taken
    // by a fold-only match on an earlier entry.
    if (!field_) {
      for (const Field& f : inElement ? std::span<const Field>(kKnownAppFields)
                                      : std::span<const Field>(kManifestFields)) {
        if (jsonKeyMatches(f.key, name)) {
          field_ = &f;
          break;
        }
      }
    }
    // A value reaching Top or Element always follows a key that set field_, because an unknown key
    // sets the fault and silences later events. fieldLabel and the target lookups rely on this.
    if (!field_) fault = "json: unknown field " + quoted(name);
    return true;
  }

  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    if (!fault) text_.append(s.data(), s.size());
    return true;
  }

  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    if (fault) return true;
    text_.append(s.data(), s.size());
    std::string value = std::move(text_);
    text_.clear();
    if (std::string* target = textTarget()) {
      *target = std::move(value);
      return true;
    }
    return wrongKind("a string");
  }

  bool on_number_part(boost::json::string_view s, boost::json::error_code&) {
    if (!fault) number_.append(s.data(), s.size());
    return true;
  }

  bool on_int64(std::int64_t v, boost::json::string_view, boost::json::error_code&) {
    if (fault) return true;
    // The number's text parts are not needed when the value fits in int64, but number_ must be
    // emptied before the next number.
    number_.clear();
    if (std::int64_t* target = integerTarget()) {
      *target = v;
      return true;
    }
    // With no integer target this gives, e.g., "must be a string, not a number" for "format":2, or
    // the Start or List message.
    return wrongKind("a number");
  }

  bool on_uint64(std::uint64_t, boost::json::string_view s, boost::json::error_code&) {
    return nonInteger(s, true);
  }

  bool on_double(double, boost::json::string_view s, boost::json::error_code&) {
    return nonInteger(s, false);
  }

  bool on_bool(bool v, boost::json::error_code&) {
    if (fault) return true;
    if (where_ == Where::Top && field_ && field_->kind == Kind::Boolean) {
      manifest.HardwareTested = v;
      return true;
    }
    return wrongKind("a boolean");
  }

  bool on_null(boost::json::error_code&) {
    if (fault) return true;
    switch (where_) {
      case Where::Start: where_ = Where::Done; return true;  // an empty manifest
      // A null element becomes a default KnownApp, with empty version and digest and Size 0.
      case Where::List: manifest.Compatible.emplace_back(); return true;
      default:
        // Null leaves a field as it was, but empties the list.
        if (field_ && field_->kind == Kind::List) manifest.Compatible.clear();
        return true;
    }
  }

  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

 private:
  enum class Where { Start, Top, List, Element, Done };

  std::string fieldLabel() const {
    // Inside an element the label names the list as well, e.g. "compatible_apps.size".
    if (where_ == Where::Element) return "\"compatible_apps." + std::string(field_->key) + "\"";
    return "\"" + std::string(field_->key) + "\"";
  }

  bool wrongKind(const char* got) {
    if (where_ == Where::Start)
      fault = std::string("json: the manifest must be an object, not ") + got;
    else if (where_ == Where::List)
      fault = std::string("json: elements of \"compatible_apps\" must be objects, not ") + got;
    else
      fault = "json: field " + fieldLabel() + " must be " + kindName(field_->kind) + ", not " + got;
    return true;
  }

  bool nonInteger(boost::json::string_view last, bool integral) {
    if (fault) return true;
    number_.append(last.data(), last.size());
    std::string text = std::move(number_);
    number_.clear();
    if (!integerTarget()) return wrongKind("a number");
    // on_uint64 means an integer above the int64 range. A double with no '.', 'e' or 'E' is an
    // integer below it, e.g. -9223372036854775809, so both report out of range, while 2.0 or 2e0
    // report a non-integer.
    bool plainDigits = integral || text.find_first_of(".eE") == std::string::npos;
    if (plainDigits)
      fault = "json: number " + text + " for field " + fieldLabel() + " is out of range";
    else
      fault = "json: field " + fieldLabel() + " must be an integer, not " + text;
    return true;
  }

  std::string* textTarget() {
    if (!field_ || field_->kind != Kind::Text) return nullptr;
    if (where_ == Where::Element) {
      KnownApp& app = manifest.Compatible.back();
      // The only Text fields of an element are version and sha256, so any other key here means
      // sha256.
      return field_->key == "version" ? &app.Version : &app.SHA256;
    }
    if (where_ != Where::Top) return nullptr;
    Manifest& m = manifest;
    std::string_view k = field_->key;
    if (k == "format") return &m.Format;
    if (k == "version") return &m.Version;
    if (k == "board_profile") return &m.Board;
    if (k == "target") return &m.Target;
    if (k == "app_sha256") return &m.AppSHA256;
    if (k == "partition_sha256") return &m.PartitionSHA256;
    // release_notes is the only Text field not tested above.
    return &m.Notes;
  }

  std::int64_t* integerTarget() {
    if (!field_ || field_->kind != Kind::Integer) return nullptr;
    if (where_ == Where::Element) return &manifest.Compatible.back().Size;
    if (where_ != Where::Top) return nullptr;
    std::string_view k = field_->key;
    if (k == "schema") return &manifest.Schema;
    if (k == "flash_size") return &manifest.FlashSize;
    // app_offset is the only Integer field not tested above.
    return &manifest.AppOffset;
  }

  Where where_ = Where::Start;
  const Field* field_ = nullptr;
  std::string text_;
  std::string number_;
};

bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

Result<Manifest> decodeManifest(std::string_view text) {
  const std::string prefix = "Invalid package manifest: ";
  boost::json::basic_parser<ManifestHandler> parser{boost::json::parse_options{}};
  boost::json::error_code ec;
  // write_some with more set to false stops after the first complete value and returns how many
  // characters it used; the rest is checked below.
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    // Input that ends inside the value reports incomplete, which gets a fixed message here, e.g.
    // for "" or an unclosed object.
    if (ec == boost::json::error::incomplete)
      return Error{prefix + "json: unexpected end of input"};
    return Error{prefix + "json: " + ec.message()};
  }
  ManifestHandler& h = parser.handler();
  // Handler faults are checked before trailing data, so {"x":1} {} reports the unknown field.
  if (h.fault) return Error{prefix + *h.fault};
  for (std::size_t i = used; i < text.size(); ++i)
    if (!jsonSpace(text[i])) return Error{"Trailing manifest data"};
  return std::move(h.manifest);
}

bool validVersion(std::string_view text) {
  return boost::regex_match(text.begin(), text.end(), versionPattern());
}

bool validDigest(std::string_view text) {
  return boost::regex_match(text.begin(), text.end(), digestPattern());
}

bool manifestTargetsThisDevice(const Manifest& m) {
  // 16777216 is kFlashSize (0x1000000) and 65536 is kAppOffset (0x10000), written in decimal.
  return m.Format == "tavix-update" && m.Schema == 2 && m.Board == "v2" &&
         m.Target == "esp32s3" && m.FlashSize == 16777216 && m.AppOffset == 65536 &&
         validVersion(m.Version);
}

bool compatibleListSizeValid(const Manifest& m) {
  return !m.Compatible.empty() && m.Compatible.size() <= 128;
}

bool compatibleEntryValid(const KnownApp& app) {
  // 288 and 4194304 equal kAppMinSize and kAppMaxSize (0x400000), and both bounds are inclusive.
  return validVersion(app.Version) && app.Size >= 288 && app.Size <= 4194304 &&
         validDigest(app.SHA256);
}

}  // namespace tavix
