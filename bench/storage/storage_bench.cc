// Backup intake on the real disk against the unavoidable work on the same
// disk, and the cost of a reuse search among other devices' backups.
//
//   storage_bench [folder] [rounds]
//
// The floor is what any durable, verified backup must do: hash the upload,
// write and flush 16 MiB, read it back and hash it again. storeBackup should
// stay within 1.3 times the floor. The reuse search among 50 backups of
// other devices must read no image at all.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "floors.h"
#include "package/digest.h"
#include "platform/files.h"
#include "storage/backup.h"
#include "storage/backup_record.h"
#include "service/random_id.h"
#include "storage/recognition.h"

namespace {

using namespace tavix;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

Bytes pattern(std::size_t size, std::uint32_t seed) {
  Bytes b(size);
  for (auto& x : b) {
    seed = seed * 1103515245u + 12345u;
    x = static_cast<std::uint8_t>(seed >> 16);
  }
  return b;
}

class CountingFileSystem : public RealFileSystem {
 public:
  int imageReads = 0;
  int recordReads = 0;
  Result<Bytes> read(const std::string& path, bool* notFound) override {
    ++(path.ends_with(".bin") ? imageReads : recordReads);
    return RealFileSystem::read(path, notFound);
  }
};

}  // namespace

int main(int argc, char** argv) {
  cryptoInit();
  fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
  fs::path dir = base / ("tavix-storage-bench-" + randomID().substr(0, 8));
  fs::create_directories(dir);

  // A package with a 1.5 MiB application, the size of a typical release.
  Firmware fw;
  fw.ID = std::string(64, 'a');
  fw.Partition = pattern(kPartitionSize, 3);
  Bytes app = pattern(1536 * 1024, 4);
  fw.Manifest.Compatible = {{"1.0.0", static_cast<std::int64_t>(app.size()), sha(app)}};
  Bytes image(kFlashSize, 0xFF);
  std::copy(fw.Partition.begin(), fw.Partition.end(), image.begin() + kPartitionOffset);
  std::copy(app.begin(), app.end(), image.begin() + kAppOffset);
  std::string digest = sha(image);

  BackupContext ctx;
  ctx.backupDir = (dir / "Backups").string();
  int failures = 0;
  std::vector<double> floorMs, storeMs;
  auto runFloor = [&](int i) {
    auto t0 = Clock::now();
    if (!bench::backupFloor((dir / ("floor-" + std::to_string(i) + ".bin")).string(), image)) ++failures;
    floorMs.push_back(millis(Clock::now() - t0));
  };
  auto runStore = [&] {
    auto t0 = Clock::now();
    Reply r = storeBackup(ctx, fw, "aabbccddeeff", digest, image);
    storeMs.push_back(millis(Clock::now() - t0));
    if (r.status != 200) {
      std::fprintf(stderr, "storeBackup: %u %s", r.status, r.body.c_str());
      ++failures;
    }
  };
  // Alternate which goes first, so neither always meets the other's
  // write-back in the disk's queue.
  for (int i = 0; i < rounds; ++i) {
    if (i % 2 == 0) {
      runFloor(i);
      runStore();
    } else {
      runStore();
      runFloor(i);
    }
  }
  double floor = median(floorMs), store = median(storeMs);
  std::printf("folder: %s\n", dir.string().c_str());
  std::printf("floor (2 x SHA-256, write + flush, read back), median of %d: %.1f ms (best %.1f)\n",
              rounds, floor, *std::min_element(floorMs.begin(), floorMs.end()));
  std::printf("storeBackup, median of %d: %.1f ms (best %.1f)\n", rounds, store,
              *std::min_element(storeMs.begin(), storeMs.end()));
  std::printf("ratio of medians: %.2f (target <= 1.30)\n", store / floor);

  // 50 backups of other devices, all of this package and recognised, and
  // one unrecognised upload of a device that has none.
  fs::path others = dir / "Others";
  fs::create_directories(others);
  fs::path shared = others / "image";
  if (!durableWrite(shared.string(), image)) return 1;
  for (int i = 0; i < 50; ++i) {
    char device[13];
    std::snprintf(device, sizeof device, "%012x", 0x100000 + i);
    std::string stem = (others / ("tavix-" + std::string(device) + "-20240101T000000Z-00000000")).string();
    fs::create_hard_link(shared, stem + ".bin");
    backupRecord rec{device, fw.ID, digest, "1.0.0", stem + ".bin", false};
    std::string text = recordFileText(rec);
    platform::writeFile(stem + ".json", asBytes(text));
  }
  CountingFileSystem counting;
  auto t0 = Clock::now();
  Reply refused = reuseSearch(counting, others.string(), fw, "aabbccddeeff");
  auto t1 = Clock::now();
  std::printf("reuse search among 50 other devices' backups: %.2f ms, status %u, image reads %d, record reads %d\n",
              millis(t1 - t0), refused.status, counting.imageReads, counting.recordReads);
  if (refused.status != 400 || counting.imageReads != 0) ++failures;

  fs::remove_all(dir);
  return failures == 0 ? 0 : 1;
}
