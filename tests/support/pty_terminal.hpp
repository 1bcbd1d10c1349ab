#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "support/process.hpp"

struct VTerm;
struct VTermScreen;

// A child process on a pseudo-terminal whose output is played into a real
// terminal emulator (libvterm), so that tests read the screen the user would
// see, cell by cell, and type keys on the master side.
//
//   PtyTerminal term(env.Spec({"skills", "find", "-i"}), 24, 80);
//   ASSERT_TRUE(term.WaitForText("PDF Tools")) << term.Screen();
//   term.Type("\x1b");  // Esc
//   EXPECT_EQ(term.Wait(), 0);
namespace lumora::testing {

class PtyTerminal {
 public:
  // Starts spec.argv on a new pseudo-terminal of the given size. The child's
  // environment is spec.env plus TERM=xterm-256color unless it sets TERM;
  // spec.stdin_text and spec.timeout are not used.
  PtyTerminal(const ProcessSpec& spec, int rows, int columns);
  ~PtyTerminal();
  PtyTerminal(const PtyTerminal&) = delete;
  PtyTerminal& operator=(const PtyTerminal&) = delete;

  // Writes keys to the terminal as if typed.
  void Type(std::string_view keys);

  // Plays the child's output until `ready()` holds or `timeout` passes;
  // returns whether it held.
  bool WaitUntil(const std::function<bool()>& ready,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // WaitUntil() the text appears anywhere on the screen.
  bool WaitForText(std::string_view text,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // WaitUntil() the text is gone from the screen.
  bool WaitForTextGone(std::string_view text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // One row of the screen as text, trailing blanks removed; a wide character
  // counts once.
  std::string Row(int row) const;
  // Every row, each followed by a newline.
  std::string Screen() const;
  bool ScreenContains(std::string_view text) const;
  // The row whose text contains `text`, or -1.
  int FindRow(std::string_view text) const;
  // The cursor's position (row, column from 0) and visibility.
  int CursorRow() const;
  int CursorColumn() const;
  bool CursorVisible() const { return cursor_visible_; }
  // Whether the cell is drawn bold.
  bool Bold(int row, int column) const;

  // Changes the terminal's size; the kernel sends SIGWINCH to the child.
  void Resize(int rows, int columns);
  // The terminal's current settings (what the child last set).
  termios Modes() const;
  // The settings the terminal had before the child started.
  const termios& InitialModes() const { return initial_modes_; }

  // Waits for the child to end, playing its output meanwhile. Returns the
  // exit status, 128 + the signal for a killed child, or -1 after the
  // time-out (the child is then killed).
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Every byte the child wrote.
  const std::string& Output() const { return output_; }
  pid_t pid() const { return pid_; }

 private:
  // Reads what is there within `timeout` into the emulator; false once the
  // child's side is closed.
  bool pump(std::chrono::milliseconds timeout);

  int master_ = -1;
  pid_t pid_ = -1;
  termios initial_modes_{};
  int status_ = -1;
  bool exited_ = false;
  int rows_ = 0;
  int columns_ = 0;
  VTerm* vterm_ = nullptr;
  VTermScreen* screen_ = nullptr;
  bool cursor_visible_ = true;
  std::string output_;
};

}  // namespace lumora::testing
