#include "work/task_journal.hpp"

#include <ostream>

#include "platform/term.hpp"

namespace lumora::work {
namespace {

// How long a write waits for another process's hold on the journal.
constexpr std::chrono::milliseconds kLockWait{2000};

}  // namespace

std::string JournalPath(const env::Environment& environment) {
  if (environment.GetTrimmed("LUMORA_NO_JOURNAL") == "1") return "";
  return journal::DefaultPath(environment.Get("XDG_STATE_HOME"), environment.Get("HOME"));
}

TaskJournal::TaskJournal(const env::Environment& environment, timing::Clock& clock,
                         std::ostream& warnings)
    : clock_(clock), warnings_(warnings) {
  if (std::string path = JournalPath(environment); !path.empty()) {
    journal_.emplace(std::move(path));
    // The journal is never a reason to hold back a paid result.
    journal_->SetLockWait(kLockWait);
  }
}

const std::string& TaskJournal::Path() const {
  static const std::string none;
  return journal_ ? journal_->Path() : none;
}

void TaskJournal::Submitted(const std::string& task_id, const std::string& model,
                            const std::string& request_id) {
  if (!journal_) return;
  if (auto done = journal_->RecordSubmitted(task_id, model, clock_.UnixSeconds(), request_id);
      !done) {
    warn(done.error());
  }
}

void TaskJournal::Learnt(const generation::TaskStatus& task) {
  Learnt(task.id, task.status, task.URLs(), task.usage ? task.usage->cost : "");
}

void TaskJournal::Learnt(const std::string& task_id, const std::string& status,
                         const std::vector<std::string>& urls, const std::string& cost) {
  if (!journal_ || task_id.empty() || status.empty()) return;
  if (auto done = journal_->RecordStatus(task_id, status, urls, clock_.UnixSeconds(), cost);
      !done) {
    warn(done.error());
  }
}

Result<journal::Listing> TaskJournal::Read() const {
  if (!journal_) return journal::Listing{};
  return journal_->Read();
}

Result<std::optional<journal::Entry>> TaskJournal::FindRequest(
    const std::string& request_id) const {
  std::optional<journal::Entry> found;
  if (!journal_ || request_id.empty()) return found;
  auto listing = journal_->Read();
  if (!listing) return Fail(std::move(listing).error());
  for (auto& task : listing->tasks) {
    if (task.request_id == request_id) {
      found = std::move(task);
      break;
    }
  }
  return found;
}

void TaskJournal::warn(const Error& failure) {
  // Once the lock was found held that long, later writes only try it.
  if (failure.IsTimeout() && journal_) journal_->SetLockWait(std::chrono::milliseconds(0));
  if (warned_) return;
  warned_ = true;
  warnings_ << "warning: task journal not updated: " << term::Printable(failure.text()) << "\n";
  warnings_.flush();
}

std::vector<std::string> JournalTaskIDs(const env::Environment& environment) {
  std::vector<std::string> ids;
  const std::string path = JournalPath(environment);
  if (path.empty()) return ids;
  // The shell waits for completion: only the newest part of the journal is
  // read, however large the file has grown.
  constexpr std::uint64_t kCompletionBytes = 256u << 10;
  auto listing = journal::Journal(path).ReadNewest(kCompletionBytes);
  if (!listing) return ids;
  for (const auto& task : listing->tasks) ids.push_back(task.id);
  return ids;
}

}  // namespace lumora::work
