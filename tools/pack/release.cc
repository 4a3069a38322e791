/*
 * Builds a release manifest for this board and target, renders it as indented JSON, and packs the
 * signed manifest with the image and partition table into a ZIP. The expected order is:
 * releaseManifest, then the caller fills in Compatible, Notes and HardwareTested, then
 * manifestText, then buildPackage on that exact text. The signature covers those bytes, so any
 * manifest text produced after signing would not match it.
 */
#include "release.h"

#include "common/json_text.h"
#include "package/digest.h"
#include "package/signature.h"
#include "signer.h"
#include "zip_writer.h"

namespace tavix::pack {

Manifest releaseManifest(std::string_view version, ByteView image, ByteView partition) {
  Manifest m;
  m.Format = "tavix-update";
  m.Schema = 2;
  m.Version = std::string(version);
  m.Board = "v2";
  m.Target = "esp32s3";
  m.FlashSize = 16777216;
  m.AppOffset = 65536;
  // The digests come from the image and partition bytes passed here, so the caller must hand the
  // same buffers to buildPackage.
  m.AppSHA256 = sha(image);
  m.PartitionSHA256 = sha(partition);
  return m;
}

std::string manifestText(const Manifest& m) {
  std::string apps = "[";
  for (std::size_t i = 0; i < m.Compatible.size(); ++i) {
    const KnownApp& app = m.Compatible[i];
    // Each app object is compact, and the separator puts it on its own line four spaces in to
    // match the indented outer object: two apps give "[\n    {..},\n    {..}\n  ]", and none give
    // "[]".
    apps += i ? ",\n    " : "\n    ";
    apps += JsonObject()
                .string("version", app.Version)
                .integer("size", app.Size)
                .string("sha256", app.SHA256)
                .done();
  }
  apps += m.Compatible.empty() ? "]" : "\n  ]";
  return JsonObject(JsonObject::Layout::Indented)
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
             .done() +
         "\n";
}

Result<Bytes> buildPackage(std::string_view manifest, ByteView privateKey, ByteView image,
                           ByteView partition) {
  // The signature covers a message derived from these exact manifest bytes, so manifest.json below
  // is copied from the same view and must not be rendered again.
  auto signature = signEd25519(privateKey, signedManifestMessage(asBytes(manifest)));
  if (!signature) return signature.error();
  std::vector<ZipInput> entries;
  entries.push_back({"manifest.json", Bytes(manifest.begin(), manifest.end())});
  // Entries are always added in this order with these names, and writeZip keeps that order.
  entries.push_back({"manifest.sig", std::move(signature).value()});
  entries.push_back({"tavix.bin", Bytes(image.begin(), image.end())});
  entries.push_back({"partition-table.bin", Bytes(partition.begin(), partition.end())});
  return writeZip(entries);
}

}  // namespace tavix::pack
