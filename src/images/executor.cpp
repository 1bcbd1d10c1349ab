#include "images/executor.hpp"

#include <optional>
#include "clierrors/clierrors.hpp"

#include "platform/format.hpp"
#include "platform/json.hpp"
#include "platform/json_any.hpp"
#include "platform/term.hpp"
#include "save/saver.hpp"

namespace lumora::images {

Status SavePictures(const GenerateResponse& response, const SaveTo& save, std::string_view stem,
                    std::vector<std::string>* saved_paths, bool progress_bar) {
  auto saver = save::Saver::Open(save.dir, *save.err, progress_bar);
  if (!saver) return Fail(std::move(saver).error());
  std::optional<Error> first_failure;
  int n = 0;
  for (const auto& image : response.data) {
    ++n;
    Status saved;
    if (!image.b64_json.empty()) {
      auto bytes = save::DecodeBase64(image.b64_json);
      if (!bytes) {
        saved = Fail("image " + std::to_string(n) + ": " + bytes.error().text());
      } else {
        std::string type = save::SniffImageType(*bytes);
        if (type.empty() && !response.output_format.empty()) {
          type = "image/" + format::Lower(format::TrimSpace(response.output_format));
        }
        saved = saver->Write(*bytes, type, stem, n);
      }
    } else if (!image.url.empty()) {
      saved = saver->Download(image.url, stem, n);
    } else {
      continue;
    }
    if (!saved && !first_failure) first_failure = std::move(saved).error();
  }
  if (saved_paths != nullptr) *saved_paths = saver->Saved();
  if (first_failure) return Fail(std::move(*first_failure));
  return {};
}

Status executeSyncImageRequest(const std::string& api_key, const std::string& output,
                               std::chrono::nanoseconds timeout, const GenerateRequest& request,
                               std::ostream& out, const SaveTo* save) {
  const Client client = NewClientWithTimeout(api_key, timeout);
  // A summary needs only the pictures' lengths, unless they are saved.
  auto response = client.Generate(request, /*keep_pictures=*/!output.empty() || save != nullptr);
  if (!response) return Fail(clierrors::ErrSubmitFailed(response.error()));
  if (save != nullptr) {
    LUMORA_TRY(SavePictures(*response, *save, "image", nullptr, term::IsTerminal(2)));
  }

  if (output.empty()) {
    out << term::Printable(Summary(&*response)) << '\n';
  } else if (output == "url") {
    auto urls = client.UploadResponseImages(&*response);
    if (!urls) return Fail(clierrors::ErrSubmitFailed(urls.error()));
    for (const auto& url : *urls) out << term::Printable(url) << '\n';
  } else if (output == "json") {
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
  return {};
}

}  // namespace lumora::images
