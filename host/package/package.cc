/*
 * Checks an update package stage by stage and turns an accepted one into a shared Firmware record.
 * The stages run in a fixed order: package size, ZIP container, entry names and per-entry limits,
 * all four entries present, Ed25519 signature over the manifest, manifest decoding and target,
 * SHA-256 digests, partition layout, then app header, image version and compatibility list. The
 * first failing stage returns its user-facing message, and nothing after it runs. An accepted
 * package yields a record holding the image, the partition table, the decoded manifest, a padded
 * MD5 and the package's SHA-256 as its ID. firmwareJson then renders that record as one compact
 * JSON object.
 */
#include "package/package.h"

#include <gcrypt.h>

#include <array>
#include <optional>

#include "common/json_text.h"
#include "package/digest.h"
#include "package/flash_layout.h"
#include "package/manifest.h"
#include "package/signature.h"
#include "package/zip_reader.h"

namespace tavix {

namespace {

// Each value indexes both kEntries and the per-entry slots in parseFirmwareWithKey. kEntryCount
// must stay last so it equals the number of entries.
enum EntryIndex { kManifestEntry, kSignatureEntry, kImageEntry, kPartitionEntry, kEntryCount };

// An archive entry the package may contain, identified by its exact name. `limit` is the largest
// size in bytes allowed both as declared in the archive and after expansion.
struct EntryRule {
  std::string_view name;
  std::size_t limit;
};

// Names are compared byte for byte, so a different case, a folder prefix or a backslash path is
// refused as unexpected. The manifest may be up to 0x20000 (128 KiB) and the signature up to 64
// bytes, the size of an Ed25519 signature.
constexpr std::array<EntryRule, kEntryCount> kEntries{{
    {"manifest.json", 0x20000},
    {"manifest.sig", 64},
    {"tavix.bin", kAppMaxSize},
    {"partition-table.bin", kPartitionTableSize},
}};

// These texts are shown to the user as they stand, and the tests compare them character for
// character, so any change here must be made there too.
constexpr std::string_view kTooLarge = "Firmware package is too large";
constexpr std::string_view kNotPackage =
    "Select a .tavix firmware package, not a raw .bin or source ZIP";
constexpr std::string_view kUnexpectedEntry = "Unexpected package entry: ";
constexpr std::string_view kDuplicateEntry = "Duplicate package entry";
constexpr std::string_view kBadEntrySize = "Invalid firmware entry size";
constexpr std::string_view kExpandedTooLarge = "Expanded package entry is too large";
constexpr std::string_view kUnsigned =
    "Signed firmware package required; obtain a signed release for this updater";
constexpr std::string_view kBadSignature =
    "Firmware signature is invalid or from an untrusted release signer";
constexpr std::string_view kWrongDevice =
    "This updater accepts only signed Tavix V2 Rev1.1 / ESP32-S3 update packages (schema 2)";
constexpr std::string_view kChecksum = "Firmware checksum mismatch; download the package again";
constexpr std::string_view kLayout =
    "Unsupported partition layout; this package needs the owner's migration tool";
constexpr std::string_view kWrongApp = "The application is not the declared Tavix ESP32-S3 release";
constexpr std::string_view kListSize = "Missing or oversized installed-firmware compatibility list";
constexpr std::string_view kBadListEntry = "Invalid installed-firmware compatibility entry";
constexpr std::string_view kBadKey = "Updater release verification key is invalid";

// Wraps a fixed message in an Error so each refusal is a single return.
Error fail(std::string_view message) { return Error{std::string(message)}; }

// MD5 of the image as the device reports it for the written region, whose
// length the page rounds up to a multiple of 4 with erased (0xFF) bytes.
std::string paddedMd5(ByteView image) {
  cryptoInit();
  gcry_md_hd_t h;
  if (gcry_md_open(&h, GCRY_MD_MD5, 0) != 0) std::abort();
  gcry_md_write(h, image.data(), image.size());
  static constexpr std::uint8_t kFill[3] = {0xFF, 0xFF, 0xFF};
  // Pads to the next multiple of 4. For example, 289 bytes gives (4 - 1) % 4 = 3 fill bytes for a
  // total of 292. An exact multiple such as 4096 gives (4 - 0) % 4 = 0.
  gcry_md_write(h, kFill, (4 - image.size() % 4) % 4);
  // MD5 digests are 16 bytes, and hexLower turns them into 32 lowercase hex characters.
  std::string hex = hexLower(ByteView(gcry_md_read(h, GCRY_MD_MD5), 16));
  gcry_md_close(h);
  return hex;
}

}  // namespace

Result<Bytes> decodeReleaseKey(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  // Trims white space from both ends. For " \t" + 64 digits + "\r\n ", first is 2 and the last
  // non-space is at 65, so substr keeps the 64 digits. Text made only of spaces becomes empty and
  // then fails the length check.
  std::size_t first = text.find_first_not_of(kSpace);
  text = first == std::string_view::npos
             ? std::string_view{}
             : text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  auto key = hexDecode(text);
  // Anything other than exactly 32 bytes after decoding is refused, including an odd digit count
  // or white space between digits.
  if (!key || key->size() != 32) return fail(kBadKey);
  return std::move(*key);
}

Result<FirmwarePtr> parseFirmwareWithKey(ByteView package, ByteView key) {
  // Checked before any parsing, so an oversized body costs no ZIP work.
  if (package.size() > kMaxPackageSize) return fail(kTooLarge);

  auto zip = ZipArchive::open(package);
  if (!zip) return fail(kNotPackage);

  std::array<std::optional<Bytes>, kEntryCount> entries;
  for (const ZipEntry& entry : zip->entries()) {
    std::size_t index = 0;
    while (index < kEntryCount && kEntries[index].name != entry.name) ++index;
    // Entries are handled in archive order, so the first bad entry decides the message even when a
    // later entry is also wrong.
    if (index == kEntryCount) return Error{std::string(kUnexpectedEntry) + entry.name};
    // The duplicate check comes before the size check, so a second copy of an entry is reported as
    // a duplicate even if that copy is also oversized.
    if (entries[index]) return fail(kDuplicateEntry);
    std::size_t limit = kEntries[index].limit;
    // The declared size must be between 1 and the limit.
    if (entry.size == 0 || entry.size > limit) return fail(kBadEntrySize);
    // Allowing one byte over the limit lets an entry that expands past its declared size be
    // detected here, without reading all of it.
    auto data = zip->read(entry, limit + 1);
    // A read failure, such as an unsupported compression method or a CRC-32 mismatch, passes its
    // own message through unchanged.
    if (!data) return data.error();
    if (data->size() > limit) return fail(kExpandedTooLarge);
    entries[index] = std::move(data).value();
  }
  // Any missing entry, including a missing image or partition table, gives the unsigned-package
  // message. An empty archive fails here too, before the key is looked at.
  for (const auto& e : entries)
    if (!e) return fail(kUnsigned);

  // A key of the wrong length is reported as a bad signature rather than a separate error. This
  // happens only after the container has passed.
  if (key.size() != 32) return fail(kBadSignature);
  const Bytes& manifestBytes = *entries[kManifestEntry];
  // The signature covers signedManifestMessage of the raw manifest bytes, not the bytes alone, so
  // a signature made over the plain text does not verify.
  if (!verifyEd25519(key, signedManifestMessage(manifestBytes), *entries[kSignatureEntry]))
    return fail(kBadSignature);

  auto manifest = decodeManifest(asText(manifestBytes));
  if (!manifest) return manifest.error();
  const Manifest& m = manifest.value();
  // Decoding has already succeeded, so from here on the manifest is trusted content and only its
  // values are judged.
  if (!manifestTargetsThisDevice(m)) return fail(kWrongDevice);

  Bytes& image = *entries[kImageEntry];
  Bytes& partition = *entries[kPartitionEntry];
  // validDigest runs before each comparison. A digest that fails it, such as an upper-case one, is
  // refused with the checksum message even when it names the right hash.
  if (!validDigest(m.AppSHA256) || sha(image) != m.AppSHA256 ||
      !validDigest(m.PartitionSHA256) || sha(partition) != m.PartitionSHA256)
    return fail(kChecksum);

  if (!validPartition(partition)) return fail(kLayout);
  if (!validAppHeader(image)) return fail(kWrongApp);
  // The version embedded in the image must equal the manifest's version string exactly. For
  // example, "1.3.0+build.1" against an image built as 1.3.0 is refused.
  if (appImageVersion(image) != m.Version) return fail(kWrongApp);

  // The list's size is checked first, then every entry, stopping at the first bad one.
  if (!compatibleListSizeValid(m)) return fail(kListSize);
  for (const KnownApp& app : m.Compatible)
    if (!compatibleEntryValid(app)) return fail(kBadListEntry);

  auto record = std::make_shared<Firmware>();
  record->MD5 = paddedMd5(image);
  // The ID hashes the whole archive, so the same contents written by a different ZIP writer get a
  // different ID.
  record->ID = sha(package);
  record->Manifest = std::move(manifest).value();
  // The entry slots are moved from rather than copied, so `image` and `partition` must not be used
  // after these lines.
  record->Image = std::move(image);
  record->Partition = std::move(partition);
  return FirmwarePtr(std::move(record));
}

std::string firmwareJson(const Firmware& f) {
  const Manifest& m = f.Manifest;
  std::string apps = "[";
  for (const KnownApp& app : m.Compatible) {
    // A size above 1 means at least one object follows the "[", so a comma is needed before the
    // next one.
    if (apps.size() > 1) apps += ',';
    apps += JsonObject()
                .string("version", app.Version)
                .integer("size", app.Size)
                .string("sha256", app.SHA256)
                .done();
  }
  apps += ']';
  std::string manifest = JsonObject()
                             .string("format", m.Format)
                             .integer("schema", m.Schema)
                             .string("version", m.Version)
                             .string("board_profile", m.Board)
                             .string("target", m.Target)
                             .integer("flash_size", m.FlashSize)
                             .integer("app_offset", m.AppOffset)
                             .string("app_sha256", m.AppSHA256)
                             .string("partition_sha256", m.PartitionSHA256)
                             .raw("compatible_apps", apps)
                             .string("release_notes", m.Notes)
                             .boolean("hardware_tested", m.HardwareTested)
                             .done();
  // Base64 needs no escaping, so the long image text is appended directly.
  std::string out;
  // Base64 emits 4 characters per 3 bytes, and the extra 256 covers the fixed keys, the ID, the
  // MD5 and rounding.
  out.reserve(manifest.size() + (f.Image.size() + f.Partition.size()) / 3 * 4 + 256);
  out += "{\"id\":";
  appendJsonString(out, f.ID);
  out += ",\"manifest\":";
  out += manifest;
  out += ",\"image\":\"";
  appendBase64(out, f.Image);
  out += "\",\"partition\":\"";
  appendBase64(out, f.Partition);
  out += "\",\"md5\":";
  appendJsonString(out, f.MD5);
  out += '}';
  return out;
}

}  // namespace tavix
