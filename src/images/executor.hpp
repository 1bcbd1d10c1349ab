#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "images/client.hpp"
#include "platform/result.hpp"

namespace lumora::images {

// Where `--save` puts the pictures: a directory, and the stream for the
// "Saved: PATH" lines. Pictures given as addresses are downloaded through the
// client's session. A picture that cannot be written there goes to
// `fallback_dir` (made 0700) instead, since it cannot be fetched again.
struct SaveTo {
  std::string dir;
  std::ostream* err = nullptr;
  std::string fallback_dir;  // empty: none
};

// Where the pictures of a run without `--save` are kept: every Base64
// picture goes to `outputs_dir` as `<stem>-<n>.<ext>` (a "Saved: PATH" line
// each on `err`), and the oldest files there are removed once it holds more
// than `outputs_max_bytes`. Pictures whose upload failed go to `unsaved_dir`
// (made 0700). An empty directory turns either off.
struct KeepTo {
  std::string outputs_dir;
  std::uint64_t outputs_max_bytes = 0;
  std::string stem;
  std::string unsaved_dir;
  std::ostream* err = nullptr;
  // Set when an upload failed after the generation: the paths of the
  // pictures kept (saved by --save, or put in `unsaved_dir`).
  bool upload_failed = false;
  std::vector<std::string> kept_after_upload;
};

// Writes the pictures of an answer to `<stem>-<n>.<ext>` files in the save
// directory (Base64 ones decoded, others downloaded through `session`). Every
// picture is tried; one that cannot be saved there is kept in the fallback
// directory, and the failures come back together, about
// Facts::Subject::kKeptElsewhere naming where. The paths
// written (fallback ones included) go to `saved_paths` when it is given.
Status SavePictures(http::Session& session, const GenerateResponse& response, const SaveTo& save,
                    std::string_view stem, std::vector<std::string>* saved_paths,
                    bool progress_bar);

// Generates the pictures of a built request with `client` and writes the answer to `out` as
// a summary (output ""), CDN addresses ("url") or JSON ("json"); generation
// and upload failures come back about Facts::Subject::kGeneration, any other output form as
// a plain error after the generation. With `save`, the pictures are first
// written to image-<n>.<ext> files there (Base64 ones decoded, others
// downloaded); the answer is printed even when that fails, and the failure,
// naming where the pictures were kept instead, comes back afterwards.
// Without `save`, `keep` (when given) says where the pictures are kept. A
// failed upload of `--output url` comes back as the upload's error, with
// `keep` told where the pictures were kept.
// `answered`, when set, is called once the generation request has ended.
Status ExecuteSyncImageRequest(const Client& client, const std::string& output,
                               const GenerateRequest& request, std::ostream& out,
                               const SaveTo* save = nullptr,
                               const std::function<void()>& answered = {},
                               KeepTo* keep = nullptr);

}  // namespace lumora::images
