/*
 * Runs a child on a pseudo-terminal and feeds everything it writes into a libvterm emulator, so
 * that tests can inspect the screen it draws. The constructor opens the pty at the requested size
 * and forks the child onto the slave side. It then sets up the emulator, whose output callback
 * writes terminal replies back to the master. pump() is the only path by which output reaches both
 * the raw byte log and the emulator. WaitUntil and Wait call it repeatedly, while screen and
 * cursor queries only read emulator state, so they see nothing new until a wait pumps.
 */
#include "support/pty_terminal.hpp"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>
#include <vterm.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

namespace lumora::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Encodes one code point as 1 to 4 UTF-8 bytes chosen by range. For example, U+00E9 is below
// 0x800, giving 0xC0|(0xE9>>6)=0xC3 and 0x80|(0xE9&0x3F)=0xA9.
void appendUtf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Only cursor visibility is tracked, written into the bool passed as user data. Returning 1
// reports the property as handled.
int setTermProp(VTermProp prop, VTermValue* value, void* user) {
  if (prop == VTERM_PROP_CURSORVISIBLE) *static_cast<bool*>(user) = value->boolean != 0;
  return 1;
}

// Replies the emulator generates, such as answers to queries, are written to the master so the
// child reads them as terminal input. A failed or zero write drops the rest.
void answerTerminal(const char* bytes, size_t length, void* user) {
  const int master = *static_cast<int*>(user);
  while (length > 0) {
    const ssize_t n = ::write(master, bytes, length);
    if (n <= 0) return;
    bytes += n;
    length -= static_cast<size_t>(n);
  }
}

