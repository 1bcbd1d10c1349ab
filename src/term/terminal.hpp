#pragma once

#include <termios.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

// The low level of full-screen-free terminal interaction: raw mode held for a
// scope, the window size, keys decoded from the input bytes, signals turned
// into readable events, and widths of text in columns.
namespace lumora::term {

// Puts the terminal of `fd` into raw input mode (no echo, no line editing, no
// signals from keys) while alive; output processing stays on. The saved
// settings are put back by Restore() or the destructor, whichever comes first.
class RawMode {
 public:
  // Fails when `fd` is no terminal or its settings cannot be changed.
  static Result<RawMode> Enter(int fd);
  RawMode(RawMode&& other) noexcept;
  RawMode& operator=(RawMode&&) = delete;
  ~RawMode();
  void Restore();

 private:
  RawMode(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
  int fd_ = -1;
  termios saved_{};
};

// Echo switched off on the terminal of `fd` while alive (for secrets typed at
// a prompt); line editing stays. Does nothing when `fd` is no terminal.
class NoEcho {
 public:
  explicit NoEcho(int fd);
  ~NoEcho();
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;

 private:
  int fd_ = -1;
  termios saved_{};
};

struct WindowSize {
  int rows = 24;
  int columns = 80;
};

// The size of the terminal of `fd`; 24x80 when it cannot be asked.
WindowSize GetWindowSize(int fd);

enum class KeyKind {
  kText,  // `text` holds one character (UTF-8)
  kEnter,
  kEscape,
  kInterrupt,  // Ctrl-C
  kBackspace,
  kClearLine,  // Ctrl-U
  kUp,         // ↑ or Ctrl-P
  kDown,       // ↓ or Ctrl-N
  kPageUp,
  kPageDown,
  kOther,  // an unknown sequence or control key, ignored
};

struct Key {
  KeyKind kind = KeyKind::kOther;
  std::string text;
};

// Splits terminal input into keys. Bytes are fed as they are read; an escape
// character that no further byte follows within `escape_wait` is the Esc key.
class KeyDecoder {
 public:
  void Feed(std::string_view bytes) { pending_ += bytes; }
  // The next whole key, if any. `more_may_follow` says whether the caller can
  // still wait for the rest of an escape sequence.
  std::optional<Key> Next(bool more_may_follow);
  bool Empty() const { return pending_.empty(); }

 private:
  std::string pending_;
};

// Signals that a terminal program must answer (SIGWINCH, SIGINT, SIGTERM,
// SIGHUP) turned into bytes on a pipe that poll() can wait on. One per
// process at a time; the previous handlers come back when it ends.
class SignalPipe {
 public:
  static Result<std::unique_ptr<SignalPipe>> Open();
  ~SignalPipe();
  int fd() const { return read_fd_; }
  // The signals that arrived since the last call, in order (0 when none).
  int Take();

 private:
  SignalPipe() = default;
  int read_fd_ = -1;
  int write_fd_ = -1;
  struct sigaction previous_[4]{};
};

// Columns that `text` (UTF-8, printable) takes: wide characters count two,
// combining marks none.
int DisplayWidth(std::string_view text);

// `text` cut to at most `columns` columns, ending in "…" when cut.
std::string FitWidth(std::string_view text, int columns);

// Writes all of `bytes` to `fd`, retrying after interruptions.
void WriteAll(int fd, std::string_view bytes);

}  // namespace lumora::term
