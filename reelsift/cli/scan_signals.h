#ifndef REELSIFT_CLI_SCAN_SIGNALS_H_
#define REELSIFT_CLI_SCAN_SIGNALS_H_

#include <signal.h>

#include <cstdint>

#include "reelsift/base/error.h"

namespace reelsift::cli {

// The scan command's signals, for its duration (one at a time):
// - SIGHUP, SIGINT and SIGTERM note a stop, unless the process was started
//   with them ignored (nohup, a background job), which stay ignored. They
//   interrupt a blocking open or read (no SA_RESTART), and once
//   BlockOutsideWaits is called they arrive only inside the engine's waits,
//   so a stop lands between two records, never inside one.
// - SIGCHLD is caught (an ignored one inherited would lose the workers'
//   exit statuses) and likewise let through only inside waits, where it
//   wakes the engine to reap a worker.
// - SIGCONT is counted, so time spent stopped is not charged to an input.
// - SIGPIPE is ignored: a closed output is a failed write.
// The destructor puts back the mask, then the actions.
class ScanSignals {
 public:
  ScanSignals() = default;
  ScanSignals(const ScanSignals&) = delete;
  ScanSignals& operator=(const ScanSignals&) = delete;
  ~ScanSignals();

  // Installs the actions; fails with the system's text.
  [[nodiscard]] base::Error Install();
  // From now on the stop signals and SIGCHLD wait for WaitMask().
  [[nodiscard]] base::Error BlockOutsideWaits();

  // The mask to wait with: the stop signals and SIGCHLD let through.
  const sigset_t* WaitMask() const noexcept { return &waiting_mask_; }
  // A stop signal caught, or pending while blocked; 0 for none.
  static int Stop() noexcept;
  // How many times the process was continued since Install.
  static uint64_t Continued() noexcept;
  // How many times the terminal's size changed (SIGWINCH) since Install.
  static uint64_t Resized() noexcept;

 private:
  static constexpr int kHandled[] = {SIGHUP, SIGINT, SIGTERM, SIGCHLD, SIGCONT, SIGPIPE, SIGWINCH};
  struct sigaction old_[sizeof kHandled / sizeof kHandled[0]]{};
  bool installed_[sizeof kHandled / sizeof kHandled[0]] = {};
  bool blocked_ = false;
  sigset_t old_mask_{};
  sigset_t waiting_mask_{};
};

}  // namespace reelsift::cli

#endif  // REELSIFT_CLI_SCAN_SIGNALS_H_
