/*
 * Wraps the terminal primitives the picker relies on: raw and no-echo modes with their restoring,
 * the window size, decoding input bytes into keys, routing signals into a pipe, and measuring and
 * clipping text by display columns. RawMode and NoEcho save the settings on entry and put them
 * back on destruction. KeyDecoder keeps a byte buffer that Next consumes one key at a time,
 * holding partial sequences until more bytes arrive or the caller says none will. SignalPipe
 * installs a handler that writes each signal number as one byte into a non-blocking pipe for Take
 * to read.
 */
#include "term/terminal.hpp"

#include <fcntl.h>
#include <locale.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cwchar>

#include "platform/format.hpp"
#include "platform/fs.hpp"

namespace lumora::term {

// Turns off CR-to-NL translation, flow control, echo, line buffering and signal keys, so Ctrl-C
// reaches the decoder as byte 0x03; VMIN 1 with VTIME 0 makes each read return once a byte is
// there.
Result<RawMode> RawMode::Enter(int fd) {
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return Fail("terminal settings: " + fs::ErrnoText(errno));
  termios raw = saved;
  raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSAFLUSH, &raw) != 0) {
    return Fail("terminal settings: " + fs::ErrnoText(errno));
  }
  return RawMode(fd, saved);
}

// Marking the source with -1 leaves only the new object to restore the settings.
RawMode::RawMode(RawMode&& other) noexcept : fd_(other.fd_), saved_(other.saved_) {
  other.fd_ = -1;
}

RawMode::~RawMode() { Restore(); }

// Retries only on EINTR and then marks itself done, so a second call or the destructor does
// nothing.
void RawMode::Restore() {
  if (fd_ < 0) return;
  while (::tcsetattr(fd_, TCSAFLUSH, &saved_) != 0 && errno == EINTR) {
  }
  fd_ = -1;
}

// Keeps ECHONL so Enter still moves to a new line; if either call fails fd_ is not set and the
// destructor restores nothing.
NoEcho::NoEcho(int fd) {
  if (::tcgetattr(fd, &saved_) != 0) return;
  termios quiet = saved_;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  if (::tcsetattr(fd, TCSAFLUSH, &quiet) == 0) fd_ = fd;
}

NoEcho::~NoEcho() {
  if (fd_ >= 0) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
}

WindowSize GetWindowSize(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0) return {};
  return {size.ws_row, size.ws_col};
}

namespace {

// The length of a CSI or SS3 sequence at the start of `s` (which begins with
// ESC), or 0 when it is not complete yet.
std::size_t sequenceLength(std::string_view s) {
  // ESC O takes exactly one more byte; ESC [ runs to the first byte in 0x40–0x7e, so ESC [ 5 ~ has
  // length 4; any other second byte makes a two-byte pair.
  if (s.size() < 2) return 0;
  if (s[1] == 'O') return s.size() >= 3 ? 3 : 0;
  if (s[1] != '[') return 2;  // Alt + key
  for (std::size_t i = 2; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x40 && c <= 0x7e) return i + 1;
  }
  return 0;
}

Key sequenceKey(std::string_view s) {
  if (s == "\x1b[A" || s == "\x1bOA") return {KeyKind::kUp, ""};
  if (s == "\x1b[B" || s == "\x1bOB") return {KeyKind::kDown, ""};
  if (s == "\x1b[5~") return {KeyKind::kPageUp, ""};
  if (s == "\x1b[6~") return {KeyKind::kPageDown, ""};
  return {KeyKind::kOther, ""};
}

// A stray continuation byte or an invalid lead counts as 1, so it is discarded alone.
std::size_t utf8Length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

}  // namespace

