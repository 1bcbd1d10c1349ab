#include "platform/interrupt.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>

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
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(128 + sig);
  }
  ::sigprocmask(SIG_SETMASK, &previous_, nullptr);
}

bool Guard::Requested() const { return holds_ && pendingOf(held_) != 0; }

}  // namespace lumora::interrupt
