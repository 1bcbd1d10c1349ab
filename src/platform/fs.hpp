#pragma once

#include <chrono>
#include <optional>

#include <sys/types.h>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"

// File-system helpers whose failures read like "op PATH: reason", the reason
// being the system's description in lower case ("permission denied").
namespace lumora::fs {

// The system's description of an errno value, first letter in lower case.
std::string ErrnoText(int errnum);

// The path cleaned lexically: no doubled or trailing separators, "." and
// resolvable ".." elements removed; "." for an empty result.
std::string Clean(std::string_view path);

// The non-empty elements joined with "/" and cleaned; empty when all are empty.
std::string Join(const std::vector<std::string_view>& elements);

// The path without its last element, cleaned (".", "/" at the top).
std::string Dir(std::string_view path);

// Whether the path's status can be queried, following symbolic links.
bool Exists(const std::string& path);

// Whether something, a dangling symbolic link included, stands at the path.
bool LExists(const std::string& path);

// Whether a symbolic link stands at the path.
bool IsSymlink(const std::string& path);

// Creates the directory and its missing parents with `mode` (before the
// umask); succeeds when it already is a directory, fails with "mkdir PATH: reason".
Status MkdirAll(const std::string& path, mode_t mode);

// Removes the path and everything below it without following links; a missing
// path is no failure.
Status RemoveAll(const std::string& path);

// Removes one file, link or empty directory; fails with "remove PATH: reason".
Status Remove(const std::string& path);

// Renames, failing with "rename OLD NEW: reason".
Status Rename(const std::string& from, const std::string& to);

// Whole file content, or nothing when the file does not exist; other failures
// read "open PATH: reason" or "read PATH: reason".
Result<std::optional<std::string>> ReadFileIfExists(const std::string& path);

// The content of a regular file of at most `max_bytes`, or nothing when the
// path does not exist. The file is checked after opening (without blocking,
// so a FIFO cannot stall the reader) and read to at most `max_bytes` + 1
// bytes whatever its size claims. Fails with "open PATH: reason", "read PATH:
// reason" ("read PATH: is a directory" for a directory), "PATH is not a
// regular file" for anything else or, with kind kTooLarge, "PATH is larger
// than N MiB" (or "N bytes" for a limit that is no whole MiB).
Result<std::optional<std::string>> ReadRegularFile(const std::string& path, std::size_t max_bytes);

// Replaces the file through a temporary file in the same directory, so that
// readers see either the old or the new content, and gives it `mode` however
// open an older file was. SIGINT and SIGTERM are held back meanwhile, so that
// no temporary file is left behind (see interrupt::Guard); fails with the
// step's text.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Creates a fresh directory named `prefix` plus a random suffix, with `mode`
// before the umask; returns its path or "mkdir PATH: reason".
Result<std::string> MakeUniqueDir(const std::string& prefix, mode_t mode);

// Creates a fresh file named `prefix` plus a random suffix, open for writing
// and close-on-exec, with `mode` masked by the umask as every new file is;
// sets `path` and returns the descriptor, or fails with "open PATH: reason".
Result<int> CreateUniqueFile(const std::string& prefix, mode_t mode, std::string& path);

// An exclusive advisory lock (flock) on a directory, held until the object
// goes away; it waits while another process holds it.
class DirLock {
 public:
  // Fails with "lock PATH: reason". With `most`, waits at most that long
  // for another holder, then fails with kTimeout.
  static Result<DirLock> Acquire(const std::string& path,
                                 std::optional<std::chrono::milliseconds> most = std::nullopt);
  DirLock(DirLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DirLock& operator=(DirLock&&) = delete;
  ~DirLock();

 private:
  explicit DirLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace lumora::fs
