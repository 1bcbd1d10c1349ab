/*
 * Wraps POSIX file operations for the program. Path helpers (Clean, Join, Dir) work on the text
 * alone and never touch the disk. Failures are worded as "op path: reason" through ErrnoText.
 * Reads can be size-limited and tell a missing file apart from an empty one. Writes replace a file
 * atomically through a synced temporary file in the same directory, and unique names come from a
 * random suffix retried on collision. DirLock holds an flock on a directory from Acquire until its
 * destructor closes the descriptor.
 */
#include "platform/fs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "platform/interrupt.hpp"

namespace lumora::fs {
namespace {

Error pathError(const char* op, const std::string& path, int errnum) {
  return Error(std::string(op) + " " + path + ": " + ErrnoText(errnum));
}

// Twelve characters from 36 give enough combinations that the retry loops below rarely need a
// second attempt.
std::string randomSuffix() {
  std::random_device rd;
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s;
  for (int i = 0; i < 12; ++i) s += kDigits[rd() % 36];
  return s;
}

}  // namespace

// Only an upper-case ASCII first letter is lowered, so messages read like "open x: no such file or
// directory".
std::string ErrnoText(int errnum) {
  std::string text = std::strerror(errnum);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// The cleaning is purely lexical, so symlinks are not resolved. Example: "a/./b/../../../c" keeps
// a and b, pops both, keeps the third ".." because the path is relative, and gives "../c"; "/.."
// gives "/", and "" gives ".".
std::string Clean(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  // Using <= lets the last part after the final slash be processed; pos = slash + 1 then passes
  // the end and stops the loop.
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels only a real name, never an earlier "..", and at the root it is dropped.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  if (out.empty()) out = ".";
  return out;
}

// Empty elements are skipped, and if all are empty the result is "" rather than "."; {"a", "",
// "../b"} joins to "a/../b" and cleans to "b".
std::string Join(const std::vector<std::string_view>& elements) {
  std::string joined;
  for (const auto element : elements) {
    if (element.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += element;
  }
  return joined.empty() ? joined : Clean(joined);
}

// The slash is kept so that "/x" cleans to "/" rather than ""; "a/b" gives "a", and "x" gives ".".
std::string Dir(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return Clean(path.substr(0, slash + 1));
}

// stat follows symlinks, so a dangling link is false here but true for LExists.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool LExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsSymlink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A symlink to a directory counts as a directory here, since stat follows it.
Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(pathError("mkdir", path, ENOTDIR));
  }
  const std::string parent = Dir(path);
  // Parents are created first; recursion stops at "." or "/", so "a/b/c" recurses to "a/b" and "a"
  // and then stops, and any failure is returned as is.
  if (parent != path && parent != "." && parent != "/") LUMORA_TRY(MkdirAll(parent, mode));
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // Someone else may have created it meanwhile; a directory is all we need.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(pathError("mkdir", path, err));
  }
  return {};
}

Status RemoveAll(const std::string& path) {
  std::error_code ec;
  // A missing path is not an error for remove_all, so this succeeds when there is nothing to
  // remove.
  std::filesystem::remove_all(path, ec);
  if (ec) return Fail(pathError("remove", path, ec.value()));
  return {};
}

Status Remove(const std::string& path) {
  // ::remove deletes a file or an empty directory.
  if (::remove(path.c_str()) != 0) return Fail(pathError("remove", path, errno));
  return {};
}

Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(Error("rename " + from + " " + to + ": " + ErrnoText(errno)));
  }
  return {};
}

