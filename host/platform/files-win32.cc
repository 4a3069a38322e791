// File-system primitives on Windows. Paths arrive as UTF-8 and reach the
// system as UTF-16. New files and folders take the default security of the
// folder they are made in; under the user's profile only that user (and
// administrators) can open them.
#include <windows.h>

#include <utility>

#include "platform/files.h"
#include "platform/utf16-win32.h"

namespace tavix::platform {

namespace {

Error osError(const char* op, const std::string& path, DWORD err) {
  return Error{std::string(op) + " " + path + ": " + systemMessage(err)};
}

HANDLE asHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// The folder part of `path`, or "" when it has none (a bare name, a drive
// root or a share).
std::string parentOf(const std::string& path) {
  std::size_t end = path.size();
  while (end > 0 && isSeparator(path[end - 1])) --end;
  std::size_t slash = end;
  while (slash > 0 && !isSeparator(path[slash - 1])) --slash;
  if (slash == 0) return "";
  std::size_t cut = slash - 1;
  while (cut > 0 && isSeparator(path[cut - 1])) --cut;
  std::string parent = path.substr(0, cut);
  if (parent.empty()) return "";  // "\name": the root of the current drive
  if (parent.size() == 2 && parent[1] == ':') return parent + "\\";
  // "\\host\share" and "\\?\C:" are never made, only used.
  if (parent.size() >= 2 && isSeparator(parent[0]) && isSeparator(parent[1]) &&
      parent.find_first_of("\\/", 2) == parent.find_last_of("\\/"))
    return "";
  return parent;
}

DWORD attributesOf(const std::string& path) { return GetFileAttributesW(widen(path).c_str()); }

bool isDirectory(const std::string& path) {
  DWORD a = attributesOf(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// Writes everything; WriteFile takes at most 4 GiB - 1 at a time.
DWORD writeAll(HANDLE h, ByteView bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!WriteFile(h, p, chunk, &written, nullptr)) return GetLastError();
    if (written == 0) return ERROR_WRITE_FAULT;
    p += written;
    left -= written;
  }
  return ERROR_SUCCESS;
}

}  // namespace

NewFile::NewFile(NewFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

NewFile::~NewFile() { close(); }

Status NewFile::write(ByteView bytes) {
  if (handle_ == -1) return osError("write", path_, ERROR_INVALID_HANDLE);
  if (DWORD err = writeAll(asHandle(handle_), bytes)) return osError("write", path_, err);
  return {};
}

Status NewFile::sync() {
  if (handle_ == -1) return osError("sync", path_, ERROR_INVALID_HANDLE);
  if (!FlushFileBuffers(asHandle(handle_))) return osError("sync", path_, GetLastError());
  return {};
}

Status NewFile::close() {
  if (handle_ == -1) return {};
  HANDLE h = asHandle(std::exchange(handle_, -1));
  if (!CloseHandle(h)) return osError("close", path_, GetLastError());
  return {};
}

Result<NewFile> createNewFile(const std::string& path) {
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return osError("open", path, GetLastError());
  NewFile f;
  f.handle_ = reinterpret_cast<std::intptr_t>(h);
  f.path_ = path;
  return f;
}

Status createDirectories(const std::string& path) {
  DWORD a = attributesOf(path);
  if (a != INVALID_FILE_ATTRIBUTES) {
    if (a & FILE_ATTRIBUTE_DIRECTORY) return {};
    return osError("mkdir", path, ERROR_DIRECTORY);
  }
  std::string parent = parentOf(path);
  if (!parent.empty() && parent != path) {
    Status made = createDirectories(parent);
    if (!made) return made;
  }
  if (!CreateDirectoryW(widen(path).c_str(), nullptr)) {
    DWORD err = GetLastError();
    // Someone else may have made it in the meantime.
    if (isDirectory(path)) return {};
    return osError("mkdir", path, err);
  }
  return {};
}

Status writeFile(const std::string& path, ByteView bytes) {
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return osError("open", path, GetLastError());
  DWORD err = writeAll(h, bytes);
  if (!CloseHandle(h) && err == ERROR_SUCCESS) err = GetLastError();
  if (err) return osError("write", path, err);
  return {};
}

Result<Bytes> readFile(const std::string& path, bool* notFound) {
  if (notFound) *notFound = false;
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    if (notFound) *notFound = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
    return osError("open", path, err);
  }
  Bytes data;
  LARGE_INTEGER size;
  // One allocation for the stated size; reading goes on past it in case
  // the file grew.
  if (GetFileSizeEx(h, &size) && size.QuadPart > 0)
    data.resize(static_cast<std::size_t>(size.QuadPart));
  std::size_t used = 0;
  std::uint8_t more[8192];
  for (;;) {
    bool full = used == data.size();
    std::uint8_t* into = full ? more : data.data() + used;
    std::size_t room = full ? sizeof more : data.size() - used;
    DWORD n = 0;
    if (!ReadFile(h, into, room > 0x40000000 ? 0x40000000 : static_cast<DWORD>(room), &n, nullptr)) {
      DWORD err = GetLastError();
      CloseHandle(h);
      return osError("read", path, err);
    }
    if (n == 0) break;
    if (full) data.insert(data.end(), more, more + n);
    used += n;
  }
  CloseHandle(h);
  data.resize(used);
  return data;
}

Status removeFile(const std::string& path) {
  if (!DeleteFileW(widen(path).c_str())) return osError("remove", path, GetLastError());
  return {};
}

Result<std::vector<std::string>> listDirectory(const std::string& path) {
  std::wstring pattern = widen(path);
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch,
                                 nullptr, FIND_FIRST_EX_LARGE_FETCH);
  std::vector<std::string> names;
  if (find == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) return names;  // an empty drive root
    return osError("open", path, err);
  }
  do {
    std::wstring_view name = entry.cFileName;
    if (name == L"." || name == L"..") continue;
    names.push_back(narrow(name));
  } while (FindNextFileW(find, &entry));
  DWORD err = GetLastError();
  FindClose(find);
  if (err != ERROR_NO_MORE_FILES) return osError("readdir", path, err);
  return names;
}

Status syncDirectory(const std::string&) {
  // Windows offers no way to flush a folder's entries; flushing the file
  // itself is what the system provides.
  return {};
}

}  // namespace tavix::platform
