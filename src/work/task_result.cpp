/*
 * Saves a finished task's outputs: each output URL is downloaded through one saver into `dir`,
 * numbered from 1 under a file stem made from the task ID. A failed URL does not stop the rest;
 * its error text is joined to the others, one per line.
 */
#include "work/task_result.hpp"

#include "platform/term.hpp"
#include "save/saver.hpp"

namespace lumora::work {
Status SaveTaskOutputs(http::Session& session, const std::string& dir,
                       const generation::TaskStatus& task, std::ostream& err,
                       std::vector<std::string>* saved_paths) {
  auto saver = save::Saver::Open(dir, session, err, term::IsTerminal(2));
  if (!saver) return Fail(std::move(saver).error());
  const std::string stem = save::SafeStem(task.id);
  std::string failures;
  int n = 0;
  for (const auto& url : task.URLs()) {
    // The counter advances before each call, so the first URL is saved as number 1 even when an
    // earlier download failed.
    auto saved = saver->Download(url, stem, ++n);
    if (!saved) failures += (failures.empty() ? "" : "\n") + saved.error().text();
  }
  // The paths are handed back before the failure check, so a partial save still reports what was
  // written.
  if (saved_paths != nullptr) *saved_paths = saver->Saved();
  if (!failures.empty()) return Fail(std::move(failures));
  return {};
}

}  // namespace lumora::work
