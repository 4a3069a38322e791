// The package, backup and preference endpoints through the real service,
// with packages signed by the build tree's test key.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <future>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fixtures.h"
#include "harness.h"
#include "package/digest.h"
#include "release.h"

namespace tavix::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
// The expected length of a stored backup image, and the Content-Length sent for the raw backup
// request below.
constexpr std::size_t kFlash = 16 * 1024 * 1024;

Bytes testPrivateKey() {
  // The macro names a file that holds the test signing key as a single hex string.
  std::ifstream in(TAVIX_TEST_PRIVATE_KEY);
  std::string hex;
  in >> hex;
  return hexDecode(hex).value();
}

std::string text(ByteView b) { return std::string(asText(b)); }

// A signed package whose compatibility list names `installed`.
std::string makePackage(const std::string& version, ByteView installed, std::string notes = "") {
  // A signed 100000-byte app whose flash image supplies the partition table: 0xC00, that is 3072
  // bytes, starting at 0x8000.
  Bytes image = pack::makeAppImage({.version = version, .size = 100000, .seed = 7});
  Bytes table = pack::makeFlashImage(image, 1);
  Bytes partition(table.begin() + 0x8000, table.begin() + 0x8000 + 0xC00);
  Manifest m = pack::releaseManifest(version, image, partition);
  // Replaces the compatibility list with one entry built from `installed`, so a flash image that
  // holds `installed` matches it as version 1.2.0.
  m.Compatible = {{"1.2.0", static_cast<std::int64_t>(installed.size()), sha(installed)}};
  m.Notes = std::move(notes);
  auto pkg = pack::buildPackage(pack::manifestText(m), testPrivateKey(), image, partition);
  return text(pkg.value());
}

class Endpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder is named after the current test so tests share no files. It is wiped first in
    // case an earlier run left it behind.
    dir = fs::temp_directory_path() /
          ("tavix-endpoints-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir);
    Options o;
    o.backupDir = (dir / "backups").string();
    o.preferencesDir = (dir / "prefs").string();
    // Each test gets a fresh service whose backup and preference folders sit under that test
    // folder.
    svc = std::make_unique<TestService>(o);
    // The installed app is version 1.2.0, the version that every package from makePackage lists as
    // compatible.
    installed = pack::makeAppImage({.version = "1.2.0", .size = 70000, .seed = 3});
    flash = pack::makeFlashImage(installed, 42);
  }
  void TearDown() override {
    // The service is stopped before its folders are removed, so no request is still writing into
    // them.
    svc.reset();
    fs::remove_all(dir);
  }

  HttpResult postPackage(const std::string& body) { return svc->request("POST", "/api/package", body); }
  HttpResult postBackup(const std::string& id, const std::string& device, ByteView image,
                        std::string shaHeader = "") {
    // An empty argument means the correct digest. Tests pass their own value to provoke a
    // mismatch.
    if (shaHeader.empty()) shaHeader = sha(image);
    // Each header line ends in CRLF, and request() then appends Content-Length and Connection.
    return svc->request("POST", "/api/backup", text(image),
                        "X-Tavix-Package: " + id + "\r\nX-Tavix-Device: " + device +
                            "\r\nX-Tavix-SHA256: " + shaHeader +
                            "\r\nContent-Type: application/octet-stream\r\n");
  }
  std::vector<std::string> backupFiles() {
    std::vector<std::string> names;
    if (fs::exists(dir / "backups"))
      for (auto& e : fs::directory_iterator(dir / "backups")) names.push_back(e.path().filename().string());
    // Sorting puts a backup's .bin before its .json, which the tests rely on when they read
    // files[0] and files[1].
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir;
  std::unique_ptr<TestService> svc;
  Bytes installed, flash;
};

