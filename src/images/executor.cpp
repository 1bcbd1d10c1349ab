/*
 * Runs one synchronous generation and turns its answer into output. Generate fills a
 * GenerateResponse; with a SaveTo the pictures are then written through a save::Saver, with a
 * spare directory for those that fail. The answer is printed as a summary, uploaded CDN addresses
 * or streamed JSON. Without --save, Base64 pictures may be kept in an outputs folder that is then
 * pruned, and a failed upload puts paid pictures in the unsaved folder and reports their paths
 * through KeepTo. Picture numbers n are 1-based, as in image-<n> file names.
 */
#include "images/executor.hpp"

#include <optional>

#include "platform/format.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/json_any.hpp"
#include "platform/term.hpp"
#include "save/saver.hpp"

namespace lumora::images {
namespace {

// Writes one picture into `saver`: Base64 ones decoded, others downloaded.
Status savePicture(save::Saver& saver, const GenerateResponse& response, const ImageData& image,
                   std::string_view stem, int n) {
  // A picture without Base64 text is fetched by its URL instead.
  if (image.b64_json.empty()) return saver.Download(image.url, stem, n);
  std::string type;
  // The type hint comes from output_format, e.g. " PNG " becomes "image/png"; an empty format
  // leaves the hint empty.
  if (!response.output_format.empty()) {
    type = "image/" + format::Lower(format::TrimSpace(response.output_format));
  }
  auto written = saver.WriteBase64(image.b64_json, type, stem, n);
  // Only protocol errors get the picture number in front, e.g. "image 2: ..."; other failures come
  // back as the saver gave them.
  if (!written && written.error().Is(ErrorKind::kProtocol)) {
    return Fail("image " + std::to_string(n) + ": " + written.error().text());
  }
  return written;
}

bool hasBase64Picture(const GenerateResponse& response) {
  for (const auto& image : response.data) {
    if (!image.b64_json.empty()) return true;
  }
  return false;
}

// Keeps the Base64 pictures of a run without `--save` in the outputs folder,
// then trims the folder to its limit. Keeping is a courtesy: a failure is a
// warning, never the command's failure.
void keepOutputs(http::Session& session, const GenerateResponse& response, const KeepTo& keep) {
  // Only Base64 pictures are kept here, so an answer made only of URLs leaves nothing to do.
  if (keep.outputs_dir.empty() || !hasBase64Picture(response)) return;
  std::string failure;
  std::vector<std::string> kept;
  if (auto made = fs::MkdirAll(keep.outputs_dir, 0700); !made) {
    failure = made.error().text();
  } else if (auto saver = save::Saver::Open(keep.outputs_dir, session, *keep.err, false); !saver) {
    failure = saver.error().text();
  } else {
    int n = 0;
    for (const auto& image : response.data) {
      ++n;
      if (image.b64_json.empty()) continue;
      if (auto saved = savePicture(*saver, response, image, keep.stem, n); !saved) {
        // Failures are joined with "; " and the loop goes on, so one bad picture does not stop the
        // others.
        failure += (failure.empty() ? "" : "; ") + saved.error().text();
      }
    }
    kept = saver->Saved();
  }
  if (!failure.empty()) {
    *keep.err << "warning: the pictures were not kept: " << term::Printable(failure) << "\n"
              << std::flush;
  }
  // Pruning runs only when something was written, and it is given the paths just written along
  // with the byte limit.
  if (!kept.empty()) save::PruneOldest(keep.outputs_dir, keep.outputs_max_bytes, kept);
}

Error generationFailure(Error cause) {
  return std::move(cause).About({.subject = Facts::Subject::kGeneration});
}

// The failure of an upload after the pictures were paid for: they are kept
// (already saved ones are named, others go to the unsaved folder), and
// `keep` is told where.
Error uploadFailure(http::Session& session, const GenerateResponse& response, Error cause,
                    std::vector<std::string> saved_paths, KeepTo* keep) {
  // Without a KeepTo, nothing is kept and the upload's error comes back unchanged.
  if (keep == nullptr) return cause;
  Error failure = std::move(cause);
  // Paths already written by --save count as kept, so unsaved_dir is used only when --save wrote
  // nothing. A failure there is appended to the upload error after a newline.
  if (saved_paths.empty() && !keep->unsaved_dir.empty()) {
    Status aside = fs::MkdirAll(keep->unsaved_dir, 0700);
    if (aside) {
      const SaveTo to{keep->unsaved_dir, keep->err, ""};
      aside = SavePictures(session, response, to, "image", &saved_paths, false);
    }
    if (!aside) failure = Error::Wrap("", std::move(failure), "\n" + aside.error().text());
  }
  keep->upload_failed = true;
  keep->kept_after_upload = std::move(saved_paths);
  return failure;
}

}  // namespace

Status SavePictures(http::Session& session, const GenerateResponse& response, const SaveTo& save,
                    std::string_view stem, std::vector<std::string>* saved_paths,
                    bool progress_bar) {
  std::string failures;
  std::vector<int> unsaved;
  auto saver = save::Saver::Open(save.dir, session, *save.err, progress_bar);
  // A saver that cannot be opened does not end the loop: every picture with content is listed as
  // unsaved, so the fallback still tries it.
  if (!saver) failures = saver.error().text();
  int n = 0;
  for (const auto& image : response.data) {
    ++n;
    if (image.b64_json.empty() && image.url.empty()) continue;
    if (!saver) {
      unsaved.push_back(n);
      continue;
    }
    if (auto saved = savePicture(*saver, response, image, stem, n); !saved) {
      failures += (failures.empty() ? "" : "\n") + saved.error().text();
      unsaved.push_back(n);
    }
  }
  // The list is replaced with the main directory's paths, and the fallback paths are appended
  // after them below.
  if (saved_paths != nullptr && saver) *saved_paths = saver->Saved();
  if (failures.empty()) return {};
  // With no fallback directory, or nothing left unsaved, the joined failures come back as they
  // are.
  if (save.fallback_dir.empty() || unsaved.empty()) return Fail(std::move(failures));

  std::string kept;
  Status fallback = fs::MkdirAll(save.fallback_dir, 0700);
  if (fallback) {
    auto spare = save::Saver::Open(save.fallback_dir, session, *save.err, false);
    if (!spare) {
      fallback = Fail(std::move(spare).error());
    } else {
      for (int index : unsaved) {
        auto saved = savePicture(
            *spare, response, response.data[static_cast<std::size_t>(index - 1)], stem, index);
        if (!saved) {
          failures += "\n" + saved.error().text();
        }
      }
      for (const auto& path : spare->Saved()) {
        kept += (kept.empty() ? "" : ", ") + path;
        if (saved_paths != nullptr) saved_paths->push_back(path);
      }
    }
  }
  if (!fallback) failures += "\n" + fallback.error().text();
  // Even when pictures reached the fallback, the result is a failure, tagged kKeptElsewhere with
  // the comma-separated fallback paths as its detail.
  if (kept.empty()) return Fail(std::move(failures));
  return Fail(Error(std::move(failures))
                  .About({.subject = Facts::Subject::kKeptElsewhere, .detail = kept}));
}

Status ExecuteSyncImageRequest(const Client& client, const std::string& output,
                               const GenerateRequest& request, std::ostream& out,
                               const SaveTo* save, const std::function<void()>& answered,
                               KeepTo* keep) {
  // A summary needs only the pictures' lengths, unless they are saved.
  const bool keeping = save == nullptr && keep != nullptr && !keep->outputs_dir.empty();
  // Full pictures are kept only when something uses their bytes: JSON output, upload, --save or
  // keeping. A plain summary needs only their lengths.
  auto response =
      client.Generate(request, /*keep_pictures=*/!output.empty() || save != nullptr || keeping);
  // This runs before the failure check, so it is called whether or not generation succeeded.
  if (answered) answered();
  if (!response) return Fail(generationFailure(std::move(response).error()));
  Status saved;
  std::vector<std::string> saved_paths;
  if (save != nullptr) {
    saved = SavePictures(client.session(), *response, *save, "image", &saved_paths,
                         term::IsTerminal(2));
  }

  if (output.empty()) {
    if (keeping) keepOutputs(client.session(), *response, *keep);
    out << term::Printable(Summary(&*response)) << '\n';
  } else if (output == "url") {
    auto urls = client.UploadResponseImages(&*response);
    // The upload failed while Base64 pictures exist, so the paid pictures are kept through
    // uploadFailure. Without Base64 pictures, the error is reported as a generation failure.
    if (!urls && hasBase64Picture(*response)) {
      return Fail(uploadFailure(client.session(), *response, std::move(urls).error(),
                                std::move(saved_paths), keep));
    }
    if (!urls) return Fail(generationFailure(std::move(urls).error()));
    // Keeping happens only after every upload succeeded; a failed upload takes the unsaved path
    // above instead.
    if (keeping) keepOutputs(client.session(), *response, *keep);
    for (const auto& url : *urls) out << term::Printable(url) << '\n';
  } else if (output == "json") {
    if (keeping) keepOutputs(client.session(), *response, *keep);
    // Only `usage` can hold a value the writer refuses; check it before
    // anything is written, then write the answer straight through.
    if (response->usage) {
      json::Writer check(/*indent=*/false);
      json::WriteAny(check, *response->usage);
      if (auto checked = std::move(check).Finish(); !checked) {
        return Fail(std::move(checked).error());
      }
    }
    json::Writer writer(/*indent=*/true);
    // Blocks go to `out` as the writer produces them; Finish then returns the tail, which is
    // written after them.
    writer.StreamTo([&out](std::string_view block) {
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    });
    WriteGenerateResponse(writer, *response);
    auto rest = std::move(writer).Finish();
    if (!rest) return Fail(std::move(rest).error());
    out.write(rest->data(), static_cast<std::streamsize>(rest->size()));
    out << '\n';
  } else {
    return Fail("unsupported output format " + format::Quote(output));
  }
  out.flush();
  // The save status comes back only after the answer was printed, so the output appears even when
  // saving failed.
  return saved;
}

}  // namespace lumora::images
