/*
 * Saves a command's results into a directory: it streams downloads, raw bytes and Base64 pictures
 * into a hidden temporary file, then publishes that file under the first free `<stem>-<n><ext>`
 * name. Each save goes through a TempFile, which is created, written, then either published or
 * removed when it goes away. A process-wide buffer records one temporary path so that a fatal
 * signal can remove it. Downloads share a Pending record among the HTTP sink, the rewind hook and
 * the completion callback, and the completion callback reports the outcome in a fixed order.
 * CheckDir probes the directory ahead of time and clears temporaries left by killed runs.
 */
#include "save/saver.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <array>
#include <map>

#include "buildinfo/buildinfo.hpp"
#include "platform/format.hpp"
#include "platform/fs.hpp"
#include "platform/http.hpp"
#include "platform/mime.hpp"
#include "platform/url.hpp"
#include "service/service.hpp"

namespace lumora::save {
namespace {

// Publish tries names up to `<base>-9999<ext>` before giving up.
constexpr int kMaxNameAttempts = 10'000;

// The temporary file being written, so that Ctrl-C or a termination signal
// removes it instead of leaving a partial download behind.
char pending_temp[4096];

void removePendingAndDie(int signal_number) {
  // The handler only unlinks, restores the default action and re-raises, so the process still ends
  // with the status of the signal it received.
  if (pending_temp[0] != '\0') ::unlink(pending_temp);
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Makes `path` the file a fatal signal removes, when no other is and the
// signals still end the process. A command that handles them itself (a batch
// winding down) is left its handlers: it removes its files as it unwinds, as
// does every download after the first of several at once.
bool claimSignalCleanup(const std::string& path) {
  // The path must fit with its terminating NUL, and only the first of several concurrent downloads
  // can claim the buffer.
  if (pending_temp[0] != '\0' || path.size() >= sizeof pending_temp) return false;
  for (int signal_number : kCleanupSignals) {
    struct sigaction current {};
    // Every signal is checked before any handler is installed, so the claim is all or nothing.
    if (::sigaction(signal_number, nullptr, &current) != 0) return false;
    if ((current.sa_flags & SA_SIGINFO) != 0 ||
        (current.sa_handler != SIG_DFL && current.sa_handler != removePendingAndDie)) {
      return false;
    }
  }
  // The copy of `size() + 1` bytes includes the NUL terminator.
  std::memcpy(pending_temp, path.c_str(), path.size() + 1);
  for (int signal_number : kCleanupSignals) std::signal(signal_number, removePendingAndDie);
  return true;
}

class TempFile {
 public:
  explicit TempFile(const std::string& dir) {
    // Created like any new file, 0666 less the umask, so that a private umask
    // keeps the download private in a shared directory.
    auto fd = fs::CreateUniqueFile(fs::Join({dir, ".lumora-save-"}), 0666, path_);
    if (!fd) {
      open_error_ = fd.error().text();
      return;
    }
    fd_ = *fd;
    // Held while the file is written: a later run removes the file only when
    // no live process holds it (a run killed mid-download leaves it behind).
    ::flock(fd_, LOCK_EX | LOCK_NB);
    removed_by_signal_ = claimSignalCleanup(path_);
  }
  ~TempFile() {
    // The file is closed before it is unlinked. If it was never published, its name is removed
    // even after a failed Publish, and the signal claim is released so the next download can take
    // it.
    if (fd_ >= 0) ::close(fd_);
    if (!published_) ::unlink(path_.c_str());
    if (removed_by_signal_) pending_temp[0] = '\0';
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  Status OpenStatus() const {
    if (fd_ >= 0) return {};
    return Fail(open_error_);
  }

  bool Write(std::string_view data) {
    // Loops over partial writes, and an interrupted write is simply retried.
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        error_ = errno;
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Drops what was written, for a download that starts over.
  bool Truncate() {
    // Both the size and the file offset are reset; without the seek, the next write would land at
    // the old offset and leave a hole of zeros.
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) {
      error_ = errno;
      return false;
    }
    return true;
  }

  Status WriteError() const { return Fail("write " + path_ + ": " + fs::ErrnoText(error_)); }

  // Moves the finished file to the first free name `<base><ext>`,
  // `<base>-1<ext>`, ...; an existing file is never replaced.
  Result<std::string> Publish(const std::string& dir, const std::string& base,
                              const std::string& ext) {
    // The data is flushed before any name is given to it. fd_ is set to -1 on both paths so the
    // destructor does not close it again.
    if (::fsync(fd_) != 0 || ::close(fd_) != 0) {
      const int err = errno;
      fd_ = -1;
      return Fail("write " + path_ + ": " + fs::ErrnoText(err));
    }
    fd_ = -1;
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
      const std::string name = base + (attempt == 0 ? "" : "-" + std::to_string(attempt)) + ext;
      const std::string target = fs::Join({dir, name});
      int rc = ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
      // EINVAL or ENOSYS means the no-replace rename is unavailable here; any other error is
      // judged below by the errno it left.
      if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
        // File systems without the no-replace rename still refuse an
        // existing name for a hard link.
        rc = ::link(path_.c_str(), target.c_str());
        if (rc == 0) ::unlink(path_.c_str());
      }
      if (rc == 0) {
        published_ = true;
        return target;
      }
      // Only EEXIST moves on to the next suffix; any other error ends the attempt, and the
      // destructor then removes the temporary file.
      if (errno != EEXIST) {
        return Fail("rename " + path_ + " " + target + ": " + fs::ErrnoText(errno));
      }
    }
    return Fail("no free file name for " + fs::Join({dir, base + ext}));
  }

 private:
  std::string path_;
  int fd_ = -1;
  int error_ = 0;
  std::string open_error_;
  bool published_ = false;
  bool removed_by_signal_ = false;
};

std::string byteText(std::uint64_t bytes) {
  char buffer[32];
  if (bytes < 1024) {
    std::snprintf(buffer, sizeof buffer, "%llu B", static_cast<unsigned long long>(bytes));
  } else if (bytes < (1u << 20)) {
    std::snprintf(buffer, sizeof buffer, "%.1f KiB", static_cast<double>(bytes) / 1024);
  } else if (bytes < (1u << 30)) {
    std::snprintf(buffer, sizeof buffer, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  } else {
    std::snprintf(buffer, sizeof buffer, "%.2f GiB", static_cast<double>(bytes) / (1 << 30));
  }
  return buffer;
}

// One line redrawn in place: name, bytes so far, total when known, rate.
class ProgressBar {
 public:
  ProgressBar(std::ostream* err, std::string label) : err_(err), label_(std::move(label)) {}

  // Redraws are throttled to one per 100 ms unless `force` is set. With no stream, or before the
  // first draw, nothing is printed.
  void Update(std::uint64_t done, std::uint64_t total, bool force = false) {
    if (err_ == nullptr) return;
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - last_draw_ < std::chrono::milliseconds(100)) return;
    last_draw_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    // "\r\x1b[K" returns to the start of the line and erases it, so each draw replaces the
    // previous one.
    std::string line = "\r\x1b[K" + label_ + "  " + byteText(done);
    if (total > 0) {
      line += " / " + byteText(total);
      const int width = 20;
      // A 20-cell bar: 5 of 10 bytes fills 10 cells. `done` is capped at `total` so the bar never
      // overflows when a server sends more than its Content-Length.
      const int filled = static_cast<int>(static_cast<double>(std::min(done, total)) /
                                          static_cast<double>(total) * width);
      line += "  [" + std::string(static_cast<std::size_t>(filled), '#') +
              std::string(static_cast<std::size_t>(width - filled), ' ') + "]";
    }
    // The rate is the average since construction, not the recent speed.
    if (seconds > 0) line += "  " + byteText(static_cast<std::uint64_t>(done / seconds)) + "/s";
    *err_ << line << std::flush;
    drawn_ = true;
  }

  void Clear() {
    if (err_ != nullptr && drawn_) *err_ << "\r\x1b[K" << std::flush;
  }

 private:
  std::ostream* err_;
  std::string label_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_draw_{};
  bool drawn_ = false;
};

bool isShortAlnum(std::string_view text) {
  // Accepts only 1 to 10 ASCII letters or digits, so a URL suffix such as "tar.gz?x" or a long
  // token never becomes an extension.
  if (text.empty() || text.size() > 10) return false;
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string extensionForType(std::string_view content_type) {
  // Parameters after ';' are dropped before lookup, so "Image/PNG; charset=x" looks up
  // "image/png". An unknown type gives an empty string, and ExtensionFor then falls back to the
  // URL.
  std::string type =
      format::Lower(format::TrimSpace(content_type.substr(0, content_type.find(';'))));
  static const std::map<std::string, std::string, std::less<>> kKnown = {
      {"image/png", ".png"},         {"image/jpeg", ".jpg"},  {"image/webp", ".webp"},
      {"image/gif", ".gif"},         {"video/mp4", ".mp4"},   {"video/webm", ".webm"},
      {"video/quicktime", ".mov"},   {"audio/mpeg", ".mp3"},  {"audio/mp3", ".mp3"},
      {"audio/wav", ".wav"},         {"audio/x-wav", ".wav"}, {"audio/ogg", ".ogg"},
      {"audio/flac", ".flac"},       {"audio/aac", ".aac"},   {"audio/mp4", ".m4a"},
      {"application/json", ".json"}, {"text/plain", ".txt"},  {"model/gltf-binary", ".glb"},
  };
  if (auto it = kKnown.find(type); it != kKnown.end()) return it->second;
  return "";
}

constexpr char kTempPrefix[] = ".lumora-save-";
constexpr char kProbePrefix[] = ".lumora-probe-";

// A file of ours younger than this may have been made a moment ago by a run
// that has not taken its lock yet.
constexpr std::int64_t kStaleAfterSeconds = 10;

// Removes the temporary files of earlier runs that were killed while writing
// into `dir`: files with our prefixes, older than a few seconds, and (for the
// downloads) not locked by a live process.
void removeStaleTemps(const std::string& dir) {
  // A directory that cannot be listed is skipped silently; cleanup is best effort.
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return;
  const int dir_fd = ::dirfd(listing);
  const std::int64_t now = static_cast<std::int64_t>(::time(nullptr));
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    const bool temp = name.starts_with(kTempPrefix);
    if (!temp && !name.starts_with(kProbePrefix)) continue;
    // O_NOFOLLOW leaves symbolic links alone, and O_NONBLOCK keeps a FIFO with a matching name
    // from blocking the open.
    const int fd = ::openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat info {};
    // Download temporaries must also take the lock without waiting, which succeeds only when no
    // live process holds it. Probe files are judged by age alone.
    const bool stale = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                       now - static_cast<std::int64_t>(info.st_mtime) >= kStaleAfterSeconds &&
                       (!temp || ::flock(fd, LOCK_EX | LOCK_NB) == 0);
    if (stale) ::unlinkat(dir_fd, entry->d_name, 0);
    ::close(fd);
  }
  ::closedir(listing);
}

}  // namespace

// Sizes from the directory are summed in one pass, then the non-kept files are removed oldest
// first until the total fits.
void PruneOldest(const std::string& dir, std::uint64_t max_bytes,
                 const std::vector<std::string>& keep) {
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return;
  const int dir_fd = ::dirfd(listing);
  struct File {
    std::string name;
    std::int64_t mtime_ns;
    std::uint64_t size;
  };
  std::vector<File> files;
  std::uint64_t total = 0;
  while (const dirent* entry = ::readdir(listing)) {
    struct stat info {};
    if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode)) {
      continue;
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    // Kept files count toward the total but are never candidates. With max 10, kept 6, and others
    // of 4 (oldest) and 3, the total of 13 drops to 9 after one removal.
    total += size;
    const std::string path = fs::Join({dir, entry->d_name});
    if (std::find(keep.begin(), keep.end(), path) != keep.end()) continue;
    files.push_back({entry->d_name,
                     static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 +
                         info.st_mtim.tv_nsec,
                     size});
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) {
    // Ties in modification time are broken by name, so the order of removal is deterministic.
    return a.mtime_ns != b.mtime_ns ? a.mtime_ns < b.mtime_ns : a.name < b.name;
  });
  for (const File& file : files) {
    if (total <= max_bytes) break;
    // ENOENT counts as removed, because another run has already taken the file away.
    if (::unlinkat(dir_fd, file.name.c_str(), 0) == 0 || errno == ENOENT) total -= file.size;
  }
  ::closedir(listing);
}