TEST_F(Endpoints, AcceptedPackageRepliesWithItsRecord) {
  std::string pkg = makePackage("1.3.0", installed, "Faster <laps> & more");
  auto r = postPackage(pkg);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.fields.at("content-type"), "application/json");
  ASSERT_EQ(r.body.back(), '\n');
  // The reply must begin with the id, which is the digest of the package bytes, followed by the
  // manifest object.
  EXPECT_EQ(r.body.rfind("{\"id\":\"" + sha(asBytes(pkg)) + "\",\"manifest\":{\"format\":\"tavix-update\",", 0), 0u);
  EXPECT_NE(r.body.find("\"release_notes\":\"Faster \\u003claps\\u003e \\u0026 more\""), std::string::npos);
  auto v = json::parse(r.body).as_object();
  // The 3072-byte partition table comes back as a 4096-character string: four characters for every
  // three bytes.
  EXPECT_EQ(v["partition"].as_string().size(), 4096u);
  EXPECT_EQ(v["manifest"].as_object()["version"], "1.3.0");
}

TEST_F(Endpoints, PackageBodyLimit) {
  // Exactly the limit is read and examined; one byte more is refused unread.
  auto atLimit = postPackage(std::string(6291456, 'x'));
  EXPECT_EQ(atLimit.status, 400);
  EXPECT_EQ(atLimit.body, "{\"error\":\"Select a .tavix firmware package, not a raw .bin or source ZIP\"}\n");
  // One byte over the limit is refused without being read, and the server closes the connection.
  auto over = postPackage(std::string(6291457, 'x'));
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, "{\"error\":\"Package exceeds the 6 MB limit\"}\n");
  EXPECT_TRUE(over.closedByServer);
  EXPECT_EQ(postPackage("").body, atLimit.body);
}

