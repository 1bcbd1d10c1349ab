/*
 * Runs the local checks that must pass before a paid request goes out, and the synchronous image
 * generation that follows them. GenerateImages checks the output form, the save directory and the
 * keep setting, and works out from the state directory where pictures go. It then runs the request
 * through the JSON filter and turns a failed upload after a paid generation into an error that
 * names the kept files. The upload helpers find "@path" values in parameters, check every file
 * first, and then replace each value with the address the upload returns, sending each path only
 * once.
 */
#include "cmd/paid_work.hpp"

#include <ctime>
#include <optional>

#include "cmd/wait_status.hpp"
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

namespace lumora::cmd {

Status CheckSaveDir(const std::string& dir) {
  // The check's own message is kept and a hint is added, because at this point no request has been
  // sent.
  if (auto checked = save::CheckDir(dir); !checked) {
    return Fail(Error::CLI("cannot save into " + dir + ": " + checked.error().text(),
                           "nothing was submitted; give --save a directory that can be written"));
  }
  return {};
}

std::string StateDir(const Context& context) {
  const std::string journal =
      journal::DefaultPath(context.env.Get("XDG_STATE_HOME"), context.env.Get("HOME"));
  // The state folder is the directory holding the journal file. An empty journal path gives an
  // empty result, and callers then have nowhere to keep pictures.
  return journal.empty() ? "" : fs::Dir(journal);
}

namespace {

// The outputs folder is trimmed to this size, oldest pictures first.
constexpr std::uint64_t kMaxKeptOutputBytes = std::uint64_t{1} << 30;

// "image-20261217-093015": the time of the run, so that runs never compete
// for one name.
std::string outputStem(std::int64_t unix_seconds) {
  // Formatted in UTC with gmtime_r, so the stem does not depend on the local time zone and uses no
  // shared static buffer.
  const auto when = static_cast<std::time_t>(unix_seconds);
  std::tm utc{};
  ::gmtime_r(&when, &utc);
  // The stem is 21 characters, which fits the buffer with room for its terminating zero.
  char text[32];
  std::strftime(text, sizeof text, "image-%Y%m%d-%H%M%S", &utc);
  return text;
}

}  // namespace

Result<bool> KeepOutputs(const env::Environment& environment) {
  // Surrounding spaces are trimmed, so " 0 " turns keeping off, while words such as "yes" or
  // "true" fail.
  const std::string value(format::TrimSpace(environment.Get("LUMORA_KEEP_OUTPUTS")));
  if (value.empty() || value == "1") return true;
  if (value == "0") return false;
  return Fail("LUMORA_KEEP_OUTPUTS must be 0 or 1, not " + format::Quote(value));
}

Status GenerateImages(Context& context, const std::string& api_key,
                      const images::GenerateRequest& request, const JsonFilter& filter,
                      std::int64_t timeout_seconds, const std::string& save_dir) {
  // A picture is paid for when it is generated: every local check comes first.
  const std::string& output = filter.Output();
  // An empty form is the default; it is accepted along with url and json.
  if (!output.empty() && output != "url" && output != "json") {
    return Fail("unsupported output format " + format::Quote(output));
  }
  if (!save_dir.empty()) LUMORA_TRY(CheckSaveDir(save_dir));
  auto keep_outputs = KeepOutputs(context.env);
  if (!keep_outputs) return Fail(std::move(keep_outputs).error());
  // With no state folder there is neither an unsaved fallback nor a kept copy, and both paths stay
  // empty.
  const std::string state = StateDir(context);
  const images::SaveTo save{save_dir, &context.err.Stream(),
                            state.empty() ? "" : fs::Join({state, "unsaved"})};
  // Without --save the pictures are kept in the state folder: the summary
  // prints none of them, and a failed upload must not lose them.
  images::KeepTo keep;
  keep.err = &context.err.Stream();
  keep.unsaved_dir = save.fallback_dir;
  // Copies are kept only when keeping is on and a state folder exists; otherwise outputs_dir stays
  // empty and nothing is copied.
  if (*keep_outputs && !state.empty()) {
    keep.outputs_dir = fs::Join({state, "outputs"});
    keep.outputs_max_bytes = kMaxKeptOutputBytes;
    keep.stem = outputStem(context.clock.UnixSeconds());
  }
  // The notice is shown if the wait is interrupted. When standard error is a terminal, a leading
  // newline moves it off the status line.
  const interrupt::StopNotice notice(
      std::string(term::IsTerminal(2) ? "\n" : "") +
      "Stopped waiting; the picture is made without a task and cannot be collected later.\n");
  std::optional<WaitStatus> status;
  // The live status line is made only when LiveWaitStatus allows it. The executor gets a callback
  // that destroys it, so the line can be cleared before results are written.
  if (LiveWaitStatus(context)) status.emplace(context.err, "generating the picture");
  const images::Client client =
      images::NewClientWithTimeout(context.Session(), context.env, api_key,
                                   generation::DurationFromSeconds(timeout_seconds));
  // keep_whole is set so that, for a result already paid for, a failing expression prints the
  // whole JSON instead of losing it.
  Status done = filter.Through(
      context.out,
      [&](std::ostream& out) {
        // A save target is passed only with --save; without it the executor gets null and relies
        // on keep alone.
        return images::ExecuteSyncImageRequest(client, output, request, out,
                                               save_dir.empty() ? nullptr : &save,
                                               [&status] { status.reset(); }, &keep);
      },
      /*keep_whole=*/true);
  // Only an upload failure after a successful generation is reworded; any other error is returned
  // as it came.
  if (!done && keep.upload_failed) {
    // The generation was paid for and succeeded: the words say what failed.
    std::string kept;
    // The kept paths are joined with ", ". When none were kept, the hint points at the API key
    // instead.
    for (const auto& path : keep.kept_after_upload) kept += (kept.empty() ? "" : ", ") + path;
    return Fail(Error::CLI("upload failed after a successful generation: " + done.error().text(),
                           kept.empty() ? "Check your API key with: lumora auth status"
                                        : "the pictures were kept in: " + kept));
  }
  return done;
}

namespace {

// Gives every parameter file error the same wording, with the parameter's quoted name and a
// reminder of the @ and @@ syntax.
Error fileParamError(const generation::FileInput& input, const Error& cause) {
  return Error::Wrap("invalid value for parameter " + format::Quote(input.name) + ": ", cause,
                     " (a value starting with @ names a local file to upload; write @@ to send "
                     "one that starts with a literal @)");
}

}  // namespace

Status CheckFileParams(generation::Params params, const std::vector<models::ModelParam>& declared) {
  // params is a copy, so nothing FindFileInputs does to it reaches the caller; only the upload
  // paths are checked, and nothing is read or sent.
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
    // Paths uploaded by an earlier call are not checked again, because their files will not be
    // read.
    if (uploaded.contains(input.path)) continue;
    if (auto checked = generation::CheckInputFile(input.path); !checked) {
      return Fail(fileParamError(input, checked.error()));
    }
  }
  // The second pass sends the files in order. A failure here leaves the earlier values already
  // replaced in params and recorded in uploaded.
  for (const auto& input : inputs.uploads) {
    // A path met twice, in this call or an earlier one, is read and sent only once; each later
    // value gets the same address.
    if (auto known = uploaded.find(input.path); known != uploaded.end()) {
      *input.value = known->second;
      continue;
    }
    std::string encoded;
    std::string type;
    {
      auto data = generation::ReadInputFile(input.path);
      if (!data) return Fail(fileParamError(input, data.error()));
      // The media type is sniffed from the content, not from the file name.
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
    uploaded.emplace(input.path, sent->cdn_url);
  }
  return {};
}

Status UploadFileParams(Context& context, const std::string& api_key, std::int64_t timeout_seconds,
                        generation::Params& params,
                        const std::vector<models::ModelParam>& declared) {
  {
    // The search first runs on a copy, to warn about lookalikes and to learn whether anything
    // needs uploading without changing params.
    generation::Params probe = params;
    const generation::FileInputs inputs = generation::FindFileInputs(probe, declared);
    for (const auto& path : inputs.lookalikes) {
      context.err << "warning: " << term::Printable(format::Quote(path))
                  << " is a local file; use @" << term::Printable(path) << " to upload it\n";
    }
    // With no uploads no client is created and nothing is sent, and the copy becomes the result.
    if (inputs.uploads.empty()) {
      params = std::move(probe);  // "@@" values unescaped
      return {};
    }
  }
  // Otherwise the search runs again on params itself inside UploadFileParamsWith, so the value
  // pointers it fills point into the caller's parameters.
  const images::Client client =
      images::NewClientWithTimeout(context.Session(), context.env, api_key,
                                   generation::DurationFromSeconds(timeout_seconds));
  // A fresh map is made for each call, so a file is sent at most once within this call only.
  std::map<std::string, std::string> uploaded;
  return UploadFileParamsWith(client, params, declared, uploaded);
}

}  // namespace lumora::cmd
