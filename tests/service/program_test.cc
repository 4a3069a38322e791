// The real executable: command line, banner, exit statuses, browser launch.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"

namespace tavix::testing {
namespace {

namespace fs = std::filesystem;

// A started updater with its standard output and error captured.
class Program {
 public:
  // Forks and runs TAVIX_UPDATER in the child with exactly the given arguments and environment, so
  // nothing from the test runner's environment reaches it. The child's standard output and error
  // go into two pipes that the parent reads. If execve fails, the child exits with 127, and wait()
  // reports that status.
  Program(std::vector<std::string> args, std::vector<std::string> env) {
    int out[2], err[2];
    // Both pipes must exist before the fork so the child inherits their write ends.
    if (pipe(out) != 0 || pipe(err) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      close(out[0]);
      close(err[0]);
      // argv[0] is the updater's own path. The char pointers point into the child's copies of
      // `args` and `env`, which stay alive until execve replaces the process.
      std::vector<char*> argv{const_cast<char*>(TAVIX_UPDATER)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      execve(TAVIX_UPDATER, argv.data(), envp.data());
      _exit(127);
    }
    // The parent must close its copies of the write ends. Otherwise read() never sees end of file,
    // because a writer would still be open after the child exits.
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Program() {
    // A test that never waited for the exit leaves the child running, so it is killed and reaped
    // here. The five-second limit bounds how long teardown can take.
    if (!exited_) {
      kill(pid_, SIGKILL);
      wait(std::chrono::seconds(5));
    }
    close(out_);
    close(err_);
  }

  /// Reads standard output until it holds `lines` lines or the limit passes.
  std::string readLines(int lines, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    // Text builds up in stdout_ across calls, and the whole buffer is returned, not only the new
    // part. For example, readLines(3) returns once the three banner lines have arrived, together
    // with anything already read after them.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::count(stdout_.begin(), stdout_.end(), '\n') < lines) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      // The poll timeout is the time still left, so the total wait stays within `limit`. A read
      // that finds end of file or no data also ends the loop early with what has been read.
      if (left.count() <= 0 || !readSome(out_, stdout_, static_cast<int>(left.count()))) break;
    }
    return stdout_;
  }

  /// Waits for the exit status; -1 if the process has not ended in time.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    // Polls with WNOHANG instead of blocking, and drains both pipes between attempts so a child
    // blocked on a full pipe can still finish. A death by signal becomes 128 plus the signal
    // number; SIGKILL (9), for example, gives 137.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // Output written just before the exit is still in the pipes. A zero timeout stops the
        // drain as soon as nothing is ready or the pipe is at end of file.
        while (readSome(out_, stdout_, 0)) {
        }
        while (readSome(err_, stderr_, 0)) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      // The 10 ms poll on standard output paces the loop; standard error is only checked without
      // waiting.
      readSome(out_, stdout_, 10);
      readSome(err_, stderr_, 0);
    }
    return -1;
  }

  const std::string& out() const { return stdout_; }
  const std::string& err() const { return stderr_; }

 private:
  // Performs one poll and at most one read of up to 4096 bytes. It returns false on timeout, poll
  // error, end of file or read error, and true only when bytes were appended.
  static bool readSome(int fd, std::string& into, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    into.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_;
  int out_, err_;
  // Set only by wait() after reaping, and read by the destructor to decide whether a kill is still
  // needed.
  bool exited_ = false;
  std::string stdout_, stderr_;
};

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep concurrent runs and separate tests out of each other's
    // directories. remove_all clears anything a crashed earlier run left behind. Only home and bin
    // are created; the b and p folders passed by folders() are not.
    dir = fs::temp_directory_path() / ("tavix-program-" + std::to_string(getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "bin");
  }
  void TearDown() override { fs::remove_all(dir); }

