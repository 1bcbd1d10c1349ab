#pragma once

#include <ostream>
#include <string>

#include <functional>

#include "cmd/context.hpp"
#include "cmd/jq_output.hpp"
#include "generation/client.hpp"
#include "generation/task.hpp"
#include "platform/result.hpp"
#include "work/task_result.hpp"

// What `run` and `task wait` share once a task exists: the wait, the verdict,
// saving the outputs and printing the final record.
namespace lumora::cmd {

// The final record of a finished wait, or ErrTaskFailed / ErrTaskTimeout
// (whose hint resumes the wait, keeping `save_dir`).
Result<generation::TaskStatus> TaskVerdict(generation::PollOutcome outcome,
                                           const std::string& task_id,
                                           const std::string& save_dir = "");


// A poll loop given its progress callback and its report of failed polls.
using TaskPoll = std::function<generation::PollOutcome(const generation::ProgressCallback&,
                                                       const timing::PollReport&)>;

// Runs the poll loop of a task: on a terminal with one redrawn status line,
// elsewhere with the "Progress: N%" lines. Ctrl-C meanwhile prints how to
// resume (StopWaitingNotice) and ends the process with 130.
generation::PollOutcome WaitForTask(Context& context, const std::string& task_id,
                                    const std::string& save_dir, const TaskPoll& poll);

// What Ctrl-C prints while a task is waited for: the task goes on, and the
// command that resumes the wait.
std::string StopWaitingNotice(const std::string& task_id, const std::string& save_dir);

// Prints a finished task as `run` does: URLs ("url"), JSON ("json") or the
// status with its URL and ImgID lines (anything else).
Status PrintTaskResult(std::ostream& out, const generation::TaskStatus& task,
                       const std::string& output);

// Saves the outputs when `save_dir` is set, then prints the result whatever
// the saving did: a result that was paid for is never withheld. A saving
// failure comes back afterwards as ErrTaskNotSaved. The result is printed in
// the filter's output form, through its expression.
Status SaveAndPrintTask(Context& context, const generation::TaskStatus& task,
                        const JsonFilter& filter, const std::string& save_dir);

}  // namespace lumora::cmd
