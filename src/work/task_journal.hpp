#pragma once

#include <optional>
#include <string>
#include <vector>

#include <iosfwd>

#include "generation/task.hpp"
#include "journal/journal.hpp"
#include "platform/clock.hpp"
#include "platform/env.hpp"

// The task journal as paid work uses it: where it lives (from the
// environment), whether it is on, and the rule that a journal that cannot be
// written never stops the work, it only warns once.
namespace lumora::work {

// The journal's path: XDG_STATE_HOME, else HOME; empty when
// LUMORA_NO_JOURNAL is 1 or neither names a directory.
std::string JournalPath(const env::Environment& environment);

class TaskJournal {
 public:
  // Warnings go to `warnings`; all three must outlive the journal.
  TaskJournal(const env::Environment& environment, timing::Clock& clock, std::ostream& warnings);

  bool Enabled() const { return journal_.has_value(); }
  const std::string& Path() const;

  // Records a task just created; a failure is a warning.
  // `request_id`, when given, is the caller's key that makes a submission
  // happen at most once (see FindRequest).
  void Submitted(const std::string& task_id, const std::string& model,
                 const std::string& request_id = "");
  // Records what a lookup or a wait learnt; a failure is a warning.
  void Learnt(const generation::TaskStatus& task);
  void Learnt(const std::string& task_id, const std::string& status,
              const std::vector<std::string>& urls, const std::string& cost = "");

  // The recorded tasks, newest first; an empty listing when the journal is off.
  Result<journal::Listing> Read() const;

  // The newest recorded task submitted under `request_id`; none when the
  // journal is off or holds no such task. Fails when it cannot be read.
  Result<std::optional<journal::Entry>> FindRequest(const std::string& request_id) const;

 private:
  void warn(const Error& failure);

  timing::Clock& clock_;
  std::ostream& warnings_;
  std::optional<journal::Journal> journal_;
  bool warned_ = false;
};

// The IDs of the recorded tasks, newest first, for shell completion; none
// when the journal is off or unreadable.
std::vector<std::string> JournalTaskIDs(const env::Environment& environment);

}  // namespace lumora::work
