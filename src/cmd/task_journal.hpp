#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cmd/context.hpp"
#include "generation/client.hpp"
#include "generation/task.hpp"
#include "journal/journal.hpp"

// The commands' side of the task journal: where it lives (from the context's
// environment), whether it is on, and the rule that a journal that cannot be
// written never stops a command, it only warns once.
namespace lumora::cmd {

// The journal's path for this context: XDG_STATE_HOME, else HOME; empty when
// LUMORA_NO_JOURNAL is 1 or neither names a directory.
std::string JournalPath(const Context& context);

class TaskJournal {
 public:
  explicit TaskJournal(Context& context);

  bool Enabled() const { return journal_.has_value(); }
  const std::string& Path() const;

  // Records a task just created; a failure is a warning.
  void Submitted(const std::string& task_id, const std::string& model);
  // Records what a lookup or a wait learnt; a failure is a warning.
  void Learnt(const generation::TaskStatus& task);
  void Learnt(const std::string& task_id, const std::string& status,
              const std::vector<std::string>& urls, const std::string& cost = "");

  // The recorded tasks, newest first; an empty listing when the journal is off.
  Result<journal::Listing> Read() const;

 private:
  void warn(const Error& failure);

  Context& context_;
  std::optional<journal::Journal> journal_;
  bool warned_ = false;
};

// Looks `tasks` up on the service at once over the context's session, updates
// them and records what it learns (status, outputs, cost). A task that cannot
// be looked up is a warning.
void RefreshTasks(Context& context, const generation::Client& client, TaskJournal& journal,
                  const std::vector<journal::Entry*>& tasks);

// The IDs of the recorded tasks, newest first, for shell completion; none
// when the journal is off or unreadable.
std::vector<std::string> JournalTaskIDs(const Context& context);

}  // namespace lumora::cmd
