/*
 * Encodes a backup record as JSON and decodes it again. Both encoders write the same six members
 * in the same order and differ only in layout: compact text for replies, indented text for the
 * file beside the image. The decoder accepts any JSON object, matching member names through
 * jsonKeyMatches, leaving absent or null members at their defaults and refusing a wrong-typed
 * value.
 */
#include "storage/backup_record.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "common/json_text.h"
#include "package/json_key.h"

namespace tavix {

namespace {

constexpr std::string_view kDevice = "device";
constexpr std::string_view kPackageID = "package_id";
constexpr std::string_view kSHA256 = "sha256";
constexpr std::string_view kInstalled = "installed_version";
constexpr std::string_view kPath = "path";
constexpr std::string_view kReused = "reused";

}  // namespace

std::string recordJson(const backupRecord& r) {
  return JsonObject()
      .string(kDevice, r.Device)
      .string(kPackageID, r.PackageID)
      .string(kSHA256, r.SHA256)
      .string(kInstalled, r.Installed)
      .string(kPath, r.Path)
      .boolean(kReused, r.Reused)
      .done();
}

std::string recordFileText(const backupRecord& r) {
  return JsonObject(JsonObject::Layout::Indented)
      .string(kDevice, r.Device)
      .string(kPackageID, r.PackageID)
      .string(kSHA256, r.SHA256)
      .string(kInstalled, r.Installed)
      .string(kPath, r.Path)
      .boolean(kReused, r.Reused)
      .done();
}

std::optional<backupRecord> decodeBackupRecord(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(text, ec);
  if (ec || !doc.is_object()) return std::nullopt;
  backupRecord r;
  // texts and names are parallel arrays: index i pairs a member name with its field, so their
  // orders must match.
  std::string* texts[] = {&r.Device, &r.PackageID, &r.SHA256, &r.Installed, &r.Path};
  std::string_view names[] = {kDevice, kPackageID, kSHA256, kInstalled, kPath};
  // Members are applied in document order, so a name given twice keeps its last string value.
  for (const auto& member : doc.get_object()) {
    const boost::json::value& v = member.value();
    bool known = false;
    // The loop stops at the first name that matches, and known also keeps the "reused" check below
    // from running.
    for (std::size_t i = 0; i < std::size(names) && !known; ++i) {
      if (!jsonKeyMatches(names[i], member.key())) continue;
      known = true;
      if (v.is_string()) {
        *texts[i] = std::string(v.get_string());
      } else if (!v.is_null()) {
        // A number, array or object where a string belongs fails the whole record rather than the
        // field.
        return std::nullopt;
      }
    }
    // Only a boolean sets Reused; null leaves it false.
    if (!known && jsonKeyMatches(kReused, member.key())) {
      if (v.is_bool()) {
        r.Reused = v.get_bool();
      } else if (!v.is_null()) {
        return std::nullopt;
      }
    }
  }
  return r;
}

}  // namespace tavix
