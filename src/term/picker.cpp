/*
 * Runs an interactive search list in the terminal, with fetching moved onto a worker thread so
 * that typing and drawing never wait on fetch. RunPicker sets up a signal pipe, a non-blocking
 * notify pipe and raw mode, starts workerLoop and hands control to Picker::Run, which polls the
 * keyboard, the signals and the notify pipe together. Keystrokes edit the query and, after a
 * debounce, place a Job in Shared's single pending slot; the worker takes it, calls fetch, queues
 * an Answer and writes a byte to wake the poll. Each Job carries the generation at which it was
 * made, and answers from older generations are dropped. On the way out the drawing is erased and
 * the terminal restored, and the worker is either joined or, if it is inside fetch, detached, with
 * Shared kept alive by its shared_ptr.
 */
#include "term/picker.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fcntl.h>

#include "platform/format.hpp"
#include "platform/fs.hpp"
#include "term/terminal.hpp"

namespace lumora::term {
namespace {

using Clock = std::chrono::steady_clock;

// How long a lone ESC waits for the rest of an escape sequence.
constexpr std::chrono::milliseconds kEscapeWait{40};
// The list shows at most this many lines besides the query and status lines.
constexpr int kMaxListLines = 10;

// One unit of work for the worker; generation ties its answer to the query state that produced it.
struct Job {
  std::uint64_t generation = 0;
  std::string query;
  std::string next;  // empty: the first page
};

struct Answer {
  Job job;
  Result<PickerPage> page;
};

// What the worker thread shares with the picker. It outlives the picker
// when the worker is left running, so it owns everything the worker uses.
struct Shared {
  explicit Shared(PickerFetch f) : fetch(std::move(f)) {}
  // Both ends of the notify pipe close only when the last owner lets go, which may be a detached
  // worker after RunPicker has returned.
  ~Shared() {
    ::close(notify_read);
    ::close(notify_write);
  }
  PickerFetch fetch;
  std::mutex mutex;
  std::condition_variable wake;
  std::optional<Job> pending;  // only the newest job waits; older ones are dropped
  std::deque<Answer> answers;
  // True from the moment the worker takes a job until its answer is queued; RunPicker reads it
  // under the mutex to choose between join and detach.
  bool busy = false;
  // Checked before pending on every wake, so once it is set the worker returns without running a
  // job that is still waiting.
  bool stop = false;
  int notify_read = -1;
  int notify_write = -1;
};

// Takes the shared_ptr by value so Shared lives as long as this thread. fetch runs outside the
// lock, so the picker can replace pending meanwhile, and the next loop runs only the newest job.
void workerLoop(std::shared_ptr<Shared> shared) {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(shared->mutex);
      shared->wake.wait(lock, [&] { return shared->stop || shared->pending.has_value(); });
      if (shared->stop) return;
      job = std::move(*shared->pending);
      shared->pending.reset();
      shared->busy = true;
    }
    Result<PickerPage> page = shared->fetch(job.query, job.next);
    {
      std::lock_guard lock(shared->mutex);
      shared->answers.push_back({std::move(job), std::move(page)});
      shared->busy = false;
    }
    // Written after the answer is queued and the lock released, so a poll woken by this byte finds
    // the answer. A full non-blocking pipe just drops the byte, since a wake is already pending.
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(shared->notify_write, &byte, 1);
  }
}

std::string repeat(std::string_view text, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += text;
  return out;
}

// csi(3, 'A') yields ESC [ 3 A, which moves the cursor up three lines.
std::string csi(int n, char final) { return "\x1b[" + std::to_string(n) + final; }

// The last characters of `text` that fit in `columns`.
std::string tailFitting(std::string_view text, int columns) {
  // Drops characters from the front one by one, measuring again each time, until the rest fits:
  // "abcdef" in 4 columns becomes "cdef", keeping the typing end of a long query visible.
  std::size_t start = 0;
  while (start < text.size() && DisplayWidth(text.substr(start)) > columns) {
    std::size_t pos = start;
    format::DecodeRune(text, pos);
    start = pos;
  }
  return std::string(text.substr(start));
}

void dropLastCharacter(std::string& text) {
  // Walks from the front to find where the final character starts and cuts there, so a multi-byte
  // character goes whole.
  std::size_t pos = 0;
  std::size_t last = 0;
  while (pos < text.size()) {
    last = pos;
    format::DecodeRune(text, pos);
  }
  text.resize(last);
}

class Picker {
 public:
  Picker(const PickerOptions& options, std::shared_ptr<Shared> shared)
      : options_(options), shared_(std::move(shared)), query_(options.query) {}

