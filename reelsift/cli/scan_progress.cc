/*
 * Formats the scan's closing summary and keeps a one-line status on standard error's terminal.
 * Update compares the tally with the one last drawn and either redraws or, inside the redraw
 * interval, marks the change as behind. No timer runs here: NextDue tells the caller when to call
 * Update again. Drawing and wiping both take their width from Room and go out through Write.
 */
#include "reelsift/cli/scan_progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "reelsift/cli/console.h"
#include "reelsift/cli/scan_signals.h"

namespace reelsift::cli {
namespace {

constexpr auto kRedrawEvery = std::chrono::milliseconds(100);
constexpr size_t kColumnsUnknown = 80;

}  // namespace

std::string SummaryText(const ScanTally& tally, double seconds) {
  char time[32];
  std::snprintf(time, sizeof time, "%.2f", seconds);
  return "scan: " + std::to_string(tally.Done()) + " inputs in " + time +
         " s: " + std::to_string(tally.described) + " described, " + std::to_string(tally.failed) +
         " failed, " + std::to_string(tally.timed_out) + " timed out, " +
         std::to_string(tally.crashed) + " crashed";
}

ProgressLine::ProgressLine(Clock::time_point start)
    : enabled_(::isatty(STDERR_FILENO) == 1), start_(start) {}

void ProgressLine::Update(const ScanTally& tally, Clock::time_point now) {
  if (!enabled_) return;
  // Both start at UINT64_MAX, so the first call draws even at zero counts. Clear leaves them
  // alone, so a wiped line comes back only once a count differs from the last drawing.
  if (tally.Done() == last_done_ && tally.found == last_found_) return;
  if (dirty_ && now - last_ < kRedrawEvery) {
    behind_ = true;  // drawn when due
    return;
  }
  behind_ = false;
  double seconds = std::chrono::duration<double>(now - start_).count();
  char text[128];
  int n = std::snprintf(text, sizeof text, "found %llu, done %llu, %.1f files/s",
                        static_cast<unsigned long long>(tally.found),
                        static_cast<unsigned long long>(tally.Done()),
                        seconds > 0 ? static_cast<double>(tally.Done()) / seconds : 0.0);
  if (n < 0) return;
  const size_t room = Room();
  // snprintf returns the untruncated length, so the buffer's 127 characters cap it as well as the
  // terminal. If 40 columns were drawn before and 35 are now, 5 spaces follow.
  const size_t shown = std::min({static_cast<size_t>(n), sizeof text - 1, room});
  std::string line = "\r" + std::string(text, shown);
  // What is left of the last drawing, on a terminal that may have narrowed.
  if (std::min(drawn_, room) > shown) line.append(std::min(drawn_, room) - shown, ' ');
  Write(line);
  drawn_ = shown;
  last_ = now;
  dirty_ = true;
  last_done_ = tally.Done();
  last_found_ = tally.found;
}

ProgressLine::Clock::time_point ProgressLine::NextDue() const noexcept {
  if (!enabled_ || !behind_) return Clock::time_point::max();
  return last_ + kRedrawEvery;
}

size_t ProgressLine::Room() {
  // Read before the ioctl: a resize arriving between the two leaves the saved count behind, so the
  // next call measures again.
  const uint64_t resized = ScanSignals::Resized();
  if (room_ != 0 && resized == resized_seen_) return room_;
  resized_seen_ = resized;
  winsize size{};
  const int fd = fd_ >= 0 ? fd_ : STDERR_FILENO;
  const size_t columns =
      ::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : kColumnsUnknown;
  room_ = columns > 1 ? columns - 1 : 1;
  return room_;
}

void ProgressLine::Clear() {
  if (!enabled_ || !dirty_) return;
  Write("\r" + std::string(std::min(drawn_, Room()), ' ') + "\r");
  dirty_ = false;
  drawn_ = 0;
}

void ProgressLine::Write(const std::string& text) noexcept {
  if (fd_ < 0) {
    WriteErr(text);
    return;
  }
  // Once; what the terminal does not take now is not worth waiting for.
  [[maybe_unused]] ssize_t n = ::write(fd_, text.data(), text.size());
}

}  // namespace reelsift::cli