  // A minimal environment: a private home and a PATH holding only our bin.
  std::vector<std::string> env() const {
    // With PATH holding only dir/bin, the updater can find only the scripts a test writes there.
    return {"HOME=" + (dir / "home").string(), "PATH=" + (dir / "bin").string()};
  }
  std::vector<std::string> folders() const {
    // Giving both folders explicitly means the updater needs no HOME to derive default locations.
    return {"-backup-dir", (dir / "b").string(), "-preferences-dir", (dir / "p").string()};
  }
  static std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
  // Quits the updater through its own API and returns the exit status.
  static int quit(Program& p, const std::string& banner) {
    std::smatch m;
    // Captures host:port and the 48-digit hex token from the banner. Returning -2 when no address
    // is found keeps that case apart from wait()'s -1 and from real exit statuses.
    std::regex url("http://(127\\.0\\.0\\.1:[0-9]+)/#([0-9a-f]{48})\n");
    if (!std::regex_search(banner, m, url)) return -2;
    // The Host header and the session token must both belong to this updater, or the request is
    // refused (see the 403 check below).
    sendRaw(m[1], "POST /api/quit HTTP/1.1\r\nHost: " + m[1].str() + "\r\nX-Tavix-Session: " + m[2].str() +
                      "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return p.wait();
  }
  fs::path dir;
};

// Because '.' does not match a newline, this accepts exactly one line: a date and time stamp, then
// the message captured in group 1.
const std::regex kFatal("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} (.*)\n$");

TEST_F(ProgramTest, BannerTokenAndQuit) {
  Program p(plus({"-no-browser"}, folders()), env());
  std::string banner = p.readLines(3);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(banner, m,
                               std::regex("Tavix Updater 1\\.3\\.0\nhttp://127\\.0\\.0\\.1:([0-9]+)/#[0-9a-f]{48}\n"
                                          "Keep this updater running until the update finishes\\.\n")))
      << banner;
  // The banner must show the port actually bound, never 0.
  EXPECT_NE(m[1], "0");
  EXPECT_EQ(quit(p, banner), 0);
  // After the quit, standard output must still equal the three banner lines read earlier.
  EXPECT_EQ(p.out(), banner);  // nothing after the banner
  EXPECT_EQ(p.err(), "");
}

TEST_F(ProgramTest, TwoUpdatersGetDifferentPortsAndTokensAndCreateNoFolders) {
  // No folder options: the defaults under the private home are used.
  Program a({"-no-browser"}, env());
  // Both the single-dash and double-dash spellings of the option are accepted.
  Program b({"--no-browser"}, env());
  std::string ba = a.readLines(3), bb = b.readLines(3);
  std::regex url("http://(127\\.0\\.0\\.1:[0-9]+)/#([0-9a-f]{48})");
  std::smatch ma, mb;
  ASSERT_TRUE(std::regex_search(ba, ma, url));
  ASSERT_TRUE(std::regex_search(bb, mb, url));
  EXPECT_NE(ma[1], mb[1]);
  EXPECT_NE(ma[2], mb[2]);
  // Each answers only requests addressed to itself.
  auto cross = sendRaw(ma[1], "GET /api/info HTTP/1.1\r\nHost: " + mb[1].str() + "\r\nX-Tavix-Session: " +
                                  mb[2].str() + "\r\nConnection: close\r\n\r\n");
  // The request reaches updater a but names b's host and token, so it is refused.
  EXPECT_EQ(cross.status, 403);
  auto info = sendRaw(ma[1], "GET /api/info HTTP/1.1\r\nHost: " + ma[1].str() + "\r\nX-Tavix-Session: " +
                                 ma[2].str() + "\r\nConnection: close\r\n\r\n");
  // Without folder options, the reported backup folder lies under the private HOME. The emptiness
  // check at the end shows it is reported but never created.
  EXPECT_EQ(info.body, "{\"backups\":\"" + (dir / "home/Documents/Tavix Updater/Backups").string() +
                           "\",\"version\":\"1.3.0\"}\n");
  EXPECT_EQ(quit(a, ba), 0);
  EXPECT_EQ(quit(b, bb), 0);
  EXPECT_TRUE(fs::is_empty(dir / "home"));
}

TEST_F(ProgramTest, ListenAddressIsRefusedBeforeAnythingIsPrinted) {
  // The refused values include a host name, the wildcard address, a missing host, a missing port,
  // IPv6 loopback and an embedded space.
  for (std::string listen : {"localhost:0", "0.0.0.0:8080", ":8080", "127.0.0.1", "[::1]:0", "127.0.0.1 :0"}) {
    Program p(plus({"-no-browser", "-listen", listen}, folders()), env());
    EXPECT_EQ(p.wait(), 1) << listen;
    EXPECT_EQ(p.out(), "") << listen;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(p.err(), m, kFatal)) << p.err();
    EXPECT_EQ(m[1], "The updater must listen on 127.0.0.1");
  }
}