// With more_may_follow set, an incomplete front key waits for more bytes; without it, the prefix
// is flushed, a lone ESC as kEscape and anything else as kOther.
std::optional<Key> KeyDecoder::Next(bool more_may_follow) {
  if (pending_.empty()) return std::nullopt;
  const unsigned char c = static_cast<unsigned char>(pending_[0]);
  auto take = [&](std::size_t n, Key key) {
    pending_.erase(0, n);
    return key;
  };
  if (c == 0x1b) {
    if (pending_.size() == 1) {
      if (more_may_follow) return std::nullopt;
      return take(1, {KeyKind::kEscape, ""});
    }
    const std::size_t n = sequenceLength(pending_);
    if (n == 0) {
      if (more_may_follow) return std::nullopt;
      return take(pending_.size(), {KeyKind::kOther, ""});
    }
    return take(n, sequenceKey(std::string_view(pending_).substr(0, n)));
  }
  switch (c) {
    case 0x03:
      return take(1, {KeyKind::kInterrupt, ""});
    case '\r':
    case '\n':
      return take(1, {KeyKind::kEnter, ""});
    case 0x7f:
    case 0x08:
      return take(1, {KeyKind::kBackspace, ""});
    case 0x15:
      return take(1, {KeyKind::kClearLine, ""});
    case 0x10:
      return take(1, {KeyKind::kUp, ""});
    case 0x0e:
      return take(1, {KeyKind::kDown, ""});
    default:
      break;
  }
  // Other control bytes, tab among them, become kOther.
  if (c < 0x20) return take(1, {KeyKind::kOther, ""});
  const std::size_t n = utf8Length(c);
  if (pending_.size() < n) {
    if (more_may_follow) return std::nullopt;
    return take(pending_.size(), {KeyKind::kOther, ""});
  }
  std::string text = pending_.substr(0, n);
  std::size_t pos = 0;
  if (format::DecodeRune(text, pos) < 0 || pos != n) return take(n, {KeyKind::kOther, ""});
  return take(n, {KeyKind::kText, std::move(text)});
}

namespace {

constexpr int kSignals[] = {SIGWINCH, SIGINT, SIGTERM, SIGHUP};
// The handler reaches the pipe only through this global; the destructor resets it to -1 so no
// write goes to a closed descriptor.
volatile sig_atomic_t g_signal_fd = -1;

// Saves and restores errno so the interrupted code never sees the write's error.
void onSignal(int sig) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  if (g_signal_fd >= 0) [[maybe_unused]]
    auto n = ::write(g_signal_fd, &byte, 1);
  errno = saved;
}

}  // namespace

Result<std::unique_ptr<SignalPipe>> SignalPipe::Open() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return Fail("pipe: " + fs::ErrnoText(errno));
  }
  std::unique_ptr<SignalPipe> pipe(new SignalPipe());
  pipe->read_fd_ = fds[0];
  pipe->write_fd_ = fds[1];
  // The global is set before the handlers are installed, so a signal during setup already has a
  // pipe.
  g_signal_fd = fds[1];
  struct sigaction action {};
  action.sa_handler = onSignal;
  ::sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    ::sigaction(kSignals[i], &action, &pipe->previous_[i]);
  }
  return pipe;
}

// Handlers are put back before the descriptors close, so onSignal no longer runs once they are
// gone.
SignalPipe::~SignalPipe() {
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    ::sigaction(kSignals[i], &previous_[i], nullptr);
  }
  g_signal_fd = -1;
  ::close(read_fd_);
  ::close(write_fd_);
}

int SignalPipe::Take() {
  unsigned char byte = 0;
  const ssize_t n = ::read(read_fd_, &byte, 1);
  // Returns 0 once the non-blocking pipe is empty, which ends the caller's loop.
  return n == 1 ? byte : 0;
}

namespace {

// wcwidth() answers from the locale; the UTF-8 one of the C library is taken
// for this thread only, so the program's own locale stays as it is.
int runeWidth(std::int32_t rune) {
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  // ASCII is settled without the locale: printable as 1, control as 0; a missing locale or a
  // negative wcwidth counts as 1.
  if (rune < 0x7f) return rune >= 0x20 ? 1 : 0;
  if (utf8 == nullptr) return 1;
  const locale_t previous = ::uselocale(utf8);
  const int width = ::wcwidth(static_cast<wchar_t>(rune));
  ::uselocale(previous);
  return width < 0 ? 1 : width;
}

}  // namespace

int DisplayWidth(std::string_view text) {
  int width = 0;
  std::size_t pos = 0;
  while (pos < text.size()) width += runeWidth(format::DecodeRune(text, pos));
  return width;
}

// One column is kept for the ellipsis: "abcdef" in 4 columns becomes "abc…".
std::string FitWidth(std::string_view text, int columns) {
  if (DisplayWidth(text) <= columns) return std::string(text);
  if (columns <= 0) return "";
  std::string out;
  int width = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const int w = runeWidth(format::DecodeRune(text, pos));
    if (width + w > columns - 1) break;
    width += w;
    out.append(text.substr(start, pos - start));
  }
  return out + "…";
}

// Loops over partial writes and retries EINTR; any other error ends the write quietly.
void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace lumora::term
