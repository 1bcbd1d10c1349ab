/*
 * Serves three routes. The first is synchronous picture generation, which answers with a Base64
 * PNG drawn from the prompt. The second takes Base64 uploads and writes them into the store's
 * asset directory under random names, and the third reads those stored files back. Generation and
 * upload both first look up the bearer key through the Store, and refuse with the task API's error
 * body. Pictures are typed by sniffing their first bytes, once when stored and again when served,
 * so the answer's type follows the bytes on disk. Generation also keeps two shared atomic counters
 * from which MostAtOnce reports the peak number of requests waiting together.
 */
#include "emulator/image_service.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "emulator/crypto.hpp"
#include "emulator/media.hpp"

namespace lumora::emulator {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Uploads are bounded so that a runaway client cannot fill the disk.
constexpr std::size_t kMaxUploadBytes = 32 * 1024 * 1024;

// A MIME type and the file extension given to stored names of that type.
struct ImageType {
  const char* mime;
  const char* extension;
};

// The type of a picture from its first bytes; empty when not a known picture.
std::optional<ImageType> sniff(const std::string& data) {
  if (data.starts_with("\x89PNG\r\n\x1a\n")) return ImageType{"image/png", ".png"};
  if (data.starts_with("\xff\xd8\xff")) return ImageType{"image/jpeg", ".jpg"};
  if (data.starts_with("GIF87a") || data.starts_with("GIF89a")) {
    return ImageType{"image/gif", ".gif"};
  }
  // The WebP test needs twelve bytes because its form tag sits at offset 8, after the four-byte
  // RIFF tag and a four-byte length.
  if (data.size() >= 12 && data.starts_with("RIFF") && data.compare(8, 4, "WEBP") == 0) {
    return ImageType{"image/webp", ".webp"};
  }
  return std::nullopt;
}

// Parses "WxH" with sides from 64 to 4096 pixels.
std::optional<std::pair<int, int>> parseSize(const std::string& size) {
  // Both numbers must be consumed whole, because from_chars stops at the first non-digit, so the
  // end pointers are compared with the separator and the string end. "1024x768px" fails the second
  // check, "64x4097" fails the range, and "x512" fails because the first parse reads nothing.
  const auto x = size.find('x');
  if (x == std::string::npos) return std::nullopt;
  int w = 0;
  int h = 0;
  const auto r1 = std::from_chars(size.data(), size.data() + x, w);
  const auto r2 = std::from_chars(size.data() + x + 1, size.data() + size.size(), h);
  if (r1.ec != std::errc() || r1.ptr != size.data() + x || r2.ec != std::errc() ||
      r2.ptr != size.data() + size.size() || w < 64 || h < 64 || w > 4096 || h > 4096) {
    return std::nullopt;
  }
  return std::pair{w, h};
}

}  // namespace

// The address is copied once so that the upload route builds CDN links from the emulator's own
// address rather than from the request's Origin.
void ImageService::Register(Router& router) {
  const std::string address = router.address();
  router.Post("/lumora-cli-proxy-api/images/generations",
              [this](const httplib::Request& req, httplib::Response& res, const Origin&) {
                generate(req, res);
              });
  router.Post("/internal/assets/upload/base64",
              [this, address](const httplib::Request& req, httplib::Response& res, const Origin&) {
                upload(req, res, address);
              });
  router.Get("/cdn/assets/([^/]+)", [this](const httplib::Request& req, httplib::Response& res,
                                           const Origin&) { serveAsset(req, res); });
}

