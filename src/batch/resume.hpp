#pragma once

#include <string>

#include "batch/results.hpp"

// What a run does with each valid line, given what earlier runs recorded.
namespace lumora::batch {

struct ResumeOptions {
  bool resubmit_unknown = false;  // send lines left at "submitting" again
  bool retry_failed = false;      // send failed lines again
};

enum class Action {
  kSubmit,   // never sent (or sent again on request)
  kPoll,     // a task exists: wait for it, never send the line again
  kDone,     // a final record stands
  kUnknown,  // may have been submitted: the process ended between sending and recording
};

struct Decision {
  Action action = Action::kSubmit;
  std::string task_id;  // for kPoll
};

// `prior` is null for a line without records.
Decision Decide(const Prior* prior, const ResumeOptions& options);

}  // namespace lumora::batch
