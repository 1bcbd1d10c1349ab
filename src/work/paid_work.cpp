/*
 * Runs the local checks and file uploads that come before a paid generation. CheckSaveDir and
 * CheckFileParams fail early, before anything is submitted. UploadFileParams first scans a copy of
 * the parameters to warn about plain values that name local files. When nothing needs uploading,
 * it keeps that copy and returns; otherwise it builds an images client and hands over to
 * UploadFileParamsWith. That function checks every file, then reads, encodes and uploads each one,
 * and writes the returned address into the parameter.
 */
#include "work/paid_work.hpp"

#include <ostream>

#include "generation/client.hpp"
#include "generation/file_inputs.hpp"
#include "images/executor.hpp"
#include "journal/journal.hpp"
#include "platform/crypto.hpp"
#include "platform/format.hpp"
#include "platform/fs.hpp"
#include "platform/interrupt.hpp"
#include "platform/term.hpp"
#include "save/saver.hpp"

namespace lumora::work {

Status CheckSaveDir(const std::string& dir) {
  if (auto checked = save::CheckDir(dir); !checked) {
    return Fail(Error::CLI("cannot save into " + dir + ": " + checked.error().text(),
                           "nothing was submitted; give --save a directory that can be written"));
  }
  return {};
}

std::string StateDir(const env::Environment& environment) {
  const std::string journal =
      journal::DefaultPath(environment.Get("XDG_STATE_HOME"), environment.Get("HOME"));
  // An empty journal path gives an empty state directory rather than the directory part of an
  // empty path.
  return journal.empty() ? "" : fs::Dir(journal);
}


Result<bool> KeepOutputs(const env::Environment& environment) {
  const std::string value(format::TrimSpace(environment.Get("LUMORA_KEEP_OUTPUTS")));
  // Unset and empty both trim to "", so outputs are kept by default; " 0 " trims to "0" and turns
  // keeping off.
  if (value.empty() || value == "1") return true;
  if (value == "0") return false;
  return Fail("LUMORA_KEEP_OUTPUTS must be 0 or 1, not " + format::Quote(value));
}

namespace {

Error fileParamError(const generation::FileInput& input, const Error& cause) {
  return Error::Wrap("invalid value for parameter " + format::Quote(input.name) + ": ", cause,
                     " (a value starting with @ names a local file to upload; write @@ to send "
                     "one that starts with a literal @)");
}

}  // namespace

// The parameters are taken by value, so any rewriting FindFileInputs does touches only this copy,
// never the caller's values.
Status CheckFileParams(generation::Params params, const std::vector<models::ModelParam>& declared) {
  for (const auto& input : generation::FindFileInputs(params, declared).uploads) {
    if (auto checked = generation::CheckInputFile(input.path); !checked) {
      return Fail(fileParamError(input, checked.error()));
    }
  }
  return {};
}

Status UploadFileParamsWith(const images::Client& client, generation::Params& params,
                            const std::vector<models::ModelParam>& declared,
                            std::map<std::string, std::string>& uploaded) {
  generation::FileInputs inputs = generation::FindFileInputs(params, declared);
  // Every file is checked before the first upload.
  for (const auto& input : inputs.uploads) {
    // A path already in the map is not read again, so it needs no check here.
    if (uploaded.contains(input.path)) continue;
    if (auto checked = generation::CheckInputFile(input.path); !checked) {
      return Fail(fileParamError(input, checked.error()));
    }
  }
  for (const auto& input : inputs.uploads) {
    // A file named by two parameters, or already sent in an earlier call with the same map, gets
    // the address it got before and is sent once.
    if (auto known = uploaded.find(input.path); known != uploaded.end()) {
      *input.value = known->second;
      continue;
    }
    std::string encoded;
    std::string type;
    {
      auto data = generation::ReadInputFile(input.path);
      if (!data) return Fail(fileParamError(input, data.error()));
      type = generation::SniffMediaType(*data);
      encoded = crypto::Base64(*data);
    }
    auto sent = client.UploadBase64(encoded, type);
    if (!sent) {
      return Fail(Error::Wrap(
          "failed to upload " + input.path + " for parameter " + format::Quote(input.name) + ": ",
          sent.error()));
    }
    *input.value = sent->cdn_url;
    // The path is recorded only after a successful upload, so a failed one is tried again on a
    // later call.
    uploaded.emplace(input.path, sent->cdn_url);
  }
  return {};
}

Status UploadFileParams(http::Session& session, const env::Environment& environment,
                        std::ostream& warnings, const std::string& api_key,
                        std::int64_t timeout_seconds, generation::Params& params,
                        const std::vector<models::ModelParam>& declared) {
  {
    // The scan runs on a copy, so that when uploads follow, UploadFileParamsWith scans the
    // original values and not ones already rewritten here.
    generation::Params probe = params;
    const generation::FileInputs inputs = generation::FindFileInputs(probe, declared);
    for (const auto& path : inputs.lookalikes) {
      warnings << "warning: " << term::Printable(format::Quote(path))
                  << " is a local file; use @" << term::Printable(path) << " to upload it\n";
    }
    if (inputs.uploads.empty()) {
      params = std::move(probe);  // "@@" values unescaped
      return {};
    }
  }
  // A client is made only when at least one file has to be uploaded.
  const images::Client client =
      images::NewClientWithTimeout(session, environment, api_key,
                                   generation::DurationFromSeconds(timeout_seconds));
  std::map<std::string, std::string> uploaded;
  return UploadFileParamsWith(client, params, declared, uploaded);
}

}  // namespace lumora::work
