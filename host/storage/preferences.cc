/*
 * Serves the language preference: loading reads preferences.json from the preferences folder
 * through the context's FileSystem, and saving checks a request body and rewrites that file. Both
 * sides end in allowed, so only "en" and "zh-CN" get through. Stored content is read leniently, so
 * a damaged file reads as no preference, while a request body is decoded strictly.
 */
#include "storage/preferences.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "common/json_text.h"
#include "platform/platform.h"
#include "package/json_key.h"

namespace tavix {

namespace {

constexpr std::string_view kFileName = "preferences.json";
constexpr std::string_view kLanguage = "language";

bool allowed(std::string_view language) { return language == "en" || language == "zh-CN"; }

std::string preferencesJson(const preferences& p) {
  return JsonObject().string(kLanguage, p.Language).done();
}

// Strict decoding: one JSON value with white space around it only, an
// object (or null) whose members are all "language" with a text (or null).
std::optional<preferences> decodeStrict(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(text, ec);
  if (ec) return std::nullopt;
  preferences p;
  // A null document gives the empty language, which allowed then refuses with 400.
  if (doc.is_null()) return p;
  if (!doc.is_object()) return std::nullopt;
  for (const auto& member : doc.get_object()) {
    // Any member but language refuses the whole body; the tests show the key matches regardless of
    // case.
    if (!jsonKeyMatches(kLanguage, member.key())) return std::nullopt;
    if (member.value().is_string()) {
      p.Language = std::string(member.value().get_string());
    } else if (!member.value().is_null()) {
      return std::nullopt;
    }
  }
  return p;
}

// Lenient decoding of the stored file: other members are ignored and any
// fault reads as no preference.
std::string storedLanguage(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(text, ec);
  if (ec || !doc.is_object()) return "";
  std::string language;
  for (const auto& member : doc.get_object()) {
    if (!jsonKeyMatches(kLanguage, member.key())) continue;
    // A language member that is not text discards the whole file.
    if (!member.value().is_string()) return "";
    language = std::string(member.value().get_string());
  }
  return language;
}

}  // namespace

Reply loadPreferences(const PreferencesContext& ctx) {
  preferences p;
  bool notFound = false;
  auto text = ctx.fs->read(platform::joinPath(ctx.preferencesDir, kFileName), &notFound);
  if (text) {
    p.Language = storedLanguage(asText(text.value()));
  } else if (!notFound) {
    return fail(500, kLoadPreferenceFailed);
  }
  // Values read from disk are checked too, so a stored "fr" or "EN" comes back empty.
  if (!allowed(p.Language)) p.Language.clear();
  return jsonOut(preferencesJson(p));
}

Reply savePreferences(const PreferencesContext& ctx, std::optional<ByteView> body) {
  if (!body) return fail(400, kChooseLanguage);
  auto p = decodeStrict(asText(*body));
  if (!p || !allowed(p->Language)) return fail(400, kChooseLanguage);
  // Creates the folder and its parents, which do not exist before the first save.
  if (!ctx.fs->makeDirectories(ctx.preferencesDir)) return fail(500, kSavePreferenceFailed);
  // The file holds the compact object plus a newline, 21 bytes for zh-CN.
  std::string content = preferencesJson(*p) + "\n";
  if (!ctx.fs->rewrite(platform::joinPath(ctx.preferencesDir, kFileName), asBytes(content)))
    return fail(500, kSavePreferenceFailed);
  return jsonOut(preferencesJson(*p));
}

}  // namespace tavix
