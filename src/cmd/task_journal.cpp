#include "cmd/task_journal.hpp"

#include <ostream>

#include "platform/term.hpp"

namespace lumora::cmd {
namespace {

// How long a write waits for another process's hold on the journal.
constexpr std::chrono::milliseconds kLockWait{2000};

}  // namespace

std::string JournalPath(const Context& context) {
  if (context.env.GetTrimmed("LUMORA_NO_JOURNAL") == "1") return "";
  return journal::DefaultPath(context.env.Get("XDG_STATE_HOME"), context.env.Get("HOME"));
}

TaskJournal::TaskJournal(Context& context) : context_(context) {
  if (std::string path = JournalPath(context); !path.empty()) {
    journal_.emplace(std::move(path));
    // The journal is never a reason to hold back a paid result.
    journal_->SetLockWait(kLockWait);
  }
}

const std::string& TaskJournal::Path() const {
  static const std::string none;
  return journal_ ? journal_->Path() : none;
}

void TaskJournal::Submitted(const std::string& task_id, const std::string& model) {
  if (!journal_) return;
  if (auto done = journal_->RecordSubmitted(task_id, model, context_.clock.UnixSeconds()); !done) {
    warn(done.error());
  }
}

void TaskJournal::Learnt(const generation::TaskStatus& task) {
  Learnt(task.id, task.status, task.URLs(), task.usage ? task.usage->cost : "");
}

void TaskJournal::Learnt(const std::string& task_id, const std::string& status,
                         const std::vector<std::string>& urls, const std::string& cost) {
  if (!journal_ || task_id.empty() || status.empty()) return;
  if (auto done =
          journal_->RecordStatus(task_id, status, urls, context_.clock.UnixSeconds(), cost);
      !done) {
    warn(done.error());
  }
}

Result<journal::Listing> TaskJournal::Read() const {
  if (!journal_) return journal::Listing{};
  return journal_->Read();
}

void TaskJournal::warn(const Error& failure) {
  // Once the lock was found held that long, later writes only try it.
  if (failure.IsTimeout() && journal_) journal_->SetLockWait(std::chrono::milliseconds(0));
  if (warned_) return;
  warned_ = true;
  context_.err << "warning: task journal not updated: " << term::Printable(failure.text()) << "\n";
  context_.err.flush();
}

std::vector<std::string> JournalTaskIDs(const Context& context) {
  std::vector<std::string> ids;
  const std::string path = JournalPath(context);
  if (path.empty()) return ids;
  // The shell waits for completion: only the newest part of the journal is
  // read, however large the file has grown.
  constexpr std::uint64_t kCompletionBytes = 256u << 10;
  auto listing = journal::Journal(path).ReadNewest(kCompletionBytes);
  if (!listing) return ids;
  for (const auto& task : listing->tasks) ids.push_back(task.id);
  return ids;
}

}  // namespace lumora::cmd