TEST_F(Endpoints, BackupIsStoredDurablyWithItsRecord) {
  // A backup sent before any package is accepted is a conflict, whatever id it names.
  EXPECT_EQ(postBackup(std::string(64, '0'), "a0b1c2d3e4f5", flash).status, 409);  // no package yet

  auto pkg = postPackage(makePackage("1.3.0", installed));
  ASSERT_EQ(pkg.status, 200);
  std::string id(json::parse(pkg.body).as_object()["id"].as_string());

  // The device is sent in upper case. Both the file name and the record must use it in lower case.
  auto r = postBackup(id, "A0B1C2D3E4F5", flash);
  ASSERT_EQ(r.status, 200) << r.body;
  auto files = backupFiles();
  ASSERT_EQ(files.size(), 2u);
  // Drops the four characters of ".bin" to get the stem that both files share.
  std::string stem = files[0].substr(0, files[0].size() - 4);
  EXPECT_EQ(files[0], stem + ".bin");
  EXPECT_EQ(files[1], stem + ".json");
  EXPECT_EQ(stem.rfind("tavix-a0b1c2d3e4f5-", 0), 0u);
  std::string imagePath = (dir / "backups" / files[0]).string();
  EXPECT_EQ(fs::file_size(imagePath), kFlash);
  // Only the owner read and write bits may be set on the stored image.
  EXPECT_EQ(fs::status(imagePath).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  std::ifstream in(dir / "backups" / files[1], std::ios::binary);
  std::string stored((std::istreambuf_iterator<char>(in)), {});
  // The stored record is indented with two spaces and has no trailing newline, while the reply
  // below is compact and ends in one. installed_version is recognised from the flash image; the
  // client never sends it.
  std::string expectedRecord = "{\n  \"device\": \"a0b1c2d3e4f5\",\n  \"package_id\": \"" + id +
                               "\",\n  \"sha256\": \"" + sha(flash) +
                               "\",\n  \"installed_version\": \"1.2.0\",\n  \"path\": \"" + imagePath +
                               "\",\n  \"reused\": false\n}";
  EXPECT_EQ(stored, expectedRecord);
  EXPECT_EQ(r.body, "{\"device\":\"a0b1c2d3e4f5\",\"package_id\":\"" + id + "\",\"sha256\":\"" + sha(flash) +
                        "\",\"installed_version\":\"1.2.0\",\"path\":\"" + imagePath + "\",\"reused\":false}\n");
}

TEST_F(Endpoints, BackupRefusals) {
  auto first = postPackage(makePackage("1.3.0", installed));
  std::string firstId(json::parse(first.body).as_object()["id"].as_string());
  // The header must match in lower-case hex, so the same digest in upper case is refused as a
  // mismatch.
  std::string upperSha = sha(flash);
  for (char& c : upperSha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // One byte short of the 16 MiB image, and one byte past it.
  Bytes shorter(flash.begin(), flash.end() - 1), longer = flash;
  longer.push_back(0xFF);

  struct Case {
    std::string device;
    ByteView body;
    std::string shaHeader;
    int status;
    std::string message;
  };
  // A device id must be exactly twelve hex digits with no separators. The colon form, eleven
  // digits and thirteen digits are all refused.
  const Case cases[] = {
      {"a0:b1:c2:d3:e4:f5", flash, "", 400, "Invalid device identity"},
      {"a0b1c2d3e4f", flash, "", 400, "Invalid device identity"},
      {"a0b1c2d3e4f5a", flash, "", 400, "Invalid device identity"},
      {"a0b1c2d3e4f5", shorter, "", 400, "Incomplete device backup; no firmware was written"},
      {"a0b1c2d3e4f5", longer, "", 400, "Incomplete device backup; no firmware was written"},
      {"a0b1c2d3e4f5", flash, upperSha, 400, "Backup checksum mismatch"},
  };
  // Every case uses the current package id, so only the field under test makes the request fail.
  for (const auto& c : cases) {
    auto r = postBackup(firstId, c.device, c.body, c.shaHeader);
    EXPECT_EQ(r.status, c.status) << c.message;
    EXPECT_EQ(r.body, "{\"error\":\"" + c.message + "\"}\n");
  }

  // A refused package leaves the accepted one current...
  EXPECT_EQ(postPackage("not a package").status, 400);
  // ...until another is accepted: then a backup for the first is stale.
  ASSERT_EQ(postPackage(makePackage("1.3.1", installed)).status, 200);
  // Accepting 1.3.1 replaced the current package, so the first id now gets a 409.
  auto stale = postBackup(firstId, "a0b1c2d3e4f5", flash);
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body, "{\"error\":\"Select the firmware package again\"}\n");
  // Every backup in this test was refused, so no file was written.
  EXPECT_TRUE(backupFiles().empty());
}

TEST_F(Endpoints, InterruptedUpdateReusesTheFirstBackup) {
  auto pkg = postPackage(makePackage("1.3.0", installed));
  std::string id(json::parse(pkg.body).as_object()["id"].as_string());
  ASSERT_EQ(postBackup(id, "a0b1c2d3e4f5", flash).status, 200);
  auto files = backupFiles();

  // A half-written application is recognised by no release.
  Bytes damaged = flash;
  // Zeroes 0x8000 bytes from the app's offset 0x10000. The image length stays right, but the app
  // no longer matches any compatible release.
  std::fill(damaged.begin() + 0x10000, damaged.begin() + 0x18000, 0x00);
  // Two retries show that the fallback holds on repeated attempts and never adds files.
  for (int retry = 0; retry < 2; ++retry) {
    auto r = postBackup(id, "a0b1c2d3e4f5", damaged);
    ASSERT_EQ(r.status, 200) << r.body;
    auto v = json::parse(r.body).as_object();
    EXPECT_EQ(v["reused"], true);
    // The reply names the earlier, undamaged backup, giving its digest and path and not those of
    // the damaged upload.
    EXPECT_EQ(v["sha256"].as_string(), sha(flash));
    EXPECT_EQ(v["path"].as_string(), (dir / "backups" / files[0]).string());
    EXPECT_EQ(backupFiles(), files);
  }
  // Another device has no earlier backup to fall back on.
  auto other = postBackup(id, "ffffffffffff", damaged);
  EXPECT_EQ(other.status, 400);
  EXPECT_NE(other.body.find("Installed firmware is not a recognized Tavix V2 release."), std::string::npos);
}

TEST_F(Endpoints, LanguagePreference) {
  // With no preference stored, the language reads as empty.
  EXPECT_EQ(svc->request("GET", "/api/preferences").body, "{\"language\":\"\"}\n");
  // The member name is sent capitalised and is still accepted, while the reply uses the lower-case
  // name.
  auto saved = svc->request("POST", "/api/preferences", "{\"Language\":\"zh-CN\"}");
  EXPECT_EQ(saved.body, "{\"language\":\"zh-CN\"}\n");
  // 21 bytes is the 20-character object {"language":"zh-CN"} plus one more byte.
  EXPECT_EQ(fs::file_size(dir / "prefs" / "preferences.json"), 21u);
  EXPECT_EQ(svc->request("GET", "/api/preferences").body, "{\"language\":\"zh-CN\"}\n");

  std::string object = "{\"language\":\"en\"}";
  // Space padding brings the body to exactly 256 bytes, which is accepted.
  EXPECT_EQ(svc->request("POST", "/api/preferences", object + std::string(256 - object.size(), ' ')).status, 200);
  // At 257 bytes the body is refused with the language message, and the stored "en" stays.
  auto over = svc->request("POST", "/api/preferences", object + std::string(257 - object.size(), ' '));
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, "{\"error\":\"Choose English or Simplified Chinese\"}\n");
  EXPECT_EQ(svc->request("GET", "/api/preferences").body, "{\"language\":\"en\"}\n");
}

