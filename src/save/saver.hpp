#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.hpp"
#include "platform/result.hpp"

// Saving a command's results into a directory the user names: downloads of
// output URLs and decoded pictures, under names the program makes.
namespace lumora::save {

// Downloads larger than this are refused rather than filling the disk.
inline constexpr std::uint64_t kMaxDownloadBytes = std::uint64_t{4} << 30;

class Saver {
 public:
  // Creates `dir` (0755, with parents) when it is missing. Downloads go
  // through `session`, which must outlive the saver. "Saved: PATH" lines go
  // to `err`; with `progress_bar` each download also draws a bar there.
  static Result<Saver> Open(std::string dir, http::Session& session, std::ostream& err,
                            bool progress_bar);

  // Downloads an http or https URL to `<stem>-<n><ext>`. The extension comes
  // from the answer's content type, else the URL's suffix, else ".bin". A
  // failure names the URL (and the HTTP status) and leaves no file behind.
  Status Download(const std::string& url, std::string_view stem, int n);

  // What became of one download: the saved path, or why there is none.
  using Downloaded = std::function<void(Result<std::string> path)>;

  // Starts the same download without waiting: it moves while the session
  // runs, and `done` is told from inside the session's Run (at once when the
  // URL or the file is refused, with an empty transfer returned). The saver
  // must stay where it is until every download it started is told.
  http::Transfer StartDownload(const std::string& url, std::string_view stem, int n,
                               Downloaded done);

  // Retries downloads by `policy` (resuming them where the server allows);
  // by default a download is tried once, as the session's settings say.
  void SetRetry(http::RetryPolicy policy) { retry_ = std::move(policy); }

  // Writes `data` to `<stem>-<n><ext>`, the extension taken from `content_type`.
  Status Write(std::string_view data, std::string_view content_type, std::string_view stem, int n);

  // Decodes the Base64 `text` into `<stem>-<n><ext>` a block at a time; the
  // extension is that of the picture's type when its first bytes tell it,
  // else of `content_type`. Fails on text that is not Base64 (ErrorKind::kProtocol),
  // leaving no file.
  Status WriteBase64(std::string_view text, std::string_view content_type, std::string_view stem,
                     int n);

  // The paths saved so far, in order.
  const std::vector<std::string>& Saved() const { return saved_; }

  // Limits for tests; the defaults suit real downloads.
  void SetLimits(std::uint64_t max_bytes, long stall_timeout_ms);

 private:
  Saver(std::string dir, http::Session& session, std::ostream& err, bool progress_bar)
      : dir_(std::move(dir)), session_(&session), err_(&err), progress_bar_(progress_bar) {}

  std::string dir_;
  http::Session* session_;
  std::ostream* err_;
  bool progress_bar_;
  std::uint64_t max_bytes_ = kMaxDownloadBytes;
  long stall_timeout_ms_ = 60'000;
  std::vector<std::string> saved_;
  std::optional<http::RetryPolicy> retry_;

  struct Pending;
};

// Checks, before anything is paid for, that results can be saved into `dir`:
// creates it (0755, with parents) when missing, then writes and removes a small
// probe file there, so that a file in the way, a read-only or full file system
// or a dangling link is found now. Fails with the reason. Temporary files
// left there by earlier runs that were killed mid-write (older than ten
// seconds and not locked by a live run) are removed.
Status CheckDir(const std::string& dir);

// A name from outside (a task ID) made safe as the start of a file name:
// letters, digits, "-" and "_" kept, everything else "_"; "file" when empty.
std::string SafeStem(std::string_view text);

// ".ext" for a content type ("image/png; charset=x" gives ".png"), else for
// the last path element of `url`, else ".bin". Only short alphanumeric
// extensions are taken from the URL.
std::string ExtensionFor(std::string_view content_type, std::string_view url);

// The content type of a picture recognised by its first bytes (PNG, JPEG,
// GIF, WebP); empty when unknown.
std::string SniffImageType(std::string_view data);

// Standard Base64 decoded piece by piece (padding optional, white space
// ignored).
class Base64Decoder {
 public:
  // Appends the bytes `text` completes to `out`; false on a character
  // outside the alphabet or one after the padding.
  bool Feed(std::string_view text, std::string& out);
  // False when the text fed ended inside a byte.
  bool Finished() const { return bits_ < 6; }

 private:
  std::uint32_t buffer_ = 0;
  int bits_ = 0;
  bool padding_ = false;
};

// Removes the oldest regular files directly in `dir` (by modification time)
// until the rest take at most `max_bytes`; files named in `keep` stay. Files
// that vanish meanwhile (another run pruning) are passed over.
void PruneOldest(const std::string& dir, std::uint64_t max_bytes,
                 const std::vector<std::string>& keep);

// Standard Base64 (padding optional, white space ignored); fails on any other character.
Result<std::string> DecodeBase64(std::string_view text);

}  // namespace lumora::save