std::string SafeStem(std::string_view text) {
  std::string out;
  // Only the first 128 characters are used; "a b/c" becomes "a_b_c".
  for (char c : text.substr(0, 128)) {
    const bool keep = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    out += keep ? c : '_';
  }
  return out.empty() ? "file" : out;
}

std::string ExtensionFor(std::string_view content_type, std::string_view url) {
  if (std::string ext = extensionForType(content_type); !ext.empty()) return ext;
  if (auto parsed = url::Parse(std::string(url))) {
    const std::string& path = parsed->path;
    // rfind of npos plus one wraps to 0, so a path without '/' is taken whole.
    const std::string_view last = std::string_view(path).substr(path.rfind('/') + 1);
    const auto dot = last.rfind('.');
    // `dot > 0` means a leading dot, as in ".hidden", is not an extension; "/a/clip.MP4" gives
    // ".mp4".
    if (dot != std::string_view::npos && dot > 0 && isShortAlnum(last.substr(dot + 1))) {
      return "." + format::Lower(last.substr(dot + 1));
    }
  }
  return ".bin";
}

std::string SniffImageType(std::string_view data) {
  if (data.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (data.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (data.starts_with("GIF87a") || data.starts_with("GIF89a")) return "image/gif";
  // Twelve bytes are required because the WebP tag sits at offsets 8 to 11.
  if (data.size() >= 12 && data.starts_with("RIFF") && data.substr(8, 4) == "WEBP") {
    return "image/webp";
  }
  return "";
}

namespace {

constexpr std::int8_t kInvalid = -1;
constexpr std::int8_t kSkipped = -2;  // white space
constexpr std::int8_t kPadding = -3;

// The value of each byte in the Base64 alphabet, or what else it is.
constexpr std::array<std::int8_t, 256> kBase64Values = [] {
  std::array<std::int8_t, 256> values{};
  values.fill(kInvalid);
  for (int i = 0; i < 26; ++i) {
    values['A' + i] = static_cast<std::int8_t>(i);
    values['a' + i] = static_cast<std::int8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) values['0' + i] = static_cast<std::int8_t>(52 + i);
  values['+'] = 62;
  values['/'] = 63;
  values['='] = kPadding;
  for (unsigned char c : {'\n', '\r', ' ', '\t'}) values[c] = kSkipped;
  return values;
}();

}  // namespace

bool Base64Decoder::Feed(std::string_view text, std::string& out) {
  // Six bits a character: at most three bytes for four, and the bits held over.
  const std::size_t start = out.size();
  // The reserve covers the worst case: up to 6 held-over bits plus 6 per character. A 10-character
  // feed reserves 9 bytes and produces at most 8. The excess is trimmed at the end.
  out.resize(start + text.size() / 4 * 3 + 3);
  char* dst = out.data() + start;
  const auto* src = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = src + text.size();
  bool ok = true;
  while (src < end) {
    // Four characters of the alphabet at a byte boundary make three bytes at once.
    if (bits_ == 0 && !padding_ && end - src >= 4) {
      const int a = kBase64Values[src[0]];
      const int b = kBase64Values[src[1]];
      const int c = kBase64Values[src[2]];
      const int d = kBase64Values[src[3]];
      // All four values are non-negative only when the OR of them is, because every marker has its
      // sign bit set. Values 0, 0, 0, 1 give the bytes 0, 0, 1.
      if ((a | b | c | d) >= 0) {
        const auto v = static_cast<std::uint32_t>((a << 18) | (b << 12) | (c << 6) | d);
        dst[0] = static_cast<char>((v >> 16) & 0xff);
        dst[1] = static_cast<char>((v >> 8) & 0xff);
        dst[2] = static_cast<char>(v & 0xff);
        dst += 3;
        src += 4;
        continue;
      }
    }
    const int value = kBase64Values[*src++];
    if (value == kSkipped) continue;
    // Repeated '=' and white space after it are accepted; any data character after padding fails.
    if (value == kPadding) {
      padding_ = true;
      continue;
    }
    if (value == kInvalid || padding_) {
      ok = false;
      break;
    }
    // Older high bits shift out of the 32-bit buffer harmlessly, since only the lowest `bits_`
    // bits are still pending.
    buffer_ = (buffer_ << 6) | static_cast<std::uint32_t>(value);
    bits_ += 6;
    if (bits_ >= 8) {
      bits_ -= 8;
      *dst++ = static_cast<char>((buffer_ >> bits_) & 0xff);
    }
  }
  // The string is cut back to the bytes actually written, which also drops the extra reserve after
  // a failure.
  out.resize(static_cast<std::size_t>(dst - out.data()));
  return ok;
}

Result<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  Base64Decoder decoder;
  // Finished rejects input that ends on a lone sixth-bit character. Two characters leave 4 bits
  // and count as complete, because padding is optional.
  if (!decoder.Feed(text, out) || !decoder.Finished()) return Fail("invalid Base64 data");
  return out;
}

Status CheckDir(const std::string& dir) {
  if (dir.empty()) return Fail("--save needs a directory");
  // A dangling link is reported with its own message before the directory is created.
  if (fs::IsSymlink(dir) && !fs::Exists(dir)) {
    return Fail("mkdir " + dir + ": a symbolic link to a missing target");
  }
  LUMORA_TRY(fs::MkdirAll(dir, 0755));
  std::string probe = fs::Join({dir, ".lumora-probe-XXXXXX"});
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) return Fail("write " + dir + ": " + fs::ErrnoText(errno));
  // One page, so that a file system without room for a single block says so now.
  const std::string page(4096, '\0');
  std::size_t done = 0;
  int error = 0;
  while (done < page.size()) {
    const ssize_t n = ::write(fd, page.data() + done, page.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // A failed close counts as a write failure, because some file systems report errors only then.
  // The probe is unlinked in every case.
  if (::close(fd) != 0 && error == 0) error = errno;
  ::unlink(probe.c_str());
  if (error != 0) return Fail("write " + dir + ": " + fs::ErrnoText(error));
  // Cleanup runs only after the directory is known to be writable.
  removeStaleTemps(dir);
  return {};
}

Result<Saver> Saver::Open(std::string dir, http::Session& session, std::ostream& err,
                          bool progress_bar) {
  // Unlike CheckDir, this writes no probe and removes nothing stale.
  if (dir.empty()) return Fail("--save needs a directory");
  if (auto made = fs::MkdirAll(dir, 0755); !made) return Fail(std::move(made).error());
  return Saver(std::move(dir), session, err, progress_bar);
}

void Saver::SetLimits(std::uint64_t max_bytes, long stall_timeout_ms) {
  max_bytes_ = max_bytes;
  stall_timeout_ms_ = stall_timeout_ms;
}

Status Saver::Write(std::string_view data, std::string_view content_type, std::string_view stem,
                    int n) {
  TempFile temp(dir_);
  LUMORA_TRY(temp.OpenStatus());
  // An early return leaves `temp` to remove its file, so a failure leaves nothing behind.
  if (!temp.Write(data)) return temp.WriteError();
  auto path = temp.Publish(dir_, std::string(stem) + "-" + std::to_string(n),
                           ExtensionFor(content_type, ""));
  if (!path) return Fail(std::move(path).error());
  *err_ << "Saved: " << *path << "\n" << std::flush;
  saved_.push_back(std::move(*path));
  return {};
}

Status Saver::WriteBase64(std::string_view text, std::string_view content_type,
                          std::string_view stem, int n) {
  TempFile temp(dir_);
  LUMORA_TRY(temp.OpenStatus());
  // Decoded a block at a time, so that a large picture is never held twice.
  constexpr std::size_t kBlock = 256 * 1024;
  Base64Decoder decoder;
  std::string block;
  std::string type;
  bool first = true;
  while (!text.empty()) {
    // Each piece of 256 KiB characters decodes to at most 192 KiB, and the decoder carries partial
    // bits across pieces.
    const std::string_view piece = text.substr(0, kBlock);
    text.remove_prefix(piece.size());
    block.clear();
    if (!decoder.Feed(piece, block)) return Fail(ErrorKind::kProtocol, "invalid Base64 data");
    // Only the first non-empty decoded block is sniffed, and a recognized picture type takes
    // precedence over the declared content type.
    if (first && !block.empty()) {
      type = SniffImageType(block);
      first = false;
    }
    if (!temp.Write(block)) return temp.WriteError();
  }
  if (!decoder.Finished()) return Fail(ErrorKind::kProtocol, "invalid Base64 data");
  if (type.empty()) type = content_type;
  auto path =
      temp.Publish(dir_, std::string(stem) + "-" + std::to_string(n), ExtensionFor(type, ""));
  if (!path) return Fail(std::move(path).error());
  *err_ << "Saved: " << *path << "\n" << std::flush;
  saved_.push_back(std::move(*path));
  return {};
}

// One download in flight: its file, its progress and what its sink saw.
struct Saver::Pending {
  // `base` is copied into the bar before it is moved into the member. This relies on the members
  // being declared in this order.
  Pending(const std::string& dir, std::ostream* bar_stream, std::string base_name)
      : temp(dir), bar(bar_stream, base_name), base(std::move(base_name)) {}
  TempFile temp;
  ProgressBar bar;
  std::string base;
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  // These flags record why the sink failed, so the completion callback can report the file's
  // reason instead of the transfer's error.
  bool too_large = false;
  bool write_failed = false;
};

http::Transfer Saver::StartDownload(const std::string& url, std::string_view stem, int n,
                                    Downloaded done) {
  const std::string quoted = format::Quote(url);
  const auto parsed = url::Parse(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) {
    done(Fail("failed to download " + quoted + ": not an http or https URL"));
    return {};
  }
  // Shared by the sink, the rewind hook and the completion callback, so the file lives until the
  // last of them is gone.
  auto pending = std::make_shared<Pending>(dir_, progress_bar_ ? err_ : nullptr,
                                           std::string(stem) + "-" + std::to_string(n));
  if (auto opened = pending->temp.OpenStatus(); !opened) {
    done(Fail(std::move(opened).error()));
    return {};
  }

  http::Request request;
  request.url = url;
  // Only our own identification: the API key never goes to a download host.
  request.headers = {{"User-Agent", buildinfo::UserAgent()}};
  request.stall_timeout_ms = stall_timeout_ms_;
  if (retry_) request.retry = *retry_;
  // The sink sees 2xx answers only; the session keeps any other answer.
  const std::uint64_t max_bytes = max_bytes_;
  request.sink = [pending, max_bytes](const http::Response& head,
                                      std::string_view chunk) -> Status {
    Pending& p = *pending;
    // Content-Length is read only on the first call. After a rewind, `total` is already set and is
    // not read again. A missing length gives 0, so a limit of 100 and a length of 150 refuse the
    // download before any byte is written.
    if (p.received == 0 && p.total == 0) {
      p.total = http::ContentLength(head.headers).value_or(0);
      if (p.total > max_bytes) {
        p.too_large = true;
        return Fail(ErrorKind::kTooLarge, "too large");
      }
    }
    p.received += chunk.size();
    // Bodies without a length are checked as they arrive and refused once the received count
    // passes the limit.
    if (p.received > max_bytes) {
      p.too_large = true;
      return Fail(ErrorKind::kTooLarge, "too large");
    }
    if (!p.temp.Write(chunk)) {
      p.write_failed = true;
      return Fail("write failed");
    }
    p.bar.Update(p.received, p.total);
    return {};
  };
  // A retried download whose server ignores the Range starts the file over.
  request.rewind = [pending]() -> Status {
    if (!pending->temp.Truncate()) {
      pending->write_failed = true;
      return pending->temp.WriteError();
    }
    pending->received = 0;
    return {};
  };

  return session_->Start(
      std::move(request),
      [this, pending, url, quoted, done = std::move(done)](Result<http::Response>& response) {
        Pending& p = *pending;
        p.bar.Clear();
        // The sink's own failures are checked first, because they are what made the transfer fail.
        if (p.write_failed) return done(Fail(p.temp.WriteError().error()));
        if (p.too_large) {
          return done(
              Fail("failed to download " + quoted + ": larger than " + byteText(max_bytes_)));
        }
        // An answer that arrived with a non-2xx status is reported through its HTTP status.
        // Transport errors are handled next.
        if (response && (response->status < 200 || response->status >= 300)) {
          return done(Fail(Error::Wrap("failed to download " + quoted + ": ",
                                       service::StatusError(*response))));
        }
        if (!response) {
          return done(Fail(Error::Wrap("failed to download " + quoted + ": ", response.error())));
        }
        const std::string type = http::HeaderValue(response->headers, "Content-Type");
        // The extension comes from the final answer's Content-Type, falling back to the URL's
        // suffix.
        auto path = p.temp.Publish(dir_, p.base, ExtensionFor(type, url));
        if (!path) return done(Fail(std::move(path).error()));
        *err_ << "Saved: " << *path << "\n" << std::flush;
        // Captured `this`: the saver must not move before the callback runs.
        saved_.push_back(*path);
        done(std::move(*path));
      });
}

Status Saver::Download(const std::string& url, std::string_view stem, int n) {
  std::optional<Result<std::string>> outcome;
  const http::Transfer transfer =
      StartDownload(url, stem, n, [&](Result<std::string> path) { outcome = std::move(path); });
  // When StartDownload refused at once, the outcome is already set and the session is not run.
  if (!outcome) session_->Run({&transfer, 1});
  if (!*outcome) return Fail(std::move(*outcome).error());
  return {};
}

}  // namespace lumora::save
