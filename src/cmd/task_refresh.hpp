#pragma once

#include <vector>

#include "cmd/context.hpp"
#include "generation/client.hpp"
#include "journal/journal.hpp"
#include "work/task_journal.hpp"

namespace lumora::cmd {

// Looks `tasks` up on the service at once over the context's session, updates
// them and records what it learns (status, outputs, cost) in `journal`. A
// task that cannot be looked up is a warning.
void RefreshTasks(Context& context, const generation::Client& client, work::TaskJournal& journal,
                  const std::vector<journal::Entry*>& tasks);

}  // namespace lumora::cmd
