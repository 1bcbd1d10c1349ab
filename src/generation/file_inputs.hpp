#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "generation/params.hpp"
#include "models/records.hpp"
#include "platform/result.hpp"

// Local files as parameter values: `--param image=@cat.png` names a file to
// upload, whose address then becomes the value.
namespace lumora::generation {

// Files larger than this are refused before anything is read into memory.
inline constexpr std::uint64_t kMaxInputFileBytes = std::uint64_t{50} << 20;

// A text parameter whose value names a local file.
struct FileInput {
  std::string name;    // the parameter's dotted name, for messages
  std::string path;    // the file, as typed after "@"
  std::string* value;  // the coerced value that the file's address replaces
};

// What FindFileInputs found in the coerced parameters.
struct FileInputs {
  std::vector<FileInput> uploads;
  // Values without "@" that name an existing regular file (for a warning).
  std::vector<std::string> lookalikes;
};

// Walks the parameters whose declared type takes text ("string", or
// alternatives that include it), nested objects included. "@path" values
// become uploads; "@@..." values lose their first "@" and are sent as text.
// The pointers stay valid while `params` is not changed otherwise.
FileInputs FindFileInputs(Params& params, const std::vector<models::ModelParam>& declared);

// Fails as ReadInputFile would, without reading the content.
Status CheckInputFile(const std::string& path, std::uint64_t max_bytes = kMaxInputFileBytes);

// The content of a regular file of at most `max_bytes`. Fails, naming the
// path, for a file that is missing, unreadable, not a regular file (a FIFO,
// a device, a directory) or larger than the cap.
Result<std::string> ReadInputFile(const std::string& path,
                                  std::uint64_t max_bytes = kMaxInputFileBytes);

// The content type of a file recognised by its first bytes: pictures (PNG,
// JPEG, GIF, WebP), video (MP4/QuickTime, WebM) and audio (WAV, MP3, Ogg,
// FLAC); empty when unknown.
std::string SniffMediaType(std::string_view data);

}  // namespace lumora::generation
