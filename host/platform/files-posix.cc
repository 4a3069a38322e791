// File-system primitives on Linux and other POSIX systems.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "platform/files.h"

namespace tavix::platform {

namespace {

// The error number is passed in rather than read here, because calls made after the failure, such
// as close, may overwrite errno.
Error osError(const char* op, const std::string& path, int err) {
  return Error{std::string(op) + " " + path + ": " + std::strerror(err)};
}

// The folder part of `path`, or "" when it has none.
std::string parentOf(const std::string& path) {
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;  // trailing separators
  // For "/a/b//" trailing slashes trim the end to 4, the slash found is at 2 and "/a" is returned.
  // For "/a" it returns "/", and for "a" it returns "".
  std::size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return "";
  while (slash > 0 && path[slash - 1] == '/') --slash;
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes everything, retrying after interruptions and short writes.
int writeAll(int fd, ByteView bytes) {
  // Returns 0 on success or the errno value of the failed write.
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write that takes no bytes makes no progress, so EIO ends what would otherwise loop
    // forever.
    if (n == 0) return EIO;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

NewFile::NewFile(NewFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    // The descriptor already held is closed first, and any close error is dropped here.
    close();
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

NewFile::~NewFile() { close(); }

Status NewFile::write(ByteView bytes) {
  // A handle of -1 means the file was closed or moved from, which is reported as EBADF.
  if (handle_ < 0) return osError("write", path_, EBADF);
  if (int err = writeAll(static_cast<int>(handle_), bytes)) return osError("write", path_, err);
  return {};
}

Status NewFile::sync() {
  if (handle_ < 0) return osError("sync", path_, EBADF);
  if (::fsync(static_cast<int>(handle_)) != 0) return osError("sync", path_, errno);
  return {};
}

Status NewFile::close() {
  if (handle_ < 0) return {};
  // The handle is cleared before ::close, so a second close() returns success without touching the
  // descriptor.
  int fd = static_cast<int>(std::exchange(handle_, -1));
  // The descriptor is gone even when close reports an error; never retry.
  if (::close(fd) != 0 && errno != EINTR) return osError("close", path_, errno);
  return {};
}

Result<NewFile> createNewFile(const std::string& path) {
  // O_EXCL makes the open fail when anything already exists at the path, and 0600 gives access
  // only to the owner.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return osError("open", path, errno);
  NewFile f;
  f.handle_ = fd;
  f.path_ = path;
  return f;
}

Status createDirectories(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    // An existing path that is not a folder is reported as ENOTDIR.
    return osError("mkdir", path, ENOTDIR);
  }
  std::string parent = parentOf(path);
  // Ancestors are made first, so "a/b/c" creates "a", then "a/b", then "a/b/c". Checking parent
  // against path stops the recursion at "/", whose parent is itself.
  if (!parent.empty() && parent != path) {
    Status made = createDirectories(parent);
    if (!made) return made;
  }
  if (::mkdir(path.c_str(), 0700) != 0) {
    int err = errno;
    // Someone else may have made it in the meantime.
    if (isDirectory(path)) return {};
    return osError("mkdir", path, err);
  }
  return {};
}

Status writeFile(const std::string& path, ByteView bytes) {
  // Unlike createNewFile, an existing file is opened and truncated, then overwritten.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return osError("open", path, errno);
  int err = writeAll(fd, bytes);
  // A close error is reported only when every write succeeded, so the first error is the one
  // returned.
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  if (err) return osError("write", path, err);
  return {};
}

Result<Bytes> readFile(const std::string& path, bool* notFound) {
  // notFound becomes true only when open fails with ENOENT; read errors leave it false.
  if (notFound) *notFound = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (notFound) *notFound = err == ENOENT;
    return osError("open", path, err);
  }
  Bytes data;
  struct stat st;
  // One allocation for regular files; reading goes on past the stated size
  // in case the file grew.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    data.resize(static_cast<std::size_t>(st.st_size));
  std::size_t used = 0;
  std::uint8_t more[8192];
  for (;;) {
    // Reading goes into the presized buffer until it is full, then 8 KiB at a time appended. For a
    // stat size of 100 on a file grown to 150, the first read fills 100 and the next appends 50.
    bool full = used == data.size();
    std::uint8_t* into = full ? more : data.data() + used;
    std::size_t room = full ? sizeof more : data.size() - used;
    ssize_t n = ::read(fd, into, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return osError("read", path, err);
    }
    if (n == 0) break;
    if (full) data.insert(data.end(), more, more + n);
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Shrinks the buffer when the file held fewer bytes than stat reported.
  data.resize(used);
  return data;
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return osError("remove", path, errno);
  return {};
}

Result<std::vector<std::string>> listDirectory(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return osError("open", path, errno);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error, so errno is cleared first and checked
    // afterwards to tell the two apart.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) break;
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  int err = errno;
  ::closedir(dir);
  if (err) return osError("readdir", path, err);
  return names;
}

Status syncDirectory(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return osError("open", path, errno);
  int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  // Some file systems cannot flush a folder at all; there is nothing more
  // to do on them.
  if (err && err != EINVAL && err != EBADF) return osError("sync", path, err);
  return {};
}

}  // namespace tavix::platform