TEST_F(ProgramTest, PortInUseIsAFatalErrorWithThePlatformsText) {
  boost::asio::io_context ioc;
  // The acceptor holds the port open for the whole test, so the updater's bind must fail. This
  // case also uses the -listen=VALUE spelling.
  boost::asio::ip::tcp::acceptor taken(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::string listen = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  Program p(plus({"-no-browser", "-listen=" + listen}, folders()), env());
  EXPECT_EQ(p.wait(), 1);
  EXPECT_EQ(p.out(), "");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(p.err(), m, kFatal)) << p.err();
  EXPECT_NE(m[1].str().find("in use"), std::string::npos) << m[1];
}

TEST_F(ProgramTest, FixedPortIsUsed) {
  boost::asio::io_context ioc;
  unsigned short port;
  {
    // The probe picks a free port, and closing it at the end of this scope frees the port for the
    // updater.
    boost::asio::ip::tcp::acceptor probe(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  Program p(plus({"-no-browser", "-listen", "127.0.0.1:" + std::to_string(port)}, folders()), env());
  std::string banner = p.readLines(3);
  EXPECT_NE(banner.find("http://127.0.0.1:" + std::to_string(port) + "/#"), std::string::npos) << banner;
  EXPECT_EQ(quit(p, banner), 0);
}

TEST_F(ProgramTest, UsageAndOptionErrors) {
  Program help({"-h"}, env());
  EXPECT_EQ(help.wait(), 0);
  EXPECT_NE(help.out().find("Override the device-backup folder"), std::string::npos);

  Program bad({"-bogus"}, env());
  EXPECT_EQ(bad.wait(), 2);
  EXPECT_EQ(bad.out(), "");
  // rfind(..., 0) == 0 is a prefix test: the error text must start with this message, and the
  // usage listing follows it.
  EXPECT_EQ(bad.err().rfind("flag provided but not defined: -bogus\n", 0), 0u) << bad.err();
  EXPECT_NE(bad.err().find("-listen string"), std::string::npos);

  Program badBool({"-no-browser=yes"}, env());
  // A boolean flag given a non-boolean value is also a usage error.
  EXPECT_EQ(badBool.wait(), 2);
}

TEST_F(ProgramTest, MissingHomeIsFatalOnlyWhenADefaultFolderIsNeeded) {
  // Without HOME the default folders cannot be located, so this is fatal. The second run shows
  // that explicit folders make HOME unnecessary.
  Program p({"-no-browser"}, {"PATH=/nonexistent"});
  EXPECT_EQ(p.wait(), 1);
  EXPECT_TRUE(std::regex_match(p.err(), kFatal)) << p.err();

  Program q(plus({"-no-browser"}, folders()), {"PATH=/nonexistent"});
  std::string banner = q.readLines(3);
  EXPECT_EQ(quit(q, banner), 0);
}

void writeScript(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  // Replacing the permissions with owner read, write and execute makes the script runnable.
  fs::permissions(path, fs::perms::owner_all);
}

TEST_F(ProgramTest, BrowserLaunchPrefersEdgeThenChromeThenTheSystemHandler) {
  // Each stand-in browser writes its name and arguments, then exits.
  fs::path log = dir / "launched";
  auto standIn = [&](const std::string& name) {
    writeScript(dir / "bin" / name, "printf '%s\\n' \"" + name + "\" \"$@\" > '" + log.string() + ".part'; /bin/mv '" +
                                        log.string() + ".part' '" + log.string() + "'\n");
  };
  struct Case {
    std::vector<std::string> installed;
    std::string expected;
    std::string privateBase;  // the variable naming where the redirect page goes
  };
  // Edge wins even when Chrome is also installed, Chromium comes next, and xdg-open is the
  // fallback. Each case sets only one private-directory variable, and the redirect page is
  // expected under that directory.
  const Case cases[] = {
      {{"google-chrome", "microsoft-edge", "xdg-open"}, "microsoft-edge", "XDG_RUNTIME_DIR"},
      {{"chromium", "xdg-open"}, "chromium", "XDG_RUNTIME_DIR"},
      {{"xdg-open"}, "xdg-open", "TMPDIR"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir / "bin");
    fs::create_directories(dir / "bin");
    fs::remove(log);
    for (const auto& name : c.installed) standIn(name);
    fs::path base = dir / c.privateBase;
    fs::create_directories(base);
    fs::permissions(base, fs::perms::owner_all);
    // Leaving out -no-browser is what makes the updater launch a browser.
    Program p(folders(), plus(env(), {c.privateBase + "=" + base.string()}));
    std::string banner = p.readLines(3);
    for (int i = 0; i < 500 && !fs::exists(log); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(log);
    std::string name, arg, extra;
    std::getline(in, name);
    std::getline(in, arg);
    EXPECT_EQ(name, c.expected);
    EXPECT_FALSE(std::getline(in, extra));  // one argument only
    std::smatch m;
    ASSERT_TRUE(std::regex_search(banner, m, std::regex("http://[^\n]*#([0-9a-f]{48})")));
    const std::string url = m[0], token = m[1];
    // Not the address itself, which every local user could read in the
    // process list, but a page only this user can read that leads there.
    EXPECT_EQ(arg.find(token), std::string::npos) << arg;
    const std::string prefix = "file://" + (base / "tavix-updater-").string();
    ASSERT_EQ(arg.rfind(prefix, 0), 0u) << arg;
    fs::path page = arg.substr(7);
    // The page must be readable only by its owner (0600), inside a directory only its owner can
    // enter (0700).
    EXPECT_EQ(fs::status(page).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(page.parent_path()).permissions(), fs::perms::owner_all);
    std::ifstream html(page);
    std::string content((std::istreambuf_iterator<char>(html)), std::istreambuf_iterator<char>());
    EXPECT_NE(content.find("<meta http-equiv=\"refresh\" content=\"0;url=" + url + "\">"), std::string::npos)
        << content;
    EXPECT_EQ(quit(p, banner), 0);
    EXPECT_EQ(p.out(), banner);
    EXPECT_FALSE(fs::exists(page.parent_path()));  // removed when the updater ends
  }
}

TEST_F(ProgramTest, WithoutAnyBrowserTheAddressIsLeftToTheUser) {
  Program p(folders(), env());  // nothing on PATH
  // With nothing on PATH, the updater prints a fourth line leaving the address to the user, and it
  // still serves requests, so the quit works.
  std::string out = p.readLines(4);
  EXPECT_TRUE(std::regex_search(out, std::regex("\nOpen the URL above in Chrome or Edge: [^\n]+\n$"))) << out;
  EXPECT_EQ(quit(p, out), 0);  // still served
}

}  // namespace
}  // namespace tavix::testing
