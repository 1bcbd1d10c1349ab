#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/result.hpp"

// An inline picker: a query line, a status line and a list drawn in place in
// the lower part of the terminal (no alternate screen) and erased on exit.
// Typing refines the query, which is searched (debounced) on a worker
// thread; the newest answer wins. ↑/↓ (Ctrl-P/Ctrl-N) move, PgDn loads the
// next page, Enter picks, Esc and Ctrl-C leave. The terminal's settings and
// cursor are restored on every way out.
namespace lumora::term {

struct PickerItem {
  std::string key;     // what the caller needs of a chosen item; not shown
  std::string title;   // shown first, bold
  std::string note;    // shown after the title, dim
  std::string detail;  // the rest of the line
};

struct PickerPage {
  std::vector<PickerItem> items;
  std::string next;  // what fetches the following page; empty when none
};

// Fetches the page for a query (`next` empty: the first page). Runs on the
// picker's worker thread, one call at a time; the texts it returns must be
// printable already. A failure's text is shown in the status line.
using PickerFetch =
    std::function<Result<PickerPage>(const std::string& query, const std::string& next)>;

struct PickerOptions {
  int in_fd = 0;
  int out_fd = 1;
  std::string prompt = "> ";
  std::string query;  // prefilled
  std::chrono::milliseconds debounce{150};
  bool color = true;  // titles bold, notes dim
  // The status line's lead for a query (for instance the category it names);
  // may be empty.
  std::function<std::string(const std::string& query)> describe;
};

struct PickerOutcome {
  enum class Kind { kChosen, kCancelled, kSignalled } kind = Kind::kCancelled;
  PickerItem chosen;
  int signal = 0;  // kSignalled: SIGINT for Ctrl-C, or the signal that arrived
  // The worker was still waiting for an answer and was left running (also
  // when an item was chosen); the process should end without waiting for it
  // and without running the exit handlers under it.
  bool worker_left_running = false;
};

// Runs the picker until a choice or a way out. Fails before drawing anything
// when the terminal cannot be put into raw mode.
Result<PickerOutcome> RunPicker(const PickerOptions& options, PickerFetch fetch);

}  // namespace lumora::term
