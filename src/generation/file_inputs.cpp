/*
 * Finds parameter values that name local files, and reads such files for upload under a size cap.
 * FindFileInputs walks the given parameters alongside the model's declared ones, descending into
 * nested objects, and sorts text values by their leading "@". A value of "@path" is an upload,
 * "@@" escapes a literal "@", and a plain value naming an existing regular file is only collected
 * as a lookalike. InputFile opens a path once, then checks and reads through that one descriptor;
 * SniffMediaType guesses a media type from leading bytes.
 */
#include "generation/file_inputs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/fs.hpp"

namespace lumora::generation {
namespace {

bool takesText(const std::string& type) {
  const auto options = ParamTypeOptions(type);
  // A parameter takes text when "string" is among the options ParamTypeOptions gives for its
  // declared type.
  return std::find(options.begin(), options.end(), "string") != options.end();
}

bool isRegularFile(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void walk(Params& params, const std::vector<models::ModelParam>& declared,
          const std::string& prefix, FileInputs& found) {
  for (const auto& param : declared) {
    auto it = params.find(param.name);
    // Declared parameters the caller did not set are skipped, and set parameters that are not
    // declared are never visited.
    if (it == params.end()) continue;
    const std::string name = prefix + param.name;
    if (auto* nested = std::get_if<Params>(&it->second.value)) {
      // Nested names are dotted: a child "mask" under "image" is reported as "image.mask".
      walk(*nested, param.children, name + ".", found);
      continue;
    }
    auto* text = std::get_if<std::string>(&it->second.value);
    if (text == nullptr || !takesText(param.type)) continue;
    if (text->starts_with("@@")) {
      // Removing one "@" turns "@@foo" into the literal value "@foo", which is not uploaded.
      text->erase(0, 1);
    } else if (text->starts_with("@")) {
      // The upload holds a pointer to the value string inside `params`, so it is valid only as
      // long as that element is.
      found.uploads.push_back({name, text->substr(1), text});
    } else if (isRegularFile(*text)) {
      // A value that merely names an existing regular file stays as text and is only recorded as a
      // lookalike.
      found.lookalikes.push_back(*text);
    }
  }
}

Error fileError(const std::string& path, const std::string& reason) {
  return Error("cannot upload " + path + ": " + reason);
}

}  // namespace

FileInputs FindFileInputs(Params& params, const std::vector<models::ModelParam>& declared) {
  FileInputs found;
  walk(params, declared, "", found);
  return found;
}

namespace {

class InputFile {
 public:
  explicit InputFile(const std::string& path) : path_(path) {
    // Non-blocking, so that opening a FIFO without a writer cannot hang.
    if (!path.empty()) fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    // errno is saved right after open so that Check can report the open failure later.
    open_error_ = errno;
  }
  ~InputFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // The size of the file once it is known to be a readable regular file within the cap.
  Result<std::uint64_t> Check(std::uint64_t max_bytes) const {
    // A bare "@" gives an empty path, which is reported with a quoted empty name.
    if (path_.empty()) return Fail(fileError("\"\"", "no file named after @"));
    if (fd_ < 0) return Fail(fileError(path_, fs::ErrnoText(open_error_)));
    struct stat st;
    // fstat checks the opened descriptor itself, so the file that is checked is the file that is
    // read.
    if (::fstat(fd_, &st) != 0) return Fail(fileError(path_, fs::ErrnoText(errno)));
    // Directories, FIFOs and devices are rejected here.
    if (!S_ISREG(st.st_mode)) return Fail(fileError(path_, "not a regular file"));
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return Fail(tooLarge(max_bytes));
    return static_cast<std::uint64_t>(st.st_size);
  }

  Result<std::string> Read(std::uint64_t max_bytes) const {
    auto size = Check(max_bytes);
    if (!size) return Fail(std::move(size).error());
    std::string data;
    // The fstat size only presizes the buffer; the read loop decides the real length.
    data.reserve(static_cast<std::size_t>(*size));
    char buffer[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0) {
        // EAGAIN is retried because the descriptor was opened non-blocking.
        if (errno == EINTR || errno == EAGAIN) continue;
        return Fail(fileError(path_, fs::ErrnoText(errno)));
      }
      if (n == 0) break;
      // The file may grow while it is read.
      if (data.size() + static_cast<std::size_t>(n) > max_bytes) return Fail(tooLarge(max_bytes));
      data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
  }

 private:
  Error tooLarge(std::uint64_t max_bytes) const {
    // Whole mebibytes are shown as MiB and anything else in bytes: a cap of 10485760 reads "larger
    // than 10 MiB", and 1000 reads "larger than 1000 bytes".
    const bool whole = max_bytes % (std::uint64_t{1} << 20) == 0;
    return fileError(path_, "larger than " + (whole ? std::to_string(max_bytes >> 20) + " MiB"
                                                    : std::to_string(max_bytes) + " bytes"));
  }

  std::string path_;
  int fd_ = -1;
  int open_error_ = 0;
};

}  // namespace

Status CheckInputFile(const std::string& path, std::uint64_t max_bytes) {
  // The temporary InputFile closes its descriptor when this statement ends.
  auto size = InputFile(path).Check(max_bytes);
  if (!size) return Fail(std::move(size).error());
  return {};
}

Result<std::string> ReadInputFile(const std::string& path, std::uint64_t max_bytes) {
  return InputFile(path).Read(max_bytes);
}

std::string SniffMediaType(std::string_view data) {
  // at() is false when data is too short for the pattern, so short input never reads out of range.
  auto at = [&](std::size_t offset, std::string_view magic) {
    return data.size() >= offset + magic.size() && data.substr(offset, magic.size()) == magic;
  };
  if (at(0, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (at(0, "\xff\xd8\xff")) return "image/jpeg";
  if (at(0, "GIF87a") || at(0, "GIF89a")) return "image/gif";
  if (at(0, "RIFF") && at(8, "WEBP")) return "image/webp";
  if (at(0, "RIFF") && at(8, "WAVE")) return "audio/wav";
  // The longer "ftypqt" match is tested first, because the plain "ftyp" test would also match it.
  if (at(4, "ftypqt")) return "video/quicktime";
  if (at(4, "ftyp")) return "video/mp4";
  if (at(0, "\x1a\x45\xdf\xa3")) return "video/webm";
  if (at(0, "ID3") || at(0, "\xff\xfb") || at(0, "\xff\xf3")) return "audio/mpeg";
  if (at(0, "OggS")) return "audio/ogg";
  if (at(0, "fLaC")) return "audio/flac";
  // Unrecognised data gives an empty string.
  return "";
}

}  // namespace lumora::generation
