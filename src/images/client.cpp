/*
 * Talks to the image proxy over HTTP: it sends synchronous image-generation requests, streams
 * their answers into a GenerateResponseReader, and uploads base64 pictures to obtain CDN URLs.
 * Every request is built by newRequest, which adds the service's headers, key, timeout and
 * optional retry to a base URL that NewClientWithTimeout resolves from an environment variable,
 * the runtime's proxy setting or the built-in address. Generate blocks on StartGenerate by running
 * the session until the completion callback fires. UploadResponseImages turns each picture of an
 * answer into a URL, uploading inline pictures one after another.
 */
#include "images/client.hpp"

#include "images/response_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "generation/params.hpp"
#include "config/proxy.hpp"
#include "platform/format.hpp"
#include "platform/http.hpp"
#include "platform/json_any.hpp"
#include "platform/json_parse.hpp"
#include "platform/json_read.hpp"
#include "platform/mime.hpp"
#include "service/service.hpp"

namespace lumora::images {
namespace {

using Json = nlohmann::json;

const char kGenerationsPath[] = "/lumora-cli-proxy-api/images/generations";
const char kUploadPath[] = "/internal/assets/upload/base64";
const char kProxySuffix[] = "/vaskir-proxy";

// Stripping every trailing slash lets the paths, which start with "/", be appended with exactly
// one slash between them.
void trimTrailingSlashes(std::string& text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
}

std::string trimmed(std::string_view text) { return std::string(format::TrimSpace(text)); }

Result<Json> parseJSON(const std::string& body) {
  auto parsed = json::ParseAnswer(body);
  if (!parsed) return Fail("invalid JSON: " + parsed.error().text());
  return parsed;
}

Result<Base64UploadResponse> readUploadResponse(const std::string& body) {
  auto doc = parseJSON(body);
  if (!doc) return Fail(std::move(doc).error());
  // Strings are moved out of the document so that nothing large is copied.
  json::Reader reader({"upload response", json::Wording::kMember});
  LUMORA_TRY(reader.Object(*doc));
  Base64UploadResponse response;
  // A null document gives an empty response, which UploadBase64 then refuses for lacking a
  // cdn_url.
  if (doc->is_null()) return response;
  // Each member read is wrapped in LUMORA_TRY, so, unlike the task record, the first wrong-typed
  // member ends the read. Unknown keys are ignored.
  for (auto& [key, value] : doc->items()) {
    if (key == "object_path") {
      LUMORA_TRY(reader.Value(std::move(value), key, response.object_path));
    } else if (key == "cdn_url") {
      LUMORA_TRY(reader.Value(std::move(value), key, response.cdn_url));
    } else if (key == "content_type") {
      LUMORA_TRY(reader.Value(std::move(value), key, response.content_type));
    } else if (key == "resource_type") {
      LUMORA_TRY(reader.Value(std::move(value), key, response.resource_type));
    } else if (key == "size_bytes") {
      // size_bytes is numeric, so nothing is moved out of it.
      LUMORA_TRY(reader.Value(value, key, response.size_bytes));
    } else if (key == "sha256") {
      LUMORA_TRY(reader.Value(std::move(value), key, response.sha256));
    }
  }
  return response;
}

}  // namespace

// The client keeps a pointer to `session`, so the session must outlive the client.
Client::Client(http::Session& session, std::string api_key, std::chrono::milliseconds timeout,
               std::string base_url, http::Headers runtime_headers)
    : api_key_(std::move(api_key)),
      timeout_(timeout),
      base_url_(std::move(base_url)),
      runtime_headers_(std::move(runtime_headers)),
      session_(&session) {}

Client NewClientWithTimeout(http::Session& session, const env::Environment& environment,
                            const std::string& api_key, std::chrono::nanoseconds timeout) {
  // A zero or negative timeout means the images profile's default.
  if (timeout <= std::chrono::nanoseconds::zero()) {
    timeout = std::chrono::milliseconds(service::ProfileOf(service::Id::kImages).timeout_ms);
  }
  // Rounding up keeps a positive timeout from becoming zero milliseconds: 1500 microseconds gives
  // 2 ms, and 1 ns gives 1 ms.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout);
  std::string base = ResolveBaseURL(environment);
  trimTrailingSlashes(base);
  return Client(session, api_key, ms, std::move(base), config::VaskirRuntimeHeaders(environment));
}

// Every request path is appended to the base URL, so an empty base fails here before any request
// is built.
Status Client::requireBaseURL() const {
  if (!base_url_.empty()) return {};
  return Fail(
      "proxy base URL not configured: set LUMORA_VASKIR_PROXY_URL, or rebuild with "
      "-DLUMORA_PROXY_BASE_URL set to the image proxy's address");
}

http::Request Client::newRequest(const std::string& url) const {
  http::Request request =
      service::NewRequest(service::Id::kImages, "POST", url, api_key_, runtime_headers_);
  request.timeout_ms = static_cast<long>(timeout_.count());
  // A retry policy replaces the request's own only when one was set on the client; otherwise the
  // request keeps what service::NewRequest gave it.
  if (retry_) request.retry = *retry_;
  return request;
}

namespace {

std::unexpected<Error> httpError(http::Response response) {
  // The error is built by service::StatusError from the response, given the member names
  // "message", "error" and "code", with trimming on.
  return Fail(service::StatusError(response, {"message", "error", "code"}, /*trim=*/true));
}

}  // namespace

// Transport failures pass through unchanged. Any status of 400 or more becomes a status error;
// otherwise the body is returned.
Result<std::string> Client::doRequest(http::Request request) const {
  auto response = session_->Send(request);
  if (!response) return Fail(std::move(response).error());
  if (response->status < 400) return std::move(response->body);
  return httpError(std::move(*response));
}

Result<GenerateResponse> Client::Generate(const GenerateRequest& request,
                                          bool keep_pictures) const {
  // StartGenerate may call `done` before it returns, when the base URL is missing or the body
  // cannot be written, and then returns an empty transfer. The session therefore runs only when no
  // outcome exists yet, and running it fires the callback that fills `outcome`.
  std::optional<Result<GenerateResponse>> outcome;
  const http::Transfer transfer = StartGenerate(
      request, keep_pictures, [&](Result<GenerateResponse> answer) { outcome = std::move(answer); });
  if (!outcome) session_->Run({&transfer, 1});
  return std::move(*outcome);
}

http::Transfer Client::StartGenerate(const GenerateRequest& request, bool keep_pictures,
                                     Generated done, std::function<Status()> on_send) const {
  if (auto ready = requireBaseURL(); !ready) {
    done(Fail(std::move(ready).error()));
    return {};
  }
  // Only model and prompt are always sent; size and response_format are omitted when empty.
  json::Writer writer(/*indent=*/false);
  writer.BeginObject();
  writer.Key("model");
  writer.String(request.model);
  writer.Key("prompt");
  writer.String(request.prompt);
  if (!request.size.empty()) {
    writer.Key("size");
    writer.String(request.size);
  }
  if (!request.response_format.empty()) {
    writer.Key("response_format");
    writer.String(request.response_format);
  }
  writer.EndObject();
  auto body = std::move(writer).Finish();
  // Finish can refuse the document; that failure goes to `done` like any other.
  if (!body) {
    done(Fail(std::move(body).error()));
    return {};
  }

  // The answer is read as it arrives: its pictures go straight into the
  // record and nothing else of it is held.
  http::Request post = newRequest(base_url_ + kGenerationsPath);
  post.body = std::move(*body);
  post.on_send = std::move(on_send);
  // The sink sees 2xx answers only; an error answer is collected by the
  // session under its cap.
  struct Reading {
    explicit Reading(bool keep) : reader(keep) {}
    GenerateResponseReader reader;
    bool sized = false;
  };
  // The sink and the completion callback share this state and both outlive this call, hence the
  // shared_ptr. `sized` makes the length be read only once.
  auto reading = std::make_shared<Reading>(keep_pictures);
  post.sink = [reading](const http::Response& head, std::string_view piece) -> Status {
    // Content-Length is read from the first piece's headers only. A missing length, or one beyond
    // INT64_MAX, is passed as -1.
    if (!reading->sized) {
      const auto length = http::ContentLength(head.headers);
      reading->reader.ExpectSize(length && *length <= static_cast<std::uint64_t>(INT64_MAX)
                                     ? static_cast<std::int64_t>(*length)
                                     : -1);
      reading->sized = true;
    }
    reading->reader.Feed(piece);
    return {};
  };
  return session_->Start(std::move(post), [reading, done = std::move(done)](
                                              Result<http::Response>& answer) {
    // A failed transfer or an error status is handed on before the reader is finished, so no
    // partial picture reaches `done`.
    if (!answer) return done(Fail(std::move(answer).error()));
    if (answer->status >= 400) return done(httpError(std::move(*answer)));
    auto response = reading->reader.Finish();
    // A parsed answer with no pictures is still a failure; a failed parse goes to `done`
    // unchanged.
    if (response && response->data.empty()) {
      return done(Fail("image generation returned no data"));
    }
    done(std::move(response));
  });
}

Result<Base64UploadResponse> Client::UploadBase64(const std::string& b64,
                                                  const std::string& hint) const {
  LUMORA_TRY(requireBaseURL());
  const Base64UploadRequest upload{b64, trimmed(hint)};  // views the picture, no copy
  // The body is {"data":<picture>[,"mime_type_hint":<hint>]}, produced in
  // slices as the connection takes it, so the picture is not copied whole.
  std::string head = "{\"data\":\"";
  std::string tail = "\"";
  if (!upload.mime_type_hint.empty()) {
    tail += ",\"mime_type_hint\":";
    json::AppendQuoted(tail, upload.mime_type_hint);
  }
  tail += "}";
  http::Request post = newRequest(base_url_ + kUploadPath);
  // QuotedLength counts the picture with its surrounding quotes, which head and tail already hold,
  // hence the 2 taken off. For "abc" without a hint: 9 + 5 - 2 + 2 = 14 bytes, the length of
  // {"data":"abc"}.
  post.source_length =
      static_cast<std::uint64_t>(head.size() + json::QuotedLength(upload.data) - 2 + tail.size());
  // `pending` holds the text being handed out and `sent` how much of it is gone. When it runs dry
  // it is refilled with the next escaped slice, then with the tail.
  std::string pending = std::move(head);
  std::size_t sent = 0;     // of `pending`
  std::size_t escaped = 0;  // of the picture
  bool tail_queued = false;
  // The callback captures these locals by reference; doRequest below sends within this call, so
  // they are still alive whenever it runs.
  post.source = [&](char* buffer, std::size_t size) -> Result<std::size_t> {
    std::size_t written = 0;
    while (written < size) {
      if (sent == pending.size()) {
        pending.clear();
        sent = 0;
        if (escaped < upload.data.size()) {
          // Slices end on character boundaries, so escaping them one by one
          // gives the same text as escaping the whole picture.
          std::size_t end = std::min(upload.data.size(), escaped + 64 * 1024);
          // The cut moves back off UTF-8 continuation bytes (10xxxxxx) but never below one byte
          // past `escaped`, so every slice holds at least one byte and the loop always advances.
          while (end < upload.data.size() && end > escaped + 1 &&
                 (static_cast<unsigned char>(upload.data[end]) & 0xc0) == 0x80) {
            --end;
          }
          json::AppendEscaped(pending, upload.data.substr(escaped, end - escaped));
          escaped = end;
        } else if (!tail_queued) {
          pending = tail;
          tail_queued = true;
        } else {
          // Everything is out, so the loop stops and returns fewer bytes than asked, and zero on
          // the call after the last byte.
          break;
        }
      }
      const std::size_t n = std::min(size - written, pending.size() - sent);
      std::memcpy(buffer + written, pending.data() + sent, n);
      written += n;
      sent += n;
    }
    return written;
  };
  auto answer = doRequest(std::move(post));
  if (!answer) return Fail(std::move(answer).error());
  auto response = readUploadResponse(*answer);
  if (!response) return response;
  // A blank cdn_url counts as a failed upload, because the caller takes that URL as the picture's
  // address.
  if (format::TrimSpace(response->cdn_url).empty()) {
    return Fail("assets upload returned no cdn_url");
  }
  return response;
}

Result<std::vector<std::string>> Client::UploadResponseImages(
    const GenerateResponse* response) const {
  if (response == nullptr) return Fail("generation response is required");
  // The hint comes from output_format: " PNG" and ".png" both become "png", looked up as ".png".
  // An empty format gives no hint.
  std::string_view extension = format::TrimSpace(response->output_format);
  std::string lower = format::Lower(extension);
  if (lower.starts_with('.')) lower.erase(0, 1);
  const std::string hint = lower.empty() ? "" : mime::TypeByExtension("." + lower);

  std::vector<std::string> urls;
  // Pictures are handled in order. A non-blank URL is used trimmed; otherwise inline base64 is
  // uploaded; a picture with neither is skipped. The first failed upload ends the call, and the
  // URLs gathered so far are dropped.
  for (const auto& image : response->data) {
    if (auto url = trimmed(image.url); !url.empty()) {
      urls.push_back(std::move(url));
    } else if (!image.b64_json.empty()) {
      auto uploaded = UploadBase64(image.b64_json, hint);
      if (!uploaded) return Fail(std::move(uploaded).error());
      urls.push_back(std::move(uploaded->cdn_url));
    }
  }
  if (urls.empty()) return Fail("image generation returned no URL or b64_json payload");
  return urls;
}

bool SupportsSyncModel(const std::string& model_id) {
  // The id is trimmed and lower-cased first, so " GPT-Image-1" qualifies.
  return format::Lower(format::TrimSpace(model_id)).starts_with("gpt-image");
}

Result<GenerateRequest> RequestFromValues(const std::string& model, const std::string& prompt,
                                          const std::string& size,
                                          const std::string& response_format) {
  GenerateRequest request;
  request.model = trimmed(model);
  // Defaults are applied before the checks, so a missing prompt is reported against the default
  // model when none was given.
  if (request.model.empty()) request.model = "gpt-image-2";
  request.prompt = trimmed(prompt);
  if (request.prompt.empty()) return Fail(generation::MissingParam(request.model, "prompt"));
  request.size = trimmed(size);
  if (request.size.empty()) request.size = "1024x1024";
  request.response_format = trimmed(response_format);
  if (request.response_format.empty()) request.response_format = "b64_json";
  // An empty format already defaulted to b64_json above, so only an explicit other value is
  // refused.
  if (request.response_format != "b64_json") {
    return Fail(generation::InvalidParam(request.model, "response_format",
                                           "only \"b64_json\" is supported"));
  }
  return request;
}

Result<GenerateRequest> RequestFromParams(const std::string& model_id,
                                          const std::map<std::string, std::string>& params) {
  // Any key outside the three fails first. The map is sorted, so with two unsupported keys the
  // alphabetically first is named.
  for (const auto& [key, value] : params) {
    if (key != "prompt" && key != "size" && key != "response_format") {
      return Fail(generation::InvalidParam(
          model_id, key,
          "only prompt, size, and response_format are supported for sync image generation"));
    }
  }
  // Absent keys read as empty and so take RequestFromValues's defaults.
  const auto get = [&](const char* key) {
    const auto it = params.find(key);
    return it == params.end() ? std::string() : it->second;
  };
  return RequestFromValues(model_id, get("prompt"), get("size"), get("response_format"));
}

// The values are joined without quoting or escaping, so this text is for display only.
std::string RequestText(const GenerateRequest& request) {
  return "{Model:" + request.model + " Prompt:" + request.prompt + " Size:" + request.size +
         " ResponseFormat:" + request.response_format + "}";
}

std::string Summary(const GenerateResponse* response) {
  if (response == nullptr) return "No image response.";
  std::string out = "Images: " + std::to_string(response->data.size());
  if (!response->output_format.empty()) out += "\nOutput format: " + response->output_format;
  if (!response->size.empty()) out += "\nSize: " + response->size;
  for (std::size_t i = 0; i < response->data.size(); ++i) {
    const auto& image = response->data[i];
    const std::string label = "\nImage " + std::to_string(i + 1);
    if (!format::TrimSpace(image.url).empty()) {
      out += label + " URL: " + image.url;
    } else if (const std::size_t length = std::max(image.b64_json.size(), image.b64_json_size);
               length != 0) {
      out += label + " b64_json length: " + std::to_string(length);
    } else {
      out += label + ": empty payload";
    }
    if (!image.revised_prompt.empty()) out += label + " revised prompt: " + image.revised_prompt;
  }
  return out;
}

void WriteGenerateResponse(json::Writer& w, const GenerateResponse& response) {
  w.BeginObject();
  // A zero `created` and empty strings are treated as unset and left out, while `data` is always
  // written, even as an empty array.
  if (response.created != 0) {
    w.Key("created");
    w.Int(response.created);
  }
  w.Key("data");
  w.BeginArray();
  for (const auto& image : response.data) {
    w.BeginObject();
    for (const auto& [name, value] :
         {std::pair{"b64_json", &image.b64_json}, std::pair{"url", &image.url},
          std::pair{"revised_prompt", &image.revised_prompt}}) {
      if (value->empty()) continue;
      w.Key(name);
      w.String(*value);
    }
    w.EndObject();
  }
  w.EndArray();
  for (const auto& [name, value] :
       {std::pair{"background", &response.background},
        std::pair{"output_format", &response.output_format},
        std::pair{"quality", &response.quality}, std::pair{"size", &response.size}}) {
    if (value->empty()) continue;
    w.Key(name);
    w.String(*value);
  }
  if (response.usage && !response.usage->is_null()) {
    w.Key("usage");
    json::WriteAny(w, *response.usage);
  }
  w.EndObject();
}

std::string NormalizeBaseURL(const std::string& text) { return config::NormalizeAbsoluteURL(text); }

// Tries three sources in order: the images profile's environment variable after normalisation,
// then the runtime's proxy URL, then the built-in address. Each of the first two is used only when
// it is non-empty.
std::string ResolveBaseURL(const env::Environment& environment) {
  const char* variable = service::ProfileOf(service::Id::kImages).base_url_variable;
  if (auto from_env = NormalizeBaseURL(environment.Get(variable)); !from_env.empty()) {
    return from_env;
  }
  std::string runtime = trimmed(config::VaskirProxyBaseURL(environment));
  trimTrailingSlashes(runtime);
  if (!runtime.empty()) {
    // The runtime names its proxy; the image paths hang below the gateway's root.
    if (runtime.ends_with(kProxySuffix)) runtime.erase(runtime.size() - (sizeof kProxySuffix - 1));
    return runtime;
  }
  return NormalizeBaseURL(service::BuiltInBaseURL(service::Id::kImages));
}

}  // namespace lumora::images
