// Times parseFirmwareWithKey on a largest-size package (4 MiB image) against
// the floor on the same bytes: inflating and CRC-checking every entry, the
// SHA-256 of image, table and package, the MD5 of the image and the
// signature check. Also reports the peak memory growth of one parse, in a
// fresh process so earlier allocations do not hide it.
//
//   package_bench [iterations]       the comparison, for both kinds of image
//   package_bench --rss FILE         (internal) peak growth for one parse
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "fixtures.h"
#include "floors.h"
#include "package/digest.h"
#include "package/flash_layout.h"
#include "package/package.h"
#include "package/signature.h"
#include "release.h"
#include "signer.h"

namespace {

using namespace tavix;
using Clock = std::chrono::steady_clock;

const Bytes kSecret(32, 0x42);

Bytes makePackage(pack::Fill fill) { return bench::largestPackage(fill, kSecret); }

template <class F>
double medianMs(int iterations, F&& work) {
  std::vector<double> ms;
  for (int i = 0; i < iterations; ++i) {
    auto t0 = Clock::now();
    work();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

long peakKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

int rssChild(const char* path) {
  // One allocation of the exact size, so reading adds no peak of its own.
  Bytes package(std::filesystem::file_size(path));
  std::ifstream(path, std::ios::binary)
      .read(reinterpret_cast<char*>(package.data()), static_cast<std::streamsize>(package.size()));
  Bytes key = pack::publicKeyOf(kSecret).value();
  cryptoInit();
  long before = peakKiB();
  auto firmware = parseFirmwareWithKey(package, key);
  long after = peakKiB();
  if (!firmware) return 1;
  std::printf("%ld\n", after - before);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--rss") return rssChild(argv[2]);
  int iterations = argc > 1 ? std::atoi(argv[1]) : 15;
  Bytes key = pack::publicKeyOf(kSecret).value();
  std::printf("%-15s %10s %10s %10s %7s %12s %8s\n", "image", "package", "parse ms", "floor ms",
              "ratio", "peak growth", "x size");
  for (auto [name, fill] : {std::pair{"incompressible", pack::Fill::Random},
                            std::pair{"compressible", pack::Fill::Pattern}}) {
    Bytes package = makePackage(fill);
    if (!parseFirmwareWithKey(package, key)) return 1;
    // Interleave the two so that drift in machine load hits both alike.
    double parse, floor;
    std::vector<double> p, f;
    for (int i = 0; i < iterations; ++i) {
      p.push_back(medianMs(1, [&] { parseFirmwareWithKey(package, key); }));
      f.push_back(medianMs(1, [&] { bench::packageFloor(package, key); }));
    }
    std::sort(p.begin(), p.end());
    std::sort(f.begin(), f.end());
    parse = p[p.size() / 2];
    floor = f[f.size() / 2];

    auto file = std::filesystem::temp_directory_path() / ("tavix-bench-" + std::string(name));
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(package.data()), static_cast<std::streamsize>(package.size()));
    std::string command =
        std::filesystem::read_symlink("/proc/self/exe").string() + " --rss " + file.string();
    FILE* child = popen(command.c_str(), "r");
    long growth = -1;
    if (child && std::fscanf(child, "%ld", &growth) != 1) growth = -1;
    if (child) pclose(child);
    std::filesystem::remove(file);
    double times = growth * 1024.0 / static_cast<double>(package.size());
    std::printf("%-15s %9.2fM %10.2f %10.2f %7.2f %10ldKi %8.2f\n", name,
                package.size() / 1048576.0, parse, floor, parse / floor, growth, times);
  }
  std::printf("targets: ratio <= 1.20, peak growth <= 4x package size (the record itself\n"
              "holds the expanded image, so a compressible package grows by about 4 MiB)\n");
  return 0;
}
