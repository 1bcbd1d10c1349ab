#include "cmd/generate_images.hpp"

#include <ctime>
#include <optional>

#include "cmd/wait_status.hpp"
#include "generation/client.hpp"
#include "images/executor.hpp"
#include "platform/format.hpp"
#include "platform/fs.hpp"
#include "platform/interrupt.hpp"
#include "platform/term.hpp"
#include "work/paid_work.hpp"

namespace lumora::cmd {
namespace {

// The outputs folder is trimmed to this size, oldest pictures first.
constexpr std::uint64_t kMaxKeptOutputBytes = std::uint64_t{1} << 30;

// "image-20261217-093015": the time of the run, so that runs never compete
// for one name.
std::string outputStem(std::int64_t unix_seconds) {
  const auto when = static_cast<std::time_t>(unix_seconds);
  std::tm utc{};
  ::gmtime_r(&when, &utc);
  char text[32];
  std::strftime(text, sizeof text, "image-%Y%m%d-%H%M%S", &utc);
  return text;
}

}  // namespace

Status GenerateImages(Context& context, const std::string& api_key,
                      const images::GenerateRequest& request, const JsonFilter& filter,
                      std::int64_t timeout_seconds, const std::string& save_dir) {
  // A picture is paid for when it is generated: every local check comes first.
  const std::string& output = filter.Output();
  if (!output.empty() && output != "url" && output != "json") {
    return Fail("unsupported output format " + format::Quote(output));
  }
  if (!save_dir.empty()) LUMORA_TRY(work::CheckSaveDir(save_dir));
  auto keep_outputs = work::KeepOutputs(context.env);
  if (!keep_outputs) return Fail(std::move(keep_outputs).error());
  const std::string state = work::StateDir(context.env);
  const images::SaveTo save{save_dir, &context.err.Stream(),
                            state.empty() ? "" : fs::Join({state, "unsaved"})};
  // Without --save the pictures are kept in the state folder: the summary
  // prints none of them, and a failed upload must not lose them.
  images::KeepTo keep;
  keep.err = &context.err.Stream();
  keep.unsaved_dir = save.fallback_dir;
  if (*keep_outputs && !state.empty()) {
    keep.outputs_dir = fs::Join({state, "outputs"});
    keep.outputs_max_bytes = kMaxKeptOutputBytes;
    keep.stem = outputStem(context.clock.UnixSeconds());
  }
  const interrupt::StopNotice notice(
      std::string(term::IsTerminal(2) ? "\n" : "") +
      "Stopped waiting; the picture is made without a task and cannot be collected later.\n");
  std::optional<WaitStatus> status;
  if (LiveWaitStatus(context)) status.emplace(context.err, "generating the picture");
  const images::Client client =
      images::NewClientWithTimeout(context.Session(), context.env, api_key,
                                   generation::DurationFromSeconds(timeout_seconds));
  Status done = filter.Through(
      context.out,
      [&](std::ostream& out) {
        return images::ExecuteSyncImageRequest(client, output, request, out,
                                               save_dir.empty() ? nullptr : &save,
                                               [&status] { status.reset(); }, &keep);
      },
      /*keep_whole=*/true);
  if (!done && keep.upload_failed) {
    // The generation was paid for and succeeded: the words say what failed.
    std::string kept;
    for (const auto& path : keep.kept_after_upload) kept += (kept.empty() ? "" : ", ") + path;
    return Fail(Error::CLI("upload failed after a successful generation: " + done.error().text(),
                           kept.empty() ? "Check your API key with: lumora auth status"
                                        : "the pictures were kept in: " + kept));
  }
  return done;
}


}  // namespace lumora::cmd
