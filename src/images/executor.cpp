#include "images/executor.hpp"

#include "clierrors/clierrors.hpp"
#include "platform/format.hpp"
#include "platform/term.hpp"

namespace lumora::images {

Status executeSyncImageRequest(const std::string& api_key, const std::string& output,
                               std::chrono::nanoseconds timeout, const GenerateRequest& request,
                               std::ostream& out) {
  const Client client = NewClientWithTimeout(api_key, timeout);
  auto response = client.Generate(request);
  if (!response) return Fail(clierrors::ErrSubmitFailed(response.error()));

  if (output.empty()) {
    out << term::Printable(Summary(&*response)) << '\n';
  } else if (output == "url") {
    auto urls = client.UploadResponseImages(&*response);
    if (!urls) return Fail(clierrors::ErrSubmitFailed(urls.error()));
    for (const auto& url : *urls) out << term::Printable(url) << '\n';
  } else if (output == "json") {
    std::size_t payload = 4096;
    for (const auto& image : response->data) {
      payload += image.b64_json.size() + image.url.size() + image.revised_prompt.size() + 64;
    }
    json::Writer writer(/*indent=*/true);
    writer.Reserve(payload);
    WriteGenerateResponse(writer, *response);
    // The answer's pictures are no longer needed once the document holds them.
    response->data.clear();
    response->data.shrink_to_fit();
    auto text = std::move(writer).Finish();
    if (!text) return Fail(std::move(text).error());
    out.write(text->data(), static_cast<std::streamsize>(text->size()));
    out << '\n';
  } else {
    return Fail("unsupported output format " + format::Quote(output));
  }
  out.flush();
  return {};
}

}  // namespace lumora::images