// Only the fourth slot, settermprop, is set; the null slots leave the emulator's default handling.
const VTermScreenCallbacks kScreenCallbacks = {
    nullptr, nullptr, nullptr, setTermProp, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PtyTerminal::PtyTerminal(const ProcessSpec& spec, int rows, int columns)
    : rows_(rows), columns_(columns) {
  std::vector<std::string> env_texts;
  bool has_term = false;
  for (const auto& [name, value] : spec.env) {
    env_texts.push_back(name + "=" + value);
    has_term = has_term || name == "TERM";
  }
  // TERM is added only when spec.env does not set it.
  if (!has_term) env_texts.push_back("TERM=xterm-256color");
  std::vector<char*> argv;
  for (const std::string& arg : spec.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);

  winsize size{};
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_col = static_cast<unsigned short>(columns);
  int child_side = -1;
  if (::openpty(&master_, &child_side, nullptr, nullptr, &size) != 0) {
    throw std::runtime_error("openpty failed");
  }
  // Read before the child starts: it may change them at once.
  ::tcgetattr(master_, &initial_modes_);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // login_tty makes the slave the child's controlling terminal and its descriptors 0 to 2. argv[0]
  // goes to execve as it stands, so it must be a path. Wait() then sees 126 for a failed setup and
  // 127 for a failed exec.
  if (pid_ == 0) {
    ::close(master_);
    if (::login_tty(child_side) != 0) ::_exit(126);
    if (!spec.working_dir.empty() && ::chdir(spec.working_dir.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(child_side);
  // The emulator is created only in the parent. answerTerminal gets the address of master_, which
  // stays valid while this object lives.
  vterm_ = vterm_new(rows, columns);
  vterm_set_utf8(vterm_, 1);
  vterm_output_set_callback(vterm_, answerTerminal, &master_);
  screen_ = vterm_obtain_screen(vterm_);
  vterm_screen_set_callbacks(screen_, &kScreenCallbacks, &cursor_visible_);
  vterm_screen_reset(screen_, 1);
}

// A child not yet reaped by Wait() is killed and reaped, so no zombie outlives the object.
PtyTerminal::~PtyTerminal() {
  if (!exited_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) ::close(master_);
  if (vterm_ != nullptr) vterm_free(vterm_);
}

// Continues after partial writes and retries on EINTR. Any other failure drops the keys not yet
// written.
void PtyTerminal::Type(std::string_view keys) {
  while (!keys.empty()) {
    const ssize_t n = ::write(master_, keys.data(), keys.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    keys.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Returns true on a quiet time-out or on EINTR, so callers keep waiting. It returns false only
// when read gives 0 or a non-EINTR error.
bool PtyTerminal::pump(std::chrono::milliseconds timeout) {
  pollfd fd{master_, POLLIN, 0};
  const int ready = ::poll(&fd, 1, static_cast<int>(timeout.count()));
  if (ready <= 0) return ready == 0 || errno == EINTR;
  char buffer[4096];
  const ssize_t n = ::read(master_, buffer, sizeof buffer);
  if (n <= 0) return n < 0 && errno == EINTR;  // EIO: the child's side is closed
  // The same bytes go to both the log and the emulator, in the order they arrived.
  output_.append(buffer, static_cast<std::size_t>(n));
  vterm_input_write(vterm_, buffer, static_cast<std::size_t>(n));
  return true;
}

// ready() is checked before each pump. Once the child's side closes, one last check decides, so
// text drawn just before exit still counts.
bool PtyTerminal::WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!ready()) {
    if (Clock::now() >= deadline) return false;
    if (!pump(std::chrono::milliseconds(50))) return ready();
  }
  return true;
}

bool PtyTerminal::WaitForText(std::string_view text, std::chrono::milliseconds timeout) {
  return WaitUntil([&] { return ScreenContains(text); }, timeout);
}

bool PtyTerminal::WaitForTextGone(std::string_view text, std::chrono::milliseconds timeout) {
  return WaitUntil([&] { return !ScreenContains(text); }, timeout);
}

std::string PtyTerminal::Row(int row) const {
  std::string out;
  // kept marks the end of the last non-blank cell. Cells 'a', empty, 'b', empty build "a b " and
  // are trimmed to "a b".
  std::size_t kept = 0;
  for (int column = 0; column < columns_; ++column) {
    VTermScreenCell cell{};
    vterm_screen_get_cell(screen_, VTermPos{row, column}, &cell);
    if (cell.chars[0] == static_cast<std::uint32_t>(-1)) continue;  // right half of a wide one
    if (cell.chars[0] == 0) {
      out += ' ';
      continue;
    }
    // A cell holds a base character plus any combining marks, up to VTERM_MAX_CHARS_PER_CELL,
    // ended by 0.
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) {
      appendUtf8(out, cell.chars[i]);
    }
    if (cell.chars[0] != ' ') kept = out.size();
  }
  out.resize(kept);
  return out;
}

std::string PtyTerminal::Screen() const {
  std::string out;
  for (int row = 0; row < rows_; ++row) out += Row(row) + "\n";
  return out;
}

bool PtyTerminal::ScreenContains(std::string_view text) const { return FindRow(text) >= 0; }

// Rows are searched one at a time, so text that wraps across two rows is not found.
int PtyTerminal::FindRow(std::string_view text) const {
  for (int row = 0; row < rows_; ++row) {
    if (Row(row).find(text) != std::string::npos) return row;
  }
  return -1;
}

int PtyTerminal::CursorRow() const {
  VTermPos pos{};
  vterm_state_get_cursorpos(vterm_obtain_state(vterm_), &pos);
  return pos.row;
}

int PtyTerminal::CursorColumn() const {
  VTermPos pos{};
  vterm_state_get_cursorpos(vterm_obtain_state(vterm_), &pos);
  return pos.col;
}

bool PtyTerminal::Bold(int row, int column) const {
  VTermScreenCell cell{};
  vterm_screen_get_cell(screen_, VTermPos{row, column}, &cell);
  return cell.attrs.bold != 0;
}

// The emulator is resized before the kernel size is set. Content the child redraws reaches the
// screen only on a later pump.
void PtyTerminal::Resize(int rows, int columns) {
  rows_ = rows;
  columns_ = columns;
  vterm_set_size(vterm_, rows, columns);
  winsize size{};
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_col = static_cast<unsigned short>(columns);
  ::ioctl(master_, TIOCSWINSZ, &size);
}

// Reads the settings through the master, which shows what the child last set on its side.
termios PtyTerminal::Modes() const {
  termios modes{};
  ::tcgetattr(master_, &modes);
  return modes;
}

// Repeat calls return the cached status. After reaping, pump(0) and poll(0) drain output still
// buffered, so the final screen includes the child's last writes.
int PtyTerminal::Wait(std::chrono::milliseconds timeout) {
  if (exited_) return status_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      while (pump(std::chrono::milliseconds(0))) {
        pollfd fd{master_, POLLIN, 0};
        if (::poll(&fd, 1, 0) <= 0) break;
      }
      exited_ = true;
      // A child killed by a signal reports 128 plus the signal: SIGKILL, signal 9, gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      // status_ stays -1 here, so later calls also return -1.
      exited_ = true;
      return -1;
    }
    // Pumping while waiting keeps the pty drained, so a child blocked writing to a full terminal
    // can still finish.
    pump(std::chrono::milliseconds(50));
  }
}

}  // namespace lumora::testing
