#include "reelsift/cli/scan_signals.h"

#include <atomic>
#include <cerrno>

#include "reelsift/base/system_error.h"

namespace reelsift::cli {
namespace {

volatile sig_atomic_t caught_stop = 0;
// The stop signals with the handler: an ignored one, blocked, would still
// become pending and look like a stop.
sigset_t handled_stops;
std::atomic<uint64_t> continued{0};
std::atomic<uint64_t> resized{0};
static_assert(std::atomic<uint64_t>::is_always_lock_free);

void OnStop(int sig) {
  if (caught_stop == 0) caught_stop = sig;
}
void OnChild(int) {}  // its arrival ends the wait
void OnContinue(int) { continued.fetch_add(1, std::memory_order_relaxed); }
void OnResize(int) { resized.fetch_add(1, std::memory_order_relaxed); }

bool IsStop(int sig) { return sig == SIGHUP || sig == SIGINT || sig == SIGTERM; }

base::Error Failed(const char* call) {
  return base::SystemError::FromErrno(call, "signals", errno);
}

}  // namespace

base::Error ScanSignals::Install() {
  caught_stop = 0;
  continued.store(0);
  resized.store(0);
  sigemptyset(&handled_stops);
  for (size_t i = 0; i < std::size(kHandled); ++i) {
    int sig = kHandled[i];
    if (::sigaction(sig, nullptr, &old_[i]) != 0) return Failed("sigaction");
    // A stop signal the caller chose to ignore stays ignored.
    if (IsStop(sig) && old_[i].sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    if (IsStop(sig)) {
      action.sa_handler = OnStop;
      for (int s : {SIGHUP, SIGINT, SIGTERM}) sigaddset(&action.sa_mask, s);
    } else if (sig == SIGCHLD) {
      action.sa_handler = OnChild;
      action.sa_flags = SA_NOCLDSTOP | SA_RESTART;
    } else if (sig == SIGCONT) {
      action.sa_handler = OnContinue;
      action.sa_flags = SA_RESTART;
    } else if (sig == SIGWINCH) {
      action.sa_handler = OnResize;
      action.sa_flags = SA_RESTART;
    } else {
      action.sa_handler = SIG_IGN;
    }
    if (::sigaction(sig, &action, nullptr) != 0) return Failed("sigaction");
    installed_[i] = true;
    if (IsStop(sig)) sigaddset(&handled_stops, sig);
  }
  return {};
}

base::Error ScanSignals::BlockOutsideWaits() {
  sigset_t block = handled_stops;
  sigaddset(&block, SIGCHLD);
  if (::sigprocmask(SIG_BLOCK, &block, &old_mask_) != 0) return Failed("sigprocmask");
  blocked_ = true;
  waiting_mask_ = old_mask_;
  for (int s : {SIGHUP, SIGINT, SIGTERM, SIGCHLD}) {
    if (sigismember(&block, s)) sigdelset(&waiting_mask_, s);
  }
  return {};
}

ScanSignals::~ScanSignals() {
  // The mask first: a stop signal still pending then meets the handler, not
  // the default action. Nothing is left to do about a failure here.
  if (blocked_ && ::sigprocmask(SIG_SETMASK, &old_mask_, nullptr) != 0) return;
  for (size_t i = 0; i < std::size(kHandled); ++i) {
    if (installed_[i] && ::sigaction(kHandled[i], &old_[i], nullptr) != 0) return;
  }
}

int ScanSignals::Stop() noexcept {
  if (caught_stop != 0) return caught_stop;
  sigset_t pending;
  if (::sigpending(&pending) == 0) {
    for (int s : {SIGHUP, SIGINT, SIGTERM}) {
      if (sigismember(&handled_stops, s) && sigismember(&pending, s)) return s;
    }
  }
  return 0;
}

uint64_t ScanSignals::Continued() noexcept { return continued.load(std::memory_order_relaxed); }

uint64_t ScanSignals::Resized() noexcept { return resized.load(std::memory_order_relaxed); }

}  // namespace reelsift::cli