  // Each pass redraws if needed and then polls; the timeout is the sooner of the escape wait and
  // the debounce deadline, or infinite when neither is pending.
  PickerOutcome Run(SignalPipe& signals) {
    resize();
    reserve();
    startSearch();
    PickerOutcome outcome;
    bool escape_waiting = false;
    for (;;) {
      if (dirty_) draw();
      int timeout = -1;
      if (escape_waiting) timeout = static_cast<int>(kEscapeWait.count());
      if (due_) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*due_ - Clock::now());
        // A deadline already passed gives a zero timeout, so poll returns at once and the search
        // starts on this pass.
        const int wait = static_cast<int>(std::max<std::int64_t>(0, left.count()));
        timeout = timeout < 0 ? wait : std::min(timeout, wait);
      }
      pollfd fds[3] = {{options_.in_fd, POLLIN, 0},
                       {signals.fd(), POLLIN, 0},
                       {shared_->notify_read, POLLIN, 0}};
      const int ready = ::poll(fds, 3, timeout);
      // EINTR falls through to the timeout branch; the signal's byte is waiting in the pipe for
      // the next poll.
      if (ready < 0 && errno != EINTR) return cancel(outcome);
      // Checked before ready, so a debounce that expires together with a key still fires; that
      // key's changed() then sets a fresh deadline.
      if (due_ && Clock::now() >= *due_) startSearch();
      if (ready <= 0) {
        // Bytes still buffered after kEscapeWait are flushed as complete: a lone ESC becomes
        // Escape.
        if (escape_waiting) {
          escape_waiting = false;
          if (auto done = handleKeys(/*more_may_follow=*/false, outcome)) return *done;
        }
        continue;
      }
      if (fds[1].revents & POLLIN) {
        while (const int sig = signals.Take()) {
          // The old drawing is erased at its old height before the new size is measured and room
          // reserved again.
          if (sig == SIGWINCH) {
            erase();
            resize();
            reserve();
            dirty_ = true;
          } else {
            outcome.kind = PickerOutcome::Kind::kSignalled;
            outcome.signal = sig;
            return outcome;
          }
        }
      }
      // Answers are taken before keys, so a key read on this pass acts on the newest list.
      if (fds[2].revents & POLLIN) takeAnswers();
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buffer[256];
        const ssize_t n = ::read(options_.in_fd, buffer, sizeof buffer);
        // End of input or a real read error leaves as a cancel; EAGAIN and EINTR only mean nothing
        // new arrived.
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return cancel(outcome);
        if (n > 0) decoder_.Feed(std::string_view(buffer, static_cast<std::size_t>(n)));
        if (auto done = handleKeys(/*more_may_follow=*/true, outcome)) return *done;
        escape_waiting = !decoder_.Empty();
      }
    }
  }

  // Removes the drawing; the cursor ends where the picker began.
  void erase() { WriteAll(options_.out_fd, "\r\x1b[J\x1b[?25h"); }

 private:
  PickerOutcome cancel(PickerOutcome& outcome) {
    outcome.kind = PickerOutcome::Kind::kCancelled;
    return outcome;
  }

  // Decodes every complete key that is buffered. Editing keys only schedule a search, so a burst
  // of typing yields one search after the debounce. Ctrl-C arrives as a byte because raw mode
  // turns off signal keys.
  std::optional<PickerOutcome> handleKeys(bool more_may_follow, PickerOutcome& outcome) {
    while (auto key = decoder_.Next(more_may_follow)) {
      switch (key->kind) {
        case KeyKind::kText:
          query_ += key->text;
          changed();
          break;
        case KeyKind::kBackspace:
          if (!query_.empty()) {
            dropLastCharacter(query_);
            changed();
          }
          break;
        case KeyKind::kClearLine:
          if (!query_.empty()) {
            query_.clear();
            changed();
          }
          break;
        case KeyKind::kUp:
          move(-1);
          break;
        case KeyKind::kDown:
          move(1);
          break;
        case KeyKind::kPageUp:
          move(-listLines());
          break;
        case KeyKind::kPageDown:
          pageDown();
          break;
        case KeyKind::kEnter:
          if (items_.empty()) break;
          outcome.kind = PickerOutcome::Kind::kChosen;
          outcome.chosen = items_[selected_];
          return outcome;
        case KeyKind::kEscape:
          return cancel(outcome);
        case KeyKind::kInterrupt:
          outcome.kind = PickerOutcome::Kind::kSignalled;
          outcome.signal = SIGINT;
          return outcome;
        case KeyKind::kOther:
          break;
      }
    }
    return std::nullopt;
  }

  // Bumping the generation makes every answer in flight stale, a next-page load included, which is
  // why loading_more_ is cleared too.
  void changed() {
    ++generation_;
    loading_more_ = false;
    due_ = Clock::now() + options_.debounce;
    dirty_ = true;
  }

  // Replaces any pending job with a first-page job; the current items stay on screen until its
  // answer arrives.
  void startSearch() {
    due_.reset();
    loading_ = true;
    error_.clear();
    submit({generation_, query_, ""});
    dirty_ = true;
  }

  void submit(Job job) {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->pending = std::move(job);
    }
    shared_->wake.notify_one();
  }

  // Asks for the next page only when there is one and nothing is loading; otherwise moves a
  // screenful through the items already loaded.
  void pageDown() {
    if (next_.empty() || loading_ || loading_more_) {
      move(listLines());
      return;
    }
    loading_more_ = true;
    submit({generation_, query_, next_});
    dirty_ = true;
  }

  void move(int delta) {
    if (items_.empty()) return;
    const int last = static_cast<int>(items_.size()) - 1;
    // With 20 items and 8 list lines, PgUp from index 3 lands on 0.
    selected_ = std::clamp(selected_ + delta, 0, last);
    dirty_ = true;
  }

  // Drains the notify pipe before swapping out the queue, so a byte written after the swap wakes
  // the next poll instead of being lost.
  void takeAnswers() {
    char drain[64];
    while (::read(shared_->notify_read, drain, sizeof drain) > 0) {
    }
    std::deque<Answer> answers;
    {
      std::lock_guard lock(shared_->mutex);
      answers.swap(shared_->answers);
    }
    for (Answer& answer : answers) {
      if (answer.job.generation != generation_) continue;  // an older query's answer
      const bool more = !answer.job.next.empty();
      (more ? loading_more_ : loading_) = false;
      dirty_ = true;
      // A failure keeps the items already shown and puts its text in the status line.
      if (!answer.page) {
        error_ = answer.page.error().text();
        continue;
      }
      error_.clear();
      // A first page replaces the list and returns to the top; a following page is appended and
      // the selection jumps to its first new item, index 10 when ten were shown.
      if (!more) {
        items_.clear();
        selected_ = 0;
        offset_ = 0;
      } else if (!answer.page->items.empty()) {
        selected_ = static_cast<int>(items_.size());
      }
      for (PickerItem& item : answer.page->items) items_.push_back(std::move(item));
      next_ = answer.page->next;
    }
  }

  // Half the terminal's rows, kept between 3 and 12 and never above the row count: 40 rows give
  // 12, 9 give 4, 2 give 2.
  void resize() {
    size_ = GetWindowSize(options_.out_fd);
    height_ = std::clamp(size_.rows / 2, 3, kMaxListLines + 2);
    height_ = std::min(height_, size_.rows);
  }

  // At least 1 even when height_ leaves no room, so paging and scrolling still move.
  int listLines() const { return std::max(1, height_ - 2); }

  // Makes room below the cursor (scrolling when near the bottom) and puts the
  // cursor on the area's first line.
  void reserve() {
    // With height_ 12 this writes 11 newlines, then ESC [ 11 A.
    std::string out = "\r" + repeat("\n", height_ - 1);
    if (height_ > 1) out += csi(height_ - 1, 'A');
    WriteAll(options_.out_fd, out);
  }

  std::string style(const char* start, const std::string& text) const {
    if (!options_.color || text.empty()) return text;
    return std::string("\x1b[") + start + "m" + text + "\x1b[0m";
  }

  // Loading takes precedence over an error, and the error replaces the count until a later answer
  // succeeds.
  std::string statusLine(int width) const {
    std::string status;
    if (options_.describe) status = options_.describe(query_);
    std::string state;
    if (loading_) {
      state = "searching…";
    } else if (!error_.empty()) {
      state = error_;
    } else {
      state = std::to_string(items_.size()) + (items_.size() == 1 ? " result" : " results");
      if (loading_more_) {
        state += " · loading more…";
      } else if (!next_.empty()) {
        state += " · PgDn for more";
      }
    }
    status += (status.empty() ? "" : " · ") + state;
    return FitWidth("  " + status, width);
  }

  // Spends the width left to right: the note only when more than 2 columns remain, the detail only
  // when more than 3 remain, so a long title can crowd out both.
  std::string itemLine(const PickerItem& item, bool selected, int width) const {
    std::string line = selected ? "▸ " : "  ";
    int left = width - 2;
    const std::string title = FitWidth(item.title, left);
    left -= DisplayWidth(title);
    line += selected ? style("1;7", title) : style("1", title);
    if (left > 2 && !item.note.empty()) {
      const std::string note = FitWidth(item.note, left - 2);
      left -= 2 + DisplayWidth(note);
      line += "  " + style("90", note);
    }
    if (left > 3 && !item.detail.empty()) {
      line += " — " + FitWidth(item.detail, left - 3);
    }
    return line;
  }

  void draw() {
    dirty_ = false;
    const int width = std::max(1, size_.columns - 1);
    const int lines = listLines();
    // Scrolls only as far as needed: with 8 lines and offset 0, selecting index 9 sets offset to
    // 2.
    if (selected_ < offset_) offset_ = selected_;
    if (selected_ >= offset_ + lines) offset_ = selected_ - lines + 1;

    const std::string prompt = FitWidth(options_.prompt, width / 2);
    const std::string shown_query = tailFitting(query_, std::max(0, width - DisplayWidth(prompt)));
    std::vector<std::string> rows;
    rows.push_back(prompt + shown_query);
    if (height_ > 1) rows.push_back(style("90", statusLine(width)));
    // Rows past the items are padded as empty, and each row's ESC [ K clears what a longer earlier
    // drawing left there.
    for (int i = 0; i < lines && static_cast<int>(rows.size()) < height_; ++i) {
      const int index = offset_ + i;
      if (index < static_cast<int>(items_.size())) {
        rows.push_back(
            itemLine(items_[static_cast<std::size_t>(index)], index == selected_, width));
      } else {
        rows.emplace_back();
      }
    }
    // The cursor is hidden while rows are written, then moved back to the first line, placed after
    // the query and shown again.
    std::string out = "\x1b[?25l\r";
    for (std::size_t i = 0; i < rows.size(); ++i) {
      out += rows[i] + "\x1b[K";
      if (i + 1 < rows.size()) out += "\r\n";
    }
    if (rows.size() > 1) out += csi(static_cast<int>(rows.size()) - 1, 'A');
    out += "\r";
    const int column = DisplayWidth(prompt) + DisplayWidth(shown_query);
    if (column > 0) out += csi(column, 'C');
    out += "\x1b[?25h";
    WriteAll(options_.out_fd, out);
  }

  // Held by reference, so the options must outlive the Picker, as they do inside RunPicker.
  const PickerOptions& options_;
  std::shared_ptr<Shared> shared_;
  KeyDecoder decoder_;
  std::string query_;
  std::uint64_t generation_ = 0;
  // Deadline of the debounced search; empty when none is scheduled.
  std::optional<Clock::time_point> due_;
  bool loading_ = false;
  bool loading_more_ = false;
  std::string error_;
  std::vector<PickerItem> items_;
  std::string next_;
  int selected_ = 0;
  int offset_ = 0;
  WindowSize size_;
  int height_ = 3;
  bool dirty_ = true;
};

}  // namespace

