#pragma once

#include <signal.h>

#include <string>

// Keeping Ctrl-C and termination requests out of the short stretches where
// stopping halfway would leave a half-written file or a half-swapped folder.
namespace lumora::interrupt {

// Holds SIGINT and SIGTERM back while alive, so that the work inside runs to
// its end or to its rollback. On leaving, when one of them arrived meanwhile,
// the process ends with status 128 + the signal number (130, 143) after
// flushing the standard streams. Signals the process ignores, or that were
// already held back when the guard began (an enclosing guard, or a parent
// that started us so), are left alone: the guard then changes nothing.
class Guard {
 public:
  Guard();
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // Whether a held-back signal is waiting; long work asks this to stop early
  // and roll back. Always false for a guard that holds nothing back.
  bool Requested() const;

 private:
  sigset_t held_;      // the signals this guard blocked
  sigset_t previous_;  // the mask to restore
  bool holds_ = false;
};

// Turns SIGINT and SIGTERM into a request to stop, for long work that winds
// down by itself (finishes what is in flight, records it, then returns); a
// second signal ends the process at once with 128 + its number. The previous
// handlers come back when the object goes. One at a time.
class StopRequest {
 public:
  StopRequest();
  ~StopRequest();
  StopRequest(const StopRequest&) = delete;
  StopRequest& operator=(const StopRequest&) = delete;

  // The signal that asked to stop (SIGINT or SIGTERM), or 0.
  int Signal() const;

 private:
  struct sigaction previous_int_ {};
  struct sigaction previous_term_ {};
};

// While alive, Ctrl-C (SIGINT) writes `message` to standard error and ends
// the process at once with status 130: for long waits on the service, where
// stopping loses nothing local but the user must learn how to go on. The
// previous handling comes back when the object goes away. One at a time.
class StopNotice {
 public:
  explicit StopNotice(std::string message);
  ~StopNotice();
  StopNotice(const StopNotice&) = delete;
  StopNotice& operator=(const StopNotice&) = delete;

 private:
  std::string message_;
  struct sigaction previous_ {};
  bool installed_ = false;
};

}  // namespace lumora::interrupt
