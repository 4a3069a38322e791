// The package and backup endpoints end to end over loopback, against their
// floors measured in the same run, and the updater's peak memory.
//
//   endpoint_bench <tavix-updater-testkey> <test private key file> [folder] [rounds]
//
// Package floor: inflating, digests and signature of a largest-size package.
// Backup floor: receiving 16 MiB over loopback, two SHA-256 passes, writing
// and flushing 16 MiB in `folder` and reading it back.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "floors.h"
#include "package/digest.h"
#include "release.h"
#include "signer.h"

// The process environment, passed as it is to the spawned updater.
extern char** environ;

namespace {

using namespace tavix;
namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Converts a steady-clock duration to fractional milliseconds.
double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
// Takes the samples by value so sorting leaves the caller's vector untouched; with an even count
// it returns the upper middle value, index 2 of 4.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One kept-alive connection to the updater.
class Client {
 public:
  Client(const std::string& host, std::string token) : socket_(ioc_), host_(host), token_(std::move(token)) {
    auto colon = host.rfind(':');
    socket_.connect({asio::ip::make_address(host.substr(0, colon)),
                     static_cast<unsigned short>(std::stoi(host.substr(colon + 1)))});
  }
  // Sends a POST and returns the reply's status and body.
  std::pair<int, std::string_view> post(const std::string& path, ByteView body, const std::string& fields = "") {
    // Every request carries the session token; `fields` must be whole header lines each ending in
    // CRLF, since they are pasted in just before Content-Length.
    std::string head = "POST " + path + " HTTP/1.1\r\nHost: " + host_ + "\r\nX-Tavix-Session: " + token_ +
                       "\r\n" + fields + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    // Header and body leave in one gathered write, so the body is never copied into the header
    // string.
    std::vector<asio::const_buffer> out{asio::buffer(head), asio::buffer(body.data(), body.size())};
    asio::write(socket_, out);
    // read_until may pull bytes past the blank line into in_; n counts only through the
    // terminator, so whatever remains is the start of the body.
    std::size_t n = asio::read_until(socket_, in_, "\r\n\r\n");
    std::string header(asio::buffers_begin(in_.data()), asio::buffers_begin(in_.data()) + n);
    in_.consume(n);
    std::smatch m;
    std::regex_search(header, m, std::regex("Content-Length: ([0-9]+)", std::regex::icase));
    // The reply goes straight into a buffer kept from one request to the
    // next, as a browser keeps its network buffers.
    reply_.resize(std::stoul(m[1]));
    // Body bytes already buffered are moved first, then exactly the rest is read from the socket,
    // so nothing of a following reply is consumed.
    std::size_t have = std::min(in_.size(), reply_.size());
    asio::buffer_copy(asio::buffer(reply_.data(), have), in_.data());
    in_.consume(have);
    asio::read(socket_, asio::buffer(reply_.data() + have, reply_.size() - have));
    // The status is the three characters after "HTTP/1.1 ". The returned view points into reply_,
    // so it holds only until the next post on this client.
    return {std::stoi(header.substr(9, 3)), reply_};
  }

