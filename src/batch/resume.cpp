#include "batch/resume.hpp"

namespace lumora::batch {

Decision Decide(const Prior* prior, const ResumeOptions& options) {
  if (prior == nullptr) return {Action::kSubmit, ""};
  switch (prior->status) {
    case State::kSubmitted:
    case State::kTimedOut:
      return {Action::kPoll, prior->task_id};
    case State::kSubmitting:
      return {options.resubmit_unknown ? Action::kSubmit : Action::kUnknown, ""};
    case State::kFailed:
      return {options.retry_failed ? Action::kSubmit : Action::kDone, ""};
    case State::kRefused:
    case State::kNotSent:
      // Not created: the service refused it, or it never left.
      return {Action::kSubmit, ""};
    case State::kInvalid:
      // The line is checked again on every run; one that is valid now is sent.
      return {Action::kSubmit, ""};
    case State::kSucceeded:
      break;
  }
  return {Action::kDone, ""};
}

}  // namespace lumora::batch
