#ifndef REELSIFT_CLI_SCAN_PROGRESS_H_
#define REELSIFT_CLI_SCAN_PROGRESS_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "reelsift/scan/engine.h"

namespace reelsift::cli {

using scan::ScanTally;

// The closing line: "scan: 12 inputs in 0.41 s: 9 described, 1 failed,
// 1 timed out, 1 crashed".
std::string SummaryText(const ScanTally& tally, double seconds);

// The live line on a terminal: "found 40, done 12, 29.3 files/s", redrawn
// in place (carriage return, padded over the last one) at most ten times a
// second, cut to the terminal's width (asked again after each SIGWINCH) so
// that it never wraps and scrolls. Draws nothing when standard error is not
// a terminal.
class ProgressLine {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ProgressLine(Clock::time_point start);

  // Redraws when the last drawing is old enough.
  void Update(const ScanTally& tally, Clock::time_point now);
  // When a change not drawn yet is due, for the caller's wait; max() when
  // there is none.
  Clock::time_point NextDue() const noexcept;
  // Wipes the line, so the summary starts on a clean one.
  void Clear();
  // Draws through `fd` from now on, a non-blocking descriptor of standard
  // error's terminal: a drawing it does not take at once is dropped (the
  // next one starts the line anew), so a paused terminal never holds the
  // scan up.
  void DrawOn(int fd) noexcept { fd_ = fd; }

 private:
  void Write(const std::string& text) noexcept;
  // The columns a line may take: one less than the terminal's, so the
  // cursor never reaches the last one; 79 when the terminal does not say.
  size_t Room();

  bool enabled_ = false;
  int fd_ = -1;  // -1: standard error, waited on
  Clock::time_point start_;
  Clock::time_point last_{};
  bool dirty_ = false;   // a line is on the screen
  bool behind_ = false;  // a change waits for its redraw
  size_t drawn_ = 0;
  size_t room_ = 0;  // 0 until measured
  uint64_t resized_seen_ = 0;
  uint64_t last_done_ = UINT64_MAX;
  uint64_t last_found_ = UINT64_MAX;
};

}  // namespace reelsift::cli

#endif  // REELSIFT_CLI_SCAN_PROGRESS_H_
