// Windows.
#include <windows.h>
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>
#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cstdio>
#include <cstdlib>

#include "platform/path_clean.h"
#include "platform/platform.h"
#include "platform/utf16-win32.h"

namespace tavix::platform {

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// Length of the volume name that starts `path`: "C:" for a drive, or
// "\\host\share" for a network share (which also covers "\\?\C:" and
// "\\.\device"); 0 when there is none.
std::size_t volumeLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
    return 2;
  if (path.size() >= 3 && isSeparator(path[0]) && isSeparator(path[1]) && !isSeparator(path[2])) {
    auto next = [&](std::size_t from) {
      while (from < path.size() && !isSeparator(path[from])) ++from;
      return from;
    };
    std::size_t hostEnd = next(2);
    if (hostEnd >= path.size()) return path.size();
    return next(hostEnd + 1);
  }
  return 0;
}

// Lexical cleaning that keeps the volume name: "C:\a\..\b" -> "C:\b",
// "\\host\share\x\.." -> "\\host\share\". Forward slashes become
// backslashes.
std::string cleanWindowsPath(std::string_view path) {
  std::string p(path);
  for (char& c : p)
    if (c == '/') c = '\\';
  std::size_t volume = volumeLength(p);
  std::string rest = p.substr(volume);
  if (rest.empty()) {
    if (volume == 0) return ".";
    return p + (volume > 2 ? "\\" : ".");
  }
  return p.substr(0, volume) + cleanPath(rest, '\\');
}

bool isAbsolute(std::string_view path) {
  std::size_t volume = volumeLength(path);
  if (volume > 2) return true;  // a share
  return volume == 2 && path.size() > 2 && isSeparator(path[2]);
}

bool exists(const std::string& path) {
  return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool isFile(const std::string& path) {
  DWORD attributes = GetFileAttributesW(widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

Result<std::string> knownFolder(REFKNOWNFOLDERID id) {
  wchar_t* path = nullptr;
  HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &path);
  std::string out = SUCCEEDED(hr) && path ? narrow(path) : std::string();
  CoTaskMemFree(path);
  if (out.empty()) return Error{"no known folder"};
  return out;
}

// One argument as the C runtime's command-line parser reads it back.
std::wstring quoteArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (auto it = arg.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    out.push_back(*it);
  }
  out.push_back(L'"');
  return out;
}

// rundll32.exe in the first absolute folder of PATH that has it. Relative
// entries are skipped so the current folder never supplies the program.
std::string findOnPath(std::string_view program) {
  std::string path = getEnv("PATH");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(';', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
    if (dir.empty() || !isAbsolute(dir)) continue;
    std::string candidate = joinPath(dir, program);
    if (isFile(candidate)) return candidate;
  }
  return "";
}

// Starts `program` with `args` and does not wait for it. It inherits no
// handles, so a caller reading our output is not kept waiting by the
// browser, and it gets no console window of its own.
Status startDetached(const std::string& program, const std::vector<std::string>& args) {
  std::wstring application = widen(program);
  std::wstring commandLine = quoteArgument(application);
  for (const auto& a : args) commandLine += L' ' + quoteArgument(widen(a));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup,
                      &process))
    return Error{"exec: \"" + program + "\": " + systemMessage(GetLastError())};
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return {};
}

// Points C runtime descriptor `fd` at the standard handle the caller gave
// us, when the runtime did not attach it at start, and makes it binary so
// each line ends in a bare line feed.
void attachStream(DWORD which, std::FILE* stream) {
  HANDLE handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  int fd = _fileno(stream);
  if (fd < 0 || _get_osfhandle(fd) < 0) {
    if (!std::freopen("NUL", "wb", stream)) return;
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
      return;
    int attached = _open_osfhandle(reinterpret_cast<std::intptr_t>(copy), _O_WRONLY | _O_BINARY);
    if (attached < 0) {
      CloseHandle(copy);
      return;
    }
    _dup2(attached, _fileno(stream));
    _close(attached);
  }
  _setmode(_fileno(stream), _O_BINARY);
}

}  // namespace

void secureRandom(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    ULONG chunk = size > 0x10000000 ? 0x10000000 : static_cast<ULONG>(size);
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
      std::abort();
    p += chunk;
    size -= chunk;
  }
}

std::string getEnv(const char* name) {
  std::wstring wide = widen(name);
  std::wstring value(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wide.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return "";
    if (n < value.size()) {
      value.resize(n);
      return narrow(value);
    }
    value.resize(n);  // n counts the terminator when the buffer is short
  }
}

Result<std::string> homeDir() {
  std::string home = getEnv("USERPROFILE");
  if (!home.empty()) return home;
  auto profile = knownFolder(FOLDERID_Profile);
  if (profile) return profile;
  return Error{"%userprofile% is not defined"};
}

Result<std::string> configDir() {
  std::string dir = getEnv("AppData");
  if (!dir.empty()) return dir;
  auto roaming = knownFolder(FOLDERID_RoamingAppData);
  if (roaming) return roaming;
  return Error{"%AppData% is not defined"};
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return cleanWindowsPath(b);
  if (b.empty()) return cleanWindowsPath(a);
  std::string joined(a);
  if (isSeparator(joined.back())) {
    // Never let the join make a share name out of two plain paths.
    while (!b.empty() && isSeparator(b.front())) b.remove_prefix(1);
  } else if (!(joined.size() == 2 && volumeLength(joined) == 2)) {
    // "C:" + "x" stays "C:x", relative to that drive's current folder.
    joined += '\\';
  }
  joined += b;
  return cleanWindowsPath(joined);
}

Status openBrowser(const std::string& url) {
  static constexpr const char* kFolders[] = {"ProgramFiles(x86)", "ProgramFiles", "LOCALAPPDATA"};
  static constexpr const char* kBrowsers[] = {"Microsoft\\Edge\\Application\\msedge.exe",
                                              "Google\\Chrome\\Application\\chrome.exe"};
  for (const char* variable : kFolders) {
    std::string folder = getEnv(variable);
    if (folder.empty()) continue;
    for (const char* browser : kBrowsers) {
      std::string candidate = joinPath(folder, browser);
      if (exists(candidate)) return startDetached(candidate, {url});
    }
  }
  std::string handler = findOnPath("rundll32.exe");
  if (handler.empty()) return Error{"exec: \"rundll32\": executable file not found in %PATH%"};
  return startDetached(handler, {"url.dll,FileProtocolHandler", url});
}

void initConsole() {
  attachStream(STD_OUTPUT_HANDLE, stdout);
  attachStream(STD_ERROR_HANDLE, stderr);
}

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!wide) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(narrow(wide[i]));
  LocalFree(wide);
  return args;
}

}  // namespace tavix::platform
