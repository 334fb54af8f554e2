#ifndef REELSIFT_CLI_STOP_SIGNALS_H_
#define REELSIFT_CLI_STOP_SIGNALS_H_

#include "reelsift/base/error.h"

namespace reelsift::cli {

// SIGINT, SIGTERM and SIGHUP as requests to stop, for a command that must
// finish its output before it ends. Install() replaces their default action
// (ending the process at once) with noting the signal; system calls they
// interrupt fail with EINTR instead of restarting. The same signal a second
// time ends the process as before, for when the command does not get to
// check (a write that blocks for ever). Signals the process was started
// ignoring stay ignored.
class StopSignals {
 public:
  // Fails with the system's text when a handler cannot be installed; the
  // signals already handled stay so.
  [[nodiscard]] static base::Error Install();

  // The number of the first stop signal received since Install, or 0.
  static int Received() noexcept;
};

}  // namespace reelsift::cli

#endif  // REELSIFT_CLI_STOP_SIGNALS_H_
