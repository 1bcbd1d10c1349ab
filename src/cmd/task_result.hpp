#pragma once

#include <ostream>
#include <string>

#include "generation/client.hpp"
#include "generation/task.hpp"
#include "platform/result.hpp"

// What `run` and `task wait` share once a task exists: the wait, the verdict,
// saving the outputs and printing the final record.
namespace lumora::cmd {

// The final record of a finished wait, or ErrTaskFailed / ErrTaskTimeout.
Result<generation::TaskStatus> TaskVerdict(generation::PollOutcome outcome,
                                           const std::string& task_id);

// Prints a finished task as `run` does: URLs ("url"), JSON ("json") or the
// status with its URL and ImgID lines (anything else).
Status PrintTaskResult(std::ostream& out, const generation::TaskStatus& task,
                       const std::string& output);

// Downloads every output URL of the task into `dir` as `<task id>-<n>.<ext>`
// through `session`, with the "Saved: PATH" lines on `err`. Every URL is
// tried; the first failure is returned after the others are kept.
Status SaveTaskOutputs(http::Session& session, const std::string& dir,
                       const generation::TaskStatus& task, std::ostream& err);

}  // namespace lumora::cmd
