// Linux and other POSIX systems.
#include <errno.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <fcntl.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/path_clean.h"

extern char** environ;

namespace tavix::platform {

#ifdef __GLIBC__
namespace {
// Backups (16 MiB) and package images (up to 4 MiB) come and go; a fixed
// threshold keeps such buffers in their own mappings, handed back to the
// system when freed, instead of growing the heap for the process's life.
const bool kLargeBuffersMapped = [] {
  mallopt(M_MMAP_THRESHOLD, 512 * 1024);
  return true;
}();
}  // namespace
#endif

void secureRandom(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    ssize_t n = getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

std::string getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

Result<std::string> homeDir() {
  std::string home = getEnv("HOME");
  if (home.empty()) return Error{"$HOME is not defined"};
  return home;
}

Result<std::string> configDir() {
  std::string dir = getEnv("XDG_CONFIG_HOME");
  if (!dir.empty()) {
    if (dir[0] != '/') return Error{"path in $XDG_CONFIG_HOME is relative"};
    return dir;
  }
  std::string home = getEnv("HOME");
  if (home.empty()) return Error{"neither $XDG_CONFIG_HOME nor $HOME are defined"};
  return home + "/.config";
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return cleanPath(b, '/');
  if (b.empty()) return cleanPath(a, '/');
  std::string joined(a);
  joined += '/';
  joined += b;
  return cleanPath(joined, '/');
}

namespace {

// The named program's full path when it is an executable on PATH.
std::string findOnPath(std::string_view program) {
  std::string path = getEnv("PATH");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + std::string(program);
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return "";
}

// Starts `program` with `args` and does not wait for it; a helper thread
// reaps it so it never lingers as a zombie.
Status startDetached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return Error{"exec: \"" + program + "\": " + std::strerror(rc)};
  std::thread([pid] {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

// The folder of the redirect page made by this process, removed at exit.
std::string& redirectFolder() {
  static std::string folder;
  return folder;
}

void removeRedirect() {
  std::string& folder = redirectFolder();
  if (folder.empty()) return;
  ::unlink((folder + "/open.html").c_str());
  ::rmdir(folder.c_str());
  folder.clear();
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string fileUrl(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '/' || c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// A command line can be read by every local user, and the page address
// carries the session token. So the browser gets the address of a page
// that only this user can read, which sends it on to the real one.
Result<std::string> writeRedirect(const std::string& url) {
  removeRedirect();
  static const bool cleanupAtExit = (std::atexit(removeRedirect), true);
  (void)cleanupAtExit;
  std::string base = getEnv("XDG_RUNTIME_DIR");
  struct stat st;
  if (base.empty() || base[0] != '/' || stat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    base = getEnv("TMPDIR");
    if (base.empty() || base[0] != '/') base = "/tmp";
  }
  std::string folder = base + "/tavix-updater-XXXXXX";
  if (!::mkdtemp(folder.data())) return Error{"mkdtemp " + folder + ": " + std::strerror(errno)};
  redirectFolder() = folder;
  std::string page = folder + "/open.html";
  std::string target = htmlEscape(url);
  std::string html =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"refresh\" content=\"0;url=" + target + "\">\n"
      "<title>Tavix Updater</title></head>\n"
      "<body><p><a href=\"" + target + "\">Open Tavix Updater</a></p></body></html>\n";
  int fd = ::open(page.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    int err = errno;
    removeRedirect();
    return Error{"open " + page + ": " + std::strerror(err)};
  }
  std::size_t done = 0;
  int err = 0;
  while (done < html.size()) {
    ssize_t n = ::write(fd, html.data() + done, html.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  if (err) {
    removeRedirect();
    return Error{"write " + page + ": " + std::strerror(err)};
  }
  return fileUrl(page);
}

}  // namespace

Status openBrowser(const std::string& url) {
  // Same preference as on Windows: Edge, then Chrome, then the default handler.
  static constexpr std::array<const char*, 6> kBrowsers = {
      "microsoft-edge", "microsoft-edge-stable", "google-chrome",
      "google-chrome-stable", "chromium", "chromium-browser"};
  std::string program;
  for (const char* name : kBrowsers) {
    program = findOnPath(name);
    if (!program.empty()) break;
  }
  if (program.empty()) program = findOnPath("xdg-open");
  if (program.empty()) return Error{"exec: \"xdg-open\": executable file not found in $PATH"};
  auto page = writeRedirect(url);
  if (!page) return page.error();
  return startDetached(program, {page.value()});
}

void initConsole() {}

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

}  // namespace tavix::platform
