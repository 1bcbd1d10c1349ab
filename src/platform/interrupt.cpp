#include "platform/interrupt.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>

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

}  // namespace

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
