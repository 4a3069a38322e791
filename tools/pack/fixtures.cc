#include "fixtures.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "package/flash_layout.h"

namespace tavix::pack {

namespace {

// splitmix64: small, fast and the same on every platform.
class Stream {
 public:
  explicit Stream(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  void fill(std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; i += 8) {
      std::uint64_t v = next();
      std::memcpy(p + i, &v, std::min<std::size_t>(8, n - i));
    }
  }

 private:
  std::uint64_t state_;
};

void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void putText(Bytes& b, std::size_t at, std::size_t width, std::string_view text) {
  std::fill(b.begin() + at, b.begin() + at + width, 0);
  std::copy_n(text.begin(), std::min(width, text.size()), b.begin() + at);
}

std::uint64_t mix(std::string_view text, std::uint64_t seed) {
  std::uint64_t h = 1469598103934665603ull ^ seed;  // FNV-1a
  for (char c : text) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return h;
}

}  // namespace

Bytes makeAppImage(const AppImageOptions& options) {
  if (options.size < kAppMinSize) throw std::invalid_argument("an application image is at least 288 bytes");
  Bytes image(options.size);
  if (options.fill == Fill::Random) {
    Stream(mix(options.version, options.seed)).fill(image.data(), image.size());
  } else {
    for (std::size_t i = 0; i < image.size(); ++i)
      image[i] = static_cast<std::uint8_t>((i * 7 + options.seed) % 61);
  }
  // Image header (24 bytes).
  std::fill(image.begin(), image.begin() + 24, 0);
  image[0] = 0xE9;            // image magic
  image[1] = 1;               // one segment
  image[2] = 2;               // SPI mode DIO
  image[3] = 0x4F;            // 16 MB flash, 80 MHz
  put32(image, 4, 0x40375A40);  // entry point
  image[8] = 0xEE;            // no write-protect pin
  put16(image, 12, options.chipId);
  put16(image, 15, 0);        // minimum chip revision
  put16(image, 17, 0x63);     // maximum chip revision v0.99
  // First segment header: load address and length.
  put32(image, 24, 0x3C000020);
  put32(image, 28, static_cast<std::uint32_t>(options.size - 32));
  // App description (esp_app_desc_t, 256 bytes).
  std::fill(image.begin() + 32, image.begin() + 288, 0);
  put32(image, 32, 0xABCD5432);
  putText(image, 48, 32, options.version);
  putText(image, 80, 32, options.project);
  putText(image, 112, 16, "00:00:00");
  putText(image, 128, 16, "Jan  1 2026");
  putText(image, 144, 32, "v5.1.2");
  Stream(mix(options.version, options.seed) ^ 0xE1F).fill(image.data() + 176, 32);  // ELF digest
  return image;
}

Bytes makeFlashImage(ByteView app, std::uint64_t seed) {
  if (app.size() > kAppMaxSize) throw std::invalid_argument("the application is larger than 4 MiB");
  Bytes flash(kFlashSize, 0xFF);
  Stream stream(seed);
  // Bootloader: a 0xE9 image of about 20 KiB at the start of flash.
  std::size_t bootloader = 20 * 1024 + (seed % 8) * 256;
  stream.fill(flash.data(), bootloader);
  flash[0] = 0xE9;
  flash[1] = 3;
  flash[12] = 9;
  flash[13] = 0;
  Bytes table = expectedPartitionTable();
  std::copy(table.begin(), table.end(), flash.begin() + kPartitionTableOffset);
  // Settings: NVS pages with an active page header and a few written entries.
  for (std::size_t page = 0; page < 3; ++page) {
    std::size_t at = 0x9000 + page * 0x1000;
    put32(flash, at, page == 0 ? 0xFFFFFFFE : 0xFFFFFFFF);  // page state
    put32(flash, at + 4, static_cast<std::uint32_t>(page));
    flash[at + 8] = 0xFE;                                    // format version
    if (page == 0) stream.fill(flash.data() + at + 64, 32 * 24);
  }
  // PHY init data.
  std::memcpy(flash.data() + 0xF000, "PHYINIT", 7);
  stream.fill(flash.data() + 0xF008, 128);
  std::copy(app.begin(), app.end(), flash.begin() + kAppOffset);
  return flash;
}

}  // namespace tavix::pack
