/*
 * Keeps one status line on standard error that a ticker thread redraws every 200 ms. The
 * constructor draws once and then starts the ticker. Progress and Above redraw on demand. The
 * destructor sets stop_, wakes and joins the ticker, then clears the line. Every draw runs under
 * mutex_, so ticks never interleave with lines written through Above.
 */
#include "cmd/wait_status.hpp"

#include <cmath>

#include "platform/format.hpp"
#include "platform/term.hpp"

namespace lumora::cmd {
namespace {

constexpr const char kSpinner[] = {'|', '/', '-', '\\'};
constexpr auto kTick = std::chrono::milliseconds(200);

}  // namespace

std::string WaitStatusText(int frame, int percent, std::chrono::nanoseconds elapsed,
                           std::string_view label) {
  // The unsigned cast keeps the index within the four spinner characters even if the frame count
  // has wrapped negative; frame 5 shows '/'.
  std::string text(1, kSpinner[static_cast<unsigned>(frame) % sizeof kSpinner]);
  text += ' ';
  if (percent >= 0) text += std::to_string(percent) + "%  ";
  text += format::Duration(std::chrono::duration_cast<std::chrono::seconds>(elapsed));
  text += "  ";
  text += term::Printable(label);
  return text;
}

bool LiveWaitStatus(const Context& context) {
  return context.err.File() == stderr && term::IsTerminal(2) &&
         context.env.Get("NO_COLOR").empty() && context.env.Get("TERM") != "dumb";
}

WaitStatus::WaitStatus(std::ostream& err, std::string label) : err_(err), label_(std::move(label)) {
  {
    std::lock_guard lock(mutex_);
    draw();
  }
  ticker_ = std::thread([this] { run(); });
}

WaitStatus::~WaitStatus() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  ticker_.join();
  // After the join the ticker no longer writes, so this clear is the line's final output.
  err_ << "\r\x1b[K" << std::flush;
}

void WaitStatus::Progress(double fraction) {
  std::lock_guard lock(mutex_);
  const double percent = std::trunc(fraction * 100);
  // Only 1 to 100 replaces percent_, so 0.347 shows 34 while 0 or out-of-range fractions keep the
  // last value (or -1, none).
  if (percent > 0 && percent <= 100) percent_ = static_cast<int>(percent);
  draw();
}

void WaitStatus::Above(const std::function<void()>& write) {
  std::lock_guard lock(mutex_);
  err_ << "\r\x1b[K" << std::flush;
  write();
  draw();
}

void WaitStatus::draw() {
  err_ << "\r\x1b[K"
       << WaitStatusText(frame_, percent_, std::chrono::steady_clock::now() - start_, label_)
       << std::flush;
}

void WaitStatus::run() {
  std::unique_lock lock(mutex_);
  // The wait releases the lock, and a timeout with stop_ unset advances the spinner.
  while (!wake_.wait_for(lock, kTick, [this] { return stop_; })) {
    ++frame_;
    draw();
  }
}

}  // namespace lumora::cmd
