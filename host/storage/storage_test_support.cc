/*
 * Test fixtures for the storage code. ScratchDir gives each test its own temporary folder and
 * removes it on destruction. makeApp, makeFirmware and makeImage build deterministic application
 * bytes, a package record that lists the two apps as compatible releases, and a flash image
 * holding a record's partition table and one app. FaultyFileSystem extends RealFileSystem: it
 * counts reads and, according to its public switches, which a test sets before the code under test
 * runs, it ends writes with disk full, flips a bit in image reads or fails folder syncs.
 */
#include "storage/storage_test_support.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "package/digest.h"
#include "service/random_id.h"
#include "storage/recognition.h"

namespace tavix::testing {

ScratchDir::ScratchDir() {
  // Twelve characters of a random identifier keep parallel tests apart. create_directory returns
  // false instead of reusing an existing folder, so a name collision throws.
  auto dir = std::filesystem::temp_directory_path() / ("tavix-storage-" + randomID().substr(0, 12));
  if (!std::filesystem::create_directory(dir)) throw std::runtime_error("scratch folder exists");
  path = dir.string();
}

// The error_code overload of remove_all keeps the destructor from throwing when removal fails.
ScratchDir::~ScratchDir() {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

Bytes makeApp(std::size_t size, std::uint8_t seed) {
  Bytes app(size);
  // Each seed starts its own linear recurrence, so the same size and seed always give the same
  // bytes. Each byte is bits 16 to 23 of the state after one step.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : app) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return app;
}

Bytes appOld() { return makeApp(4096, 1); }
Bytes appNew() { return makeApp(6000, 2); }

Firmware makeFirmware(const std::string& id) {
  Firmware fw;
  fw.ID = id;
  fw.Partition = makeApp(kPartitionSize, 9);
  Bytes a = appOld(), b = appNew();
  // Each entry pairs a version with the size and digest of the matching app, so an image built
  // with appOld or appNew matches that release's entry.
  fw.Manifest.Compatible = {{"1.0.0", static_cast<std::int64_t>(a.size()), sha(a)},
                            {"1.1.0", static_cast<std::int64_t>(b.size()), sha(b)}};
  return fw;
}

Bytes makeImage(const Firmware& fw, const Bytes& app) {
  // Bytes outside the two copied regions keep the erased value 0xFF. Both copies must fit inside
  // kFlashSize from their offsets.
  Bytes image(kFlashSize, 0xFF);
  std::copy(fw.Partition.begin(), fw.Partition.end(), image.begin() + kPartitionOffset);
  std::copy(app.begin(), app.end(), image.begin() + kAppOffset);
  return image;
}

Bytes readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as an empty result, not an error.
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
}

namespace {

// Passes writes through until the disk "fills up".
class FillingFile : public WritableFile {
 public:
  FillingFile(std::unique_ptr<WritableFile> inner, std::size_t room)
      : inner_(std::move(inner)), room_(room) {}
  Status write(ByteView bytes) override {
    if (bytes.size() <= room_) {
      room_ -= bytes.size();
      return inner_->write(bytes);
    }
    // A write that does not fit stores the part that does and then reports disk full. From then on
    // room_ is zero, so every non-empty write fails.
    if (Status s = inner_->write(bytes.first(room_)); !s) return s;
    room_ = 0;
    return Error{"write: no space left on device"};
  }
  Status sync() override { return inner_->sync(); }
  Status close() override { return inner_->close(); }

 private:
  std::unique_ptr<WritableFile> inner_;
  std::size_t room_;
};

}  // namespace

Result<std::unique_ptr<WritableFile>> FaultyFileSystem::createNew(const std::string& path) {
  auto file = RealFileSystem::createNew(path);
  // Failures to create pass through unchanged, and an empty suffix turns the fault off.
  if (!file || fullDiskFor.empty() || !path.ends_with(fullDiskFor)) return file;
  return std::unique_ptr<WritableFile>(
      new FillingFile(std::move(file).value(), bytesBeforeFull));
}

Result<Bytes> FaultyFileSystem::read(const std::string& path, bool* notFound) {
  bool image = path.ends_with(".bin");
  (image ? imageReads : recordReads)++;
  auto data = RealFileSystem::read(path, notFound);
  // Flips the low bit of the byte at 12345 modulo the length. Empty data is skipped, which also
  // avoids a modulo by zero.
  if (data && image && corruptImageReads && !data.value().empty()) data.value()[12345 % data.value().size()] ^= 1;
  return data;
}

Status FaultyFileSystem::syncDirectory(const std::string& path) {
  if (failDirectorySync) return Error{"sync " + path + ": input/output error"};
  return RealFileSystem::syncDirectory(path);
}

}  // namespace tavix::testing
