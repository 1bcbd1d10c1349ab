#include "platform/interrupt.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <unistd.h>

namespace lumora::interrupt {
namespace {

int pendingOf(const sigset_t& held) {
  sigset_t pending;
  if (::sigpending(&pending) != 0) return 0;
  for (int sig : {SIGINT, SIGTERM}) {
    if (::sigismember(&held, sig) == 1 && ::sigismember(&pending, sig) == 1) return sig;
  }
  return 0;
}

const char* notice_text = nullptr;
std::size_t notice_length = 0;

void printNoticeAndExit(int) {
  std::size_t done = 0;
  while (notice_text != nullptr && done < notice_length) {
    const ssize_t n = ::write(2, notice_text + done, notice_length - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::_exit(130);
}

}  // namespace

StopNotice::StopNotice(std::string message) : message_(std::move(message)) {
  struct sigaction current {};
  if (::sigaction(SIGINT, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) return;
  notice_text = message_.data();
  notice_length = message_.size();
  struct sigaction action {};
  action.sa_handler = printNoticeAndExit;
  ::sigemptyset(&action.sa_mask);
  installed_ = ::sigaction(SIGINT, &action, &previous_) == 0;
}

StopNotice::~StopNotice() {
  if (!installed_) return;
  ::sigaction(SIGINT, &previous_, nullptr);
  notice_text = nullptr;
  notice_length = 0;
}

Guard::Guard() {
  ::sigemptyset(&held_);
  ::sigemptyset(&previous_);
  sigset_t current;
  if (::sigprocmask(SIG_BLOCK, nullptr, &current) != 0) return;
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction action {};
    if (::sigaction(sig, nullptr, &action) != 0) continue;
    if (action.sa_handler == SIG_IGN) continue;
    if (::sigismember(&current, sig) == 1) continue;
    ::sigaddset(&held_, sig);
    holds_ = true;
  }
  if (holds_ && ::sigprocmask(SIG_BLOCK, &held_, &previous_) != 0) holds_ = false;
}

Guard::~Guard() {
  if (!holds_) return;
  if (const int sig = pendingOf(held_); sig != 0) {
    // Take the waiting signals off the queue so that restoring the mask does
    // not let them end the process before the streams are flushed.
    const timespec now{0, 0};
    while (::sigtimedwait(&held_, nullptr, &now) > 0) {
    }
    std::fflush(nullptr);  // the standard streams write through stdio
    std::_Exit(128 + sig);
  }
  ::sigprocmask(SIG_SETMASK, &previous_, nullptr);
}

namespace {

volatile std::sig_atomic_t stop_signal = 0;

// The first signal asks the work to wind down; a second one ends the
// process at once.
void onStopSignal(int sig) {
  if (stop_signal != 0) ::_exit(128 + sig);
  stop_signal = sig;
}

}  // namespace

StopRequest::StopRequest() {
  stop_signal = 0;
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  ::sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a sleep or a wait ends early
  ::sigaction(SIGINT, &action, &previous_int_);
  ::sigaction(SIGTERM, &action, &previous_term_);
  // A signal the process was told to ignore stays ignored.
  if (previous_int_.sa_handler == SIG_IGN) ::sigaction(SIGINT, &previous_int_, nullptr);
  if (previous_term_.sa_handler == SIG_IGN) ::sigaction(SIGTERM, &previous_term_, nullptr);
}

StopRequest::~StopRequest() {
  ::sigaction(SIGINT, &previous_int_, nullptr);
  ::sigaction(SIGTERM, &previous_term_, nullptr);
}

int StopRequest::Signal() const { return stop_signal; }

bool Guard::Requested() const { return holds_ && pendingOf(held_) != 0; }

}  // namespace lumora::interrupt