TEST_F(Endpoints, StoppingDuringABackupLeavesNoPartialImage) {
  auto pkg = postPackage(makePackage("1.3.0", installed));
  std::string id(json::parse(pkg.body).as_object()["id"].as_string());
  // The backup runs on another thread so this one can stop the service while the request is in
  // flight.
  auto backup = std::async(std::launch::async, [&] { return postBackup(id, "a0b1c2d3e4f5", flash); });
  // The folder appears just before the image is written: stop right then.
  while (!fs::exists(dir / "backups") && backup.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
    std::this_thread::yield();
  // Stopping happens as soon as the backup folder exists, or earlier if the request has already
  // finished.
  EXPECT_TRUE(svc->stopAndWait().ok());
  backup.wait();
  // The store ran to its end: either nothing or a whole image with its record.
  auto files = backupFiles();
  // The stop may land before or after the store. Either way there must be no partial image: no
  // files at all, or a full image with its record.
  if (!files.empty()) {
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(fs::file_size(dir / "backups" / files[0]), kFlash);
    std::ifstream in(dir / "backups" / files[0], std::ios::binary);
    Bytes stored((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(sha(stored), sha(flash));
  }
}

TEST_F(Endpoints, BackupHoldsTheLockWhileItsBodyArrives) {
  auto pkg = postPackage(makePackage("1.3.0", installed));
  std::string id(json::parse(pkg.body).as_object()["id"].as_string());

  // Start a backup whose body stops half-way, then ask for the preference.
  boost::asio::io_context ioc;
  // A raw socket lets the test send the backup body in two halves and keep the request open in
  // between.
  boost::asio::ip::tcp::socket slow(ioc);
  auto colon = svc->host.rfind(':');
  slow.connect({boost::asio::ip::make_address("127.0.0.1"),
                static_cast<unsigned short>(std::stoi(svc->host.substr(colon + 1)))});
  // Content-Length announces the full 16 MiB, but only the first half is written at first.
  std::string head = "POST /api/backup HTTP/1.1\r\nHost: " + svc->host + "\r\nX-Tavix-Session: " + svc->token +
                     "\r\nX-Tavix-Package: " + id + "\r\nX-Tavix-Device: a0b1c2d3e4f5\r\nX-Tavix-SHA256: " +
                     sha(flash) + "\r\nContent-Length: " + std::to_string(kFlash) + "\r\nConnection: close\r\n\r\n";
  boost::asio::write(slow, boost::asio::buffer(head));
  boost::asio::write(slow, boost::asio::buffer(flash.data(), kFlash / 2));

  // The preference request must stay unanswered while the backup body is incomplete, so after 300
  // ms it still has no reply.
  auto preference = std::async(std::launch::async, [&] { return svc->request("GET", "/api/preferences"); });
  EXPECT_EQ(preference.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // The rest of the server is not held up meanwhile.
  EXPECT_EQ(svc->request("GET", "/api/info").status, 200);

  // Sending the second half lets the backup finish and the waiting preference request go through.
  boost::asio::write(slow, boost::asio::buffer(flash.data() + kFlash / 2, kFlash / 2));
  std::string reply;
  boost::system::error_code ec;
  char buf[4096];
  // Keeps reading while data arrives or no error occurs. A zero-byte read with an error, such as
  // end of file, ends the loop.
  for (std::size_t n; (n = slow.read_some(boost::asio::buffer(buf), ec)) > 0 || !ec;) reply.append(buf, n);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  EXPECT_EQ(preference.get().status, 200);
}

}  // namespace
}  // namespace tavix::testing