Result<std::optional<std::string>> ReadFileIfExists(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file gives an empty optional, so callers can tell it apart from an empty file.
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(pathError("open", path, errno));
  }
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail(pathError("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(data));
}

Result<std::optional<std::string>> ReadRegularFile(const std::string& path, std::size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(pathError("open", path, errno));
  }
  // Closes the descriptor on every return below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(pathError("read", path, errno));
  if (S_ISDIR(st.st_mode)) return Fail(pathError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return Fail(Error(path + " is not a regular file"));
  std::string data;
  char buf[65536];
  // Up to max_bytes + 1 bytes are read, so one extra byte proves the file is too large; with a
  // limit of 10, an 11-byte file leaves the loop and fails.
  while (data.size() <= max_bytes) {
    const std::size_t want = std::min(sizeof buf, max_bytes + 1 - data.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(pathError("read", path, errno));
    }
    if (n == 0) return std::optional<std::string>(std::move(data));
    data.append(buf, static_cast<std::size_t>(n));
  }
  const std::size_t mib = std::size_t{1} << 20;
  // The limit is shown in MiB only when it is a whole non-zero number of them: 4194304 gives "4
  // MiB", and 1000 or 0 give bytes.
  const std::string limit = max_bytes % mib == 0 && max_bytes > 0
                                ? std::to_string(max_bytes / mib) + " MiB"
                                : std::to_string(max_bytes) + " bytes";
  return Fail(ErrorKind::kTooLarge, path + " is larger than " + limit);
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  // An interrupt in here would leave the temporary file (holding secrets, for
  // the credential file) behind; it is acted on once the rename is done.
  interrupt::Guard guard;
  // The temporary file sits in the target's directory so that the rename stays on one filesystem
  // and replaces the file in one step; mkostemp fills in the XXXXXX.
  std::string temp =
      Join({Dir(path), "." + std::filesystem::path(path).filename().string() + ".tmp-XXXXXX"});
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(pathError("open", temp, errno));
  auto abandon = [&](const char* op, int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return Fail(pathError(op, temp, err));
  };
  // The mode is set before any data is written.
  if (::fchmod(fd, mode) != 0) return abandon("chmod", errno);
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("write", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // Syncing before the rename means the new name never points at a file whose data has not reached
  // the disk.
  if (::fsync(fd) != 0) return abandon("sync", errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return Fail(pathError("close", temp, err));
  }
  // On any failure the temporary file is unlinked and the original file at `path` is left as it
  // was.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return Fail(Error("rename " + temp + " " + path + ": " + ErrnoText(err)));
  }
  return {};
}

Result<std::string> MakeUniqueDir(const std::string& prefix, mode_t mode) {
  for (int attempt = 0;; ++attempt) {
    std::string path = prefix + randomSuffix();
    if (::mkdir(path.c_str(), mode) == 0) return path;
    // Only EEXIST is retried, for at most 101 names.
    if (errno != EEXIST || attempt >= 100) return Fail(pathError("mkdir", path, errno));
  }
}

// `path` is set on every attempt, so on success it names the created file and on failure the last
// one tried; the caller owns the returned descriptor.
Result<int> CreateUniqueFile(const std::string& prefix, mode_t mode, std::string& path) {
  for (int attempt = 0;; ++attempt) {
    path = prefix + randomSuffix();
    // O_EXCL with O_NOFOLLOW makes an existing name, link or not, count as a collision instead of
    // being opened.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) return fd;
    if (errno != EEXIST || attempt >= 100) return Fail(pathError("open", path, errno));
  }
}

Result<DirLock> DirLock::Acquire(const std::string& path,
                                 std::optional<std::chrono::milliseconds> most) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(pathError("lock", path, errno));
  // The deadline is fixed before the first attempt; with no `most`, flock blocks and the deadline
  // is unused.
  const auto until = std::chrono::steady_clock::now() + most.value_or(std::chrono::milliseconds(0));
  while (::flock(fd, most ? LOCK_EX | LOCK_NB : LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // Polls every 10 ms until the deadline; a zero `most` makes exactly one non-blocking try.
    if (most && errno == EWOULDBLOCK) {
      if (std::chrono::steady_clock::now() < until) {
        ::usleep(10'000);
        continue;
      }
      ::close(fd);
      return Fail(ErrorKind::kTimeout, "lock " + path + ": held by another process for " +
                                           std::to_string(most->count()) + " ms");
    }
    const int err = errno;
    ::close(fd);
    return Fail(pathError("lock", path, err));
  }
  // The lock lasts as long as the descriptor stays open in the returned DirLock.
  return DirLock(fd);
}

DirLock::~DirLock() {
  // Closing the descriptor releases the flock; a negative fd_ is skipped.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace lumora::fs
