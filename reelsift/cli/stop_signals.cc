#include "reelsift/cli/stop_signals.h"

#include <signal.h>
#include <string.h>

#include <array>
#include <cerrno>

#include "reelsift/base/system_error.h"

namespace reelsift::cli {
namespace {

constexpr std::array kStopSignals = {SIGINT, SIGTERM, SIGHUP};

volatile sig_atomic_t received = 0;

void Note(int signo) {
  if (received == 0) received = signo;
}

}  // namespace

base::Error StopSignals::Install() {
  struct sigaction action {};
  action.sa_handler = &Note;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a blocked read or write returns, so the command sees the
  // request. SA_RESETHAND: a second signal takes the default action.
  action.sa_flags = SA_RESETHAND;
  for (int signo : kStopSignals) sigaddset(&action.sa_mask, signo);
  for (int signo : kStopSignals) {
    // A signal the caller chose to ignore (a background job's SIGINT,
    // nohup's SIGHUP) stays ignored.
    struct sigaction old {};
    if (sigaction(signo, nullptr, &old) != 0 ||
        (old.sa_handler != SIG_IGN && sigaction(signo, &action, nullptr) != 0)) {
      return base::SystemError::FromErrno("sigaction", sigabbrev_np(signo), errno);
    }
  }
  return {};
}

int StopSignals::Received() noexcept { return received; }

}  // namespace reelsift::cli
