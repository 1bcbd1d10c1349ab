#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/env.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

// The client of the image proxy, which answers a generation request at once,
// and of its asset store, which gives Base64 pictures a CDN address.
namespace lumora::images {

struct GenerateRequest {
  std::string model;
  std::string prompt;
  std::string size;
  std::string response_format;
};

struct ImageData {
  std::string b64_json;
  std::string url;
  std::string revised_prompt;
  // The length of b64_json when the picture was only measured, not kept.
  std::size_t b64_json_size = 0;
};

struct GenerateResponse {
  std::int64_t created = 0;
  std::vector<ImageData> data;
  std::string background;
  std::string output_format;
  std::string quality;
  std::string size;
  std::optional<nlohmann::json> usage;  // never null
};

struct Base64UploadRequest {
  std::string_view data;  // the picture as the proxy returned it
  std::string mime_type_hint;
};

struct Base64UploadResponse {
  std::string object_path;
  std::string cdn_url;
  std::string content_type;
  std::string resource_type;
  std::int64_t size_bytes = 0;
  std::string sha256;
};

// A proxy client bound to one API key, one per-request time-out, the base
// URL resolved when it was made and the managed runtime's headers.
class Client {
 public:
  // A client that sends its requests through `session`, which must outlive it.
  Client(http::Session& session, std::string api_key, std::chrono::milliseconds timeout,
         std::string base_url, http::Headers runtime_headers = {});

  // Generates pictures; fails with the transport's or the proxy's error, or
  // when no picture came. Without keep_pictures the Base64 texts are only
  // measured (ImageData::b64_json_size), which is all a summary needs.
  Result<GenerateResponse> Generate(const GenerateRequest& request,
                                    bool keep_pictures = true) const;

  // What became of one generation.
  using Generated = std::function<void(Result<GenerateResponse>)>;

  // The same as Generate without waiting: the answer is read while the
  // session runs, and `done` is told from inside its Run (at once, with an
  // empty transfer returned, when the request cannot be made).
  // `on_send`, when set, runs as the request is about to leave (see
  // http::Request::on_send).
  http::Transfer StartGenerate(const GenerateRequest& request, bool keep_pictures,
                               Generated done, std::function<Status()> on_send = {}) const;

  // Uploads one Base64 picture; fails when the store gives no CDN address.
  Result<Base64UploadResponse> UploadBase64(const std::string& b64, const std::string& hint) const;

  // One address per usable picture, in order, uploading pictures that came
  // only as Base64; fails at the first failed upload.
  Result<std::vector<std::string>> UploadResponseImages(const GenerateResponse* response) const;

  // Retries requests by `policy`: a generation only when the proxy refused
  // it (429, or 503 with Retry-After) or its connection was refused, since a
  // picture is paid for. By default the session's settings hold.
  void SetRetry(http::RetryPolicy policy) { retry_ = std::move(policy); }

  const std::string& BaseURL() const { return base_url_; }
  std::chrono::milliseconds timeout() const { return timeout_; }
  http::Session& session() const { return *session_; }

 private:
  http::Request newRequest(const std::string& url) const;
  Result<std::string> doRequest(http::Request request) const;
  Status requireBaseURL() const;

  std::string api_key_;
  std::chrono::milliseconds timeout_;
  std::string base_url_;
  http::Headers runtime_headers_;
  http::Session* session_;
  std::optional<http::RetryPolicy> retry_;
};

// A client whose requests each may take `timeout` (600 seconds when zero or
// less), with the base URL and the runtime headers from `environment`.
Client NewClientWithTimeout(http::Session& session, const env::Environment& environment,
                            const std::string& api_key, std::chrono::nanoseconds timeout);

// True when the trimmed, lower-cased model ID begins with "gpt-image".
bool SupportsSyncModel(const std::string& model_id);

// The request with defaults filled in; an empty prompt fails with
// generation::MissingParam, a response format other than b64_json with
// generation::InvalidParam.
Result<GenerateRequest> RequestFromValues(const std::string& model, const std::string& prompt,
                                          const std::string& size,
                                          const std::string& response_format);

// The request from `--param` values; generation::InvalidParam names the first
// key that is not prompt, size or response_format.
Result<GenerateRequest> RequestFromParams(const std::string& model_id,
                                          const std::map<std::string, std::string>& params);

// The request as {Model:... Prompt:... Size:... ResponseFormat:...}.
std::string RequestText(const GenerateRequest& request);

// A short text about the answer, without a final newline.
std::string Summary(const GenerateResponse* response);

// Writes the answer with its members in declared order and empty ones left out.
void WriteGenerateResponse(json::Writer& writer, const GenerateResponse& response);

// An absolute URL without query, fragment and trailing "/"; empty when `text` is none.
std::string NormalizeBaseURL(const std::string& text);

// The proxy base URL from LUMORA_VASKIR_PROXY_URL in `environment`, the
// managed runtime's gateway root or the build-time default; may be empty.
std::string ResolveBaseURL(const env::Environment& environment);

}  // namespace lumora::images