// Checks run in a fixed order: key, body, model, prompt, format, size, forced failure. Each
// request gets the first error it trips, and only then is the optional delay taken and the picture
// drawn.
void ImageService::generate(const httplib::Request& req, httplib::Response& res) {
  if (!store_.OwnerOfApiKey(BearerToken(req))) {
    return SendApiError(res, 401, "unauthorized", "missing or unknown API key");
  }
  const auto body = JsonObjectBody(req);
  if (!body) return SendApiError(res, 400, "invalid_request", "body must be a JSON object");
  const std::string model = StringMember(*body, "model").value_or("");
  if (!model.starts_with("gpt-image")) {
    return SendApiError(res, 400, "model_not_supported",
                        "model \"" + model + "\" is not served by the image proxy");
  }
  const std::string prompt = StringMember(*body, "prompt").value_or("");
  if (prompt.empty()) return SendApiError(res, 400, "invalid_request", "prompt is required");
  const std::string format = StringMember(*body, "response_format").value_or("b64_json");
  if (format != "b64_json") {
    return SendApiError(res, 400, "invalid_request", "only b64_json is supported");
  }
  std::string size = StringMember(*body, "size").value_or("1024x1024");
  // An empty or "auto" size falls back to the default square, so the reply's size field then reads
  // "1024x1024".
  if (size.empty() || size == "auto") size = "1024x1024";
  const auto dims = parseSize(size);
  if (!dims) {
    return SendApiError(res, 400, "invalid_size",
                        "size must be WIDTHxHEIGHT with sides from 64 to 4096");
  }
  // Any prompt containing "fail" anywhere, such as "failsafe logo", is refused with 422, giving
  // tests a predictable failed generation.
  if (prompt.find("fail") != std::string::npos) {
    return SendApiError(res, 422, "generation_failed",
                        "generation failed: the prompt asked for a failure (it contains \"fail\")");
  }
  // Counted while the picture is being made, so tests can see how many
  // requests a client keeps in progress at once.
  const int now = ++at_once_;
  // The compare-exchange loop only ever raises the peak. On failure it reloads `most`, and it
  // stops once `now` is no longer above it, so two requests racing here leave the larger count.
  int most = most_at_once_.load();
  while (now > most && !most_at_once_.compare_exchange_weak(most, now)) {
  }
  if (image_seconds_ > 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(image_seconds_));
  }
  --at_once_;
  const std::string png = GradientPng(prompt, dims->first, dims->second);
  // Token counts are rough: one input token per space-separated word plus a fixed 1056 output
  // tokens. "a red fox" reports 3, 1056 and 1059.
  const auto words = static_cast<int>(std::count(prompt.begin(), prompt.end(), ' ') + 1);
  SendJson(res, 200,
           {{"created", NowMillis() / 1000},
            {"data", json::array({{{"b64_json", Base64Encode(png)},
                                   {"revised_prompt", prompt + ", soft gradient light"}}})},
            {"background", "opaque"},
            {"output_format", "png"},
            {"quality", "medium"},
            {"size", size},
            {"usage",
             {{"input_tokens", words}, {"output_tokens", 1056}, {"total_tokens", words + 1056}}}});
}

void ImageService::upload(const httplib::Request& req, httplib::Response& res,
                          const std::string& address) {
  if (!store_.OwnerOfApiKey(BearerToken(req))) {
    return SendApiError(res, 401, "unauthorized", "missing or unknown API key");
  }
  const auto body = JsonObjectBody(req);
  if (!body) return SendApiError(res, 400, "invalid_request", "body must be a JSON object");
  const auto encoded = StringMember(*body, "data");
  if (!encoded || encoded->empty()) {
    return SendApiError(res, 400, "invalid_request", "data must hold Base64 text");
  }
  // The decoded size is estimated from the text length before decoding, at three bytes per four
  // characters. 44,739,244 characters give 33,554,433 bytes, one over 32 MiB, and are refused with
  // 413 without being decoded.
  if (encoded->size() / 4 * 3 > kMaxUploadBytes) {
    return SendApiError(res, 413, "too_large", "uploads are limited to 32 MiB");
  }
  const auto data = Base64Decode(*encoded);
  if (!data) return SendApiError(res, 400, "invalid_request", "data is not valid Base64");
  // The stored type comes from the bytes, not from the client's hint, so a
  // mislabelled upload cannot be served as something else.
  const auto type = sniff(*data);
  if (!type) {
    return SendApiError(res, 415, "unsupported_media_type",
                        "only PNG, JPEG, GIF and WebP pictures can be uploaded");
  }
  // The name is random hex plus the sniffed extension. serveAsset opens only names of 32 lowercase
  // hex digits followed by one of these four extensions.
  const std::string name = RandomHex(16) + type->extension;
  const fs::path path = store_.AssetsDir() / name;
  {
    // The stream is scoped so the file is flushed and closed before the answer is sent. The stream
    // check after the write catches both a failed open and a failed write.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data->data(), static_cast<std::streamsize>(data->size()));
    if (!out) return SendApiError(res, 500, "storage_failed", "the asset could not be stored");
  }
  // cdn_url points at the emulator's root address even for an upload that arrived through the
  // gateway.
  SendJson(res, 200,
           {{"object_path", "assets/" + name},
            {"cdn_url", address + "/cdn/assets/" + name},
            {"content_type", type->mime},
            {"resource_type", "image"},
            {"size_bytes", data->size()},
            {"sha256", Sha256Hex(*data)}});
}

void ImageService::serveAsset(const httplib::Request& req, httplib::Response& res) {
  // Only names the emulator generated can match, so no request can reach a
  // path outside the asset directory.
  static const std::regex kName("[0-9a-f]{32}\\.(png|jpg|gif|webp)");
  // The first capture of the route pattern is the single path segment after /cdn/assets/.
  const std::string name = req.matches[1];
  if (!std::regex_match(name, kName)) return SendApiError(res, 404, "not_found", "no such asset");
  std::ifstream in(store_.AssetsDir() / name, std::ios::binary);
  if (!in) return SendApiError(res, 404, "not_found", "no such asset");
  std::ostringstream buf;
  buf << in.rdbuf();
  // The type is read from the stored bytes again, and a file that does not sniff as a picture goes
  // out as application/octet-stream.
  const auto type = sniff(buf.str());
  res.set_content(buf.str(), type ? type->mime : "application/octet-stream");
}

}  // namespace lumora::emulator
