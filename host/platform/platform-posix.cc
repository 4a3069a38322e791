// Linux and other POSIX systems.
#include <errno.h>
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

}  // namespace

Status openBrowser(const std::string& url) {
  // Same preference as on Windows: Edge, then Chrome, then the default handler.
  static constexpr std::array<const char*, 6> kBrowsers = {
      "microsoft-edge", "microsoft-edge-stable", "google-chrome",
      "google-chrome-stable", "chromium", "chromium-browser"};
  for (const char* name : kBrowsers) {
    std::string found = findOnPath(name);
    if (!found.empty()) return startDetached(found, {url});
  }
  std::string opener = findOnPath("xdg-open");
  if (opener.empty()) return Error{"exec: \"xdg-open\": executable file not found in $PATH"};
  return startDetached(opener, {url});
}

void initConsole() {}

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

}  // namespace tavix::platform
