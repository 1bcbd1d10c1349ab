/*
 * Turns a finished poll into a result and shows it. WaitForTask runs a poll loop supplied by the
 * caller and keeps a stop notice active while it runs; on a live terminal it shows one redrawn
 * status line, elsewhere it prints ProgressPrinter lines. TaskVerdict maps the PollOutcome to the
 * task record, or to a failure or timeout error. SaveAndPrintTask saves the outputs first, then
 * prints through PrintTaskResult, and reports a saving error only after the record is out.
 */
#include "cmd/task_result.hpp"

#include <optional>

#include "clierrors/clierrors.hpp"
#include "cmd/cost.hpp"
#include "cmd/wait_status.hpp"
#include "generation/progress.hpp"
#include "platform/interrupt.hpp"
#include "platform/json.hpp"
#include "platform/term.hpp"

namespace lumora::cmd {
namespace {

std::string failureReason(const generation::TaskStatus& task) {
  // The service can report "failed" without an error body; this text stands in for the missing
  // message.
  return task.error ? task.error->message : "unknown error";
}

}  // namespace

Result<generation::TaskStatus> TaskVerdict(generation::PollOutcome outcome,
                                           const std::string& task_id,
                                           const std::string& save_dir) {
  if (outcome.error) {
    // When polling ended in error but the task last seen had already failed, the real failure is
    // reported; any other error, including one with no task at all, becomes a timeout whose hint
    // resumes the wait with save_dir.
    if (outcome.task && outcome.task->status == "failed") {
      return Fail(clierrors::ErrTaskFailed(task_id, failureReason(*outcome.task)));
    }
    return Fail(clierrors::ErrTaskTimeout(task_id, save_dir));
  }
  // Relies on outcome.task being set whenever there is no error; every status except "failed" is
  // returned as the result.
  if (outcome.task->status == "failed") {
    return Fail(clierrors::ErrTaskFailed(task_id, failureReason(*outcome.task)));
  }
  return std::move(*outcome.task);
}

Status PrintTaskResult(std::ostream& out, const generation::TaskStatus& task,
                       const std::string& output) {
  if (output == "url") {
    for (const auto& url : task.URLs()) out << term::Printable(url) << "\n";
  } else if (output == "json") {
    json::Writer writer(/*indent=*/true);
    generation::WriteTaskStatus(writer, task);
    auto text = std::move(writer).Finish();
    if (!text) return Fail(std::move(text).error());
    out << *text << "\n";
  } else {
    out << "Status: " << term::Printable(task.status) << "\n";
    for (const auto& group : task.output) {
      // Groups without content are skipped; within an item, an empty URL or a zero ImgID just
      // leaves out that line.
      if (!group.content) continue;
      for (const auto& item : *group.content) {
        if (!item.url.empty()) out << "URL: " << term::Printable(item.url) << "\n";
        if (item.img_id != 0) out << "ImgID: " << item.img_id << "\n";
      }
    }
  }
  out.flush();
  return {};
}

Status SaveAndPrintTask(Context& context, const generation::TaskStatus& task,
                        const JsonFilter& filter, const std::string& save_dir) {
  // A default Status is success, so with no save_dir the check below never fires.
  Status saved;
  if (!save_dir.empty()) saved = work::SaveTaskOutputs(context.Session(), save_dir, task, context.err);
  LUMORA_TRY(filter.Through(
      context.out,
      [&](std::ostream& out) { return PrintTaskResult(out, task, filter.Output()); },
      /*keep_whole=*/true));
  // The cost notice is printed even when saving failed, before that failure is returned.
  PrintCostNotice(context, task);
  if (!saved) {
    return Fail(clierrors::ErrTaskNotSaved(saved.error(), task.id, task.status, save_dir));
  }
  return {};
}

generation::PollOutcome WaitForTask(Context& context, const std::string& task_id,
                                    const std::string& save_dir, const TaskPoll& poll) {
  // The notice stays armed for the whole wait and is released when this function returns, on
  // either path.
  const interrupt::StopNotice notice(StopWaitingNotice(task_id, save_dir));
  PollWarnings warnings(context);
  if (!LiveWaitStatus(context)) {
    generation::ProgressPrinter progress(context.err);
    return poll(std::ref(progress), std::ref(warnings));
  }
  WaitStatus status(context.err, "task " + task_id);
  // Failed-poll warnings go through status.Above so that they print above the redrawn status line
  // instead of being overwritten by it.
  return poll(
      [&status](double fraction) { status.Progress(fraction); },
      [&status, &warnings](const Error* failure) { status.Above([&] { warnings(failure); }); });
}

std::string StopWaitingNotice(const std::string& task_id, const std::string& save_dir) {
  // On a terminal (fd 2) the notice starts on a fresh line rather than continuing a partly drawn
  // status line.
  return (term::IsTerminal(2) ? "\n" : "") + std::string("Stopped waiting; ") +
         term::Printable(task_id) + " keeps running on the service. Resume with: " +
         term::Printable(clierrors::ResumeCommand(task_id, save_dir)) + "\n";
}

}  // namespace lumora::cmd