// The pipes come before raw mode, so a failure there leaves the terminal as it was, and the worker
// starts only once raw mode is in place. The terminal is restored before the worker is stopped.
Result<PickerOutcome> RunPicker(const PickerOptions& options, PickerFetch fetch) {
  auto signals = SignalPipe::Open();
  if (!signals) return Fail(std::move(signals).error());
  auto shared = std::make_shared<Shared>(std::move(fetch));
  int fds[2];
  // Non-blocking lets takeAnswers drain the pipe until it is empty and keeps the worker's write
  // from blocking.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return Fail("pipe: " + fs::ErrnoText(errno));
  shared->notify_read = fds[0];
  shared->notify_write = fds[1];
  auto raw = RawMode::Enter(options.in_fd);
  if (!raw) return Fail(std::move(raw).error());

  std::thread worker(workerLoop, shared);
  Picker picker(options, shared);
  PickerOutcome outcome = picker.Run(**signals);
  picker.erase();
  raw->Restore();

  // Stopping drops any pending job; busy, read under the same lock, tells whether the worker is
  // inside fetch and unable to see stop until it returns.
  bool busy = false;
  {
    std::lock_guard lock(shared->mutex);
    shared->stop = true;
    shared->pending.reset();
    busy = shared->busy;
  }
  shared->wake.notify_one();
  // A request still in flight is abandoned, whatever the way out: waiting
  // for it would hold the user's answer up for as long as the server likes.
  if (busy) {
    worker.detach();
    outcome.worker_left_running = true;
  } else {
    // Not busy means the worker will find stop on its next wait and return.
    worker.join();
  }
  return outcome;
}

}  // namespace lumora::term
