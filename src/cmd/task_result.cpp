#include "cmd/task_result.hpp"

#include <optional>

#include "clierrors/clierrors.hpp"
#include "platform/json.hpp"
#include "platform/term.hpp"
#include "save/saver.hpp"

namespace lumora::cmd {
namespace {

std::string failureReason(const generation::TaskStatus& task) {
  return task.error ? task.error->Message : "unknown error";
}

}  // namespace

Result<generation::TaskStatus> TaskVerdict(generation::PollOutcome outcome,
                                           const std::string& task_id) {
  if (outcome.error) {
    if (outcome.task && outcome.task->status == "failed") {
      return Fail(clierrors::ErrTaskFailed(task_id, failureReason(*outcome.task)));
    }
    return Fail(clierrors::ErrTaskTimeout(task_id));
  }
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

Status SaveTaskOutputs(http::Session& session, const std::string& dir,
                       const generation::TaskStatus& task, std::ostream& err) {
  auto saver = save::Saver::Open(dir, session, err, term::IsTerminal(2));
  if (!saver) return Fail(std::move(saver).error());
  const std::string stem = save::SafeStem(task.id);
  std::optional<Error> first_failure;
  int n = 0;
  for (const auto& url : task.URLs()) {
    auto saved = saver->Download(url, stem, ++n);
    if (!saved && !first_failure) first_failure = std::move(saved).error();
  }
  if (first_failure) return Fail(std::move(*first_failure));
  return {};
}

}  // namespace lumora::cmd