 private:
  // Declared before socket_ so it is constructed first, as the socket's constructor needs it.
  asio::io_context ioc_;
  tcp::socket socket_;
  asio::streambuf in_;
  std::string reply_;
  std::string host_, token_;
};

// Receives `size` bytes over a loopback connection into one buffer.
double loopbackReceiveMs(ByteView data) {
  // Port 0 lets the system pick a free port; a second thread connects and sends while this one
  // accepts.
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  std::thread sender([&] {
    asio::io_context c;
    tcp::socket s(c);
    s.connect(acceptor.local_endpoint());
    asio::write(s, asio::buffer(data.data(), data.size()));
  });
  tcp::socket receiver = acceptor.accept();
  // Timing starts after accept, so it covers allocating the buffer and reading but not connection
  // setup.
  auto t0 = Clock::now();
  Bytes into(data.size());
  asio::read(receiver, asio::buffer(into));
  double ms = millis(Clock::now() - t0);
  // Joining after the read keeps `data` and `acceptor`, captured by reference, alive for as long
  // as the sender uses them.
  sender.join();
  return ms;
}

// VmHWM in /proc/<pid>/status is the peak resident set in kB, or -1 if the line is absent; it can
// only be read while the process exists, so main reads it before stopping the updater.
long peakKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: endpoint_bench <tavix-updater-testkey> <private key file> [folder] [rounds]\n");
    return 2;
  }
  cryptoInit();
  std::string keyHex;
  // The key file holds the private key as hex; hexDecode's nullopt on bad text makes value()
  // throw.
  std::ifstream(argv[2]) >> keyHex;
  Bytes secret = hexDecode(keyHex).value();
  Bytes publicKey = pack::publicKeyOf(secret).value();
  // A per-process folder name keeps concurrent runs apart; the folder is removed at the end.
  fs::path dir = fs::path(argc > 3 ? argv[3] : fs::temp_directory_path().string()) /
                 ("tavix-endpoint-bench-" + std::to_string(getpid()));
  // At least one round, so every median has a sample; 11 when not given.
  int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 11;
  fs::create_directories(dir);

  // Start the updater with its output on a pipe.
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the pipe's write end, so its startup banner can be read
  // here.
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  std::string backups = (dir / "backups").string(), prefs = (dir / "prefs").string();
  std::vector<char*> args{argv[1], const_cast<char*>("-no-browser"), const_cast<char*>("-backup-dir"),
                          backups.data(), const_cast<char*>("-preferences-dir"), prefs.data(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, argv[1], &actions, nullptr, args.data(), environ) != 0) return 1;
  // Closing the parent's copy of the write end lets read report end of file if the child exits,
  // instead of waiting forever.
  close(pipeFds[1]);
  std::string banner;
  char c;
  while (std::count(banner.begin(), banner.end(), '\n') < 3 && read(pipeFds[0], &c, 1) == 1) banner += c;
  std::smatch m;
  // The banner must contain a loopback URL whose fragment is a 48-digit hex token; address and
  // token become the client's host and session header.
  if (!std::regex_search(banner, m, std::regex("http://(127\\.0\\.0\\.1:[0-9]+)/#([0-9a-f]{48})"))) return 1;
  Client client(m[1], m[2]);

  // Package: a largest-size, incompressible package.
  Bytes package = bench::largestPackage(pack::Fill::Random, secret);
  std::vector<double> tripMs, packageFloorMs;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    // Each round times one full upload round trip, then the floor on the same package in this
    // process.
    auto [status, body] = client.post("/api/package", package);
    tripMs.push_back(millis(Clock::now() - t0));
    // A refusal prints the server's reply body; the comma expression then returns 1 to end the
    // run.
    if (status != 200) return std::fprintf(stderr, "package refused: %.*s\n", int(body.size()), body.data()), 1;
    t0 = Clock::now();
    bench::packageFloor(package, publicKey);
    packageFloorMs.push_back(millis(Clock::now() - t0));
  }
  std::printf("POST /api/package (%.2f MiB): median %.1f ms; floor %.1f ms; ratio %.2f (target <= 2)\n",
              package.size() / 1048576.0, median(tripMs), median(packageFloorMs),
              median(tripMs) / median(packageFloorMs));

  // Backup: a package that recognises the flash image's application.
  Bytes app = pack::makeAppImage({.version = "1.2.0", .size = 1536 * 1024, .seed = 9});
  Bytes flash = pack::makeFlashImage(app, 1);
  // The partition table is the 0xC00 bytes at offset 0x8000 of the flash image.
  Bytes table(flash.begin() + 0x8000, flash.begin() + 0x8000 + 0xC00);
  Bytes newImage = pack::makeAppImage({.version = "1.3.0", .size = 1536 * 1024, .seed = 10});
  Manifest manifest = pack::releaseManifest("1.3.0", newImage, table);
  // Lists the flash image's application by version, size and digest as compatible, so the new
  // release matches this device's backup.
  manifest.Compatible = {{"1.2.0", static_cast<std::int64_t>(app.size()), sha(app)}};
  Bytes release = pack::buildPackage(pack::manifestText(manifest), secret, newImage, table).value();
  // The release must be accepted before any backup names it; its id, sha(release), is sent in the
  // X-Tavix-Package header.
  auto accepted = client.post("/api/package", release);
  std::string id = sha(release);
  if (accepted.first != 200) return 1;
  // Each backup sends the package id, a fixed device name and the digest of the whole flash image
  // as extra header lines.
  std::string fields = "X-Tavix-Package: " + id + "\r\nX-Tavix-Device: a0b1c2d3e4f5\r\nX-Tavix-SHA256: " +
                       sha(flash) + "\r\nContent-Type: application/octet-stream\r\n";
  std::vector<double> backupMs, backupFloorMs;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    auto [status, body] = client.post("/api/backup", flash, fields);
    backupMs.push_back(millis(Clock::now() - t0));
    if (status != 200) return std::fprintf(stderr, "backup refused: %.*s\n", int(body.size()), body.data()), 1;
    // The floor adds the time to receive the same bytes over loopback to the hash, write, flush
    // and reread time, since the endpoint must receive them too.
    double receive = loopbackReceiveMs(flash);
    t0 = Clock::now();
    // Each round uses a new file name, so no round meets a file left by an earlier one.
    if (!bench::backupFloor((dir / ("floor-" + std::to_string(i))).string(), flash)) return 1;
    backupFloorMs.push_back(receive + millis(Clock::now() - t0));
  }
  std::printf("POST /api/backup (16 MiB): median %.1f ms; floor %.1f ms; ratio %.2f (target <= 1.3)\n",
              median(backupMs), median(backupFloorMs), median(backupMs) / median(backupFloorMs));
  // The package count is rounds + 1 because the release above was also posted.
  std::printf("updater peak RSS after %d packages and %d backups: %.1f MiB (target <= 48)\n", rounds + 1,
              rounds, peakKiB(pid) / 1024.0);

  // Peak memory was read above while the updater still ran; it is then stopped and reaped before
  // its folder is removed.
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  fs::remove_all(dir);
  return 0;
}
