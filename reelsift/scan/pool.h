#ifndef REELSIFT_SCAN_POOL_H_
#define REELSIFT_SCAN_POOL_H_

// The scan's mechanics: its launcher, its worker processes and the one wait
// for all of them. The pool starts, feeds, reads and kills workers as the
// scheduler asks and returns what they did as events; it decides nothing.

#include <poll.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "reelsift/base/descriptor.h"
#include "reelsift/base/error.h"
#include "reelsift/scan/launcher.h"
#include "reelsift/scan/scheduler.h"
#include "reelsift/scan/timeout_clock.h"
#include "reelsift/scan/worker_process.h"

namespace reelsift::scan {

class Pool final : public WorkerRunner {
 public:
  using Clock = std::chrono::steady_clock;

  // Workers run `program`, forked by one launcher of it, with a cap of
  // `max_memory_mib`. With `fork_here`, a caller without other threads
  // forks itself as the launcher instead (Launcher::ForkHere).
  Pool(std::string program, uint64_t max_memory_mib, bool fork_here)
      : program_(std::move(program)), max_memory_mib_(max_memory_mib), fork_here_(fork_here) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() override;  // kills every worker left and the launcher

  // The pool's own deadlines read `clock` from now on, so time that counts
  // against no input (the whole job stopped) counts against no launcher
  // either. It must outlive the pool's use.
  void TimeWith(const TimeoutClock& clock) noexcept { clock_ = &clock; }

  // Asks the launcher (started on the first call) for a worker and returns
  // at once; its start is reported by Wait.
  base::Result<WorkerId> StartWorker() override;
  bool SendTask(WorkerId id, const Task& task) override;
  void KillWorker(WorkerId id) override;

  // Waits with ppoll under `mask` (nullptr: the thread's own) until the
  // launcher or a worker has sent something, a socket takes more, one of
  // `extra` has an event, `until`, or a signal; then appends what the
  // workers did to `events`. With `read_answers` false (the output is
  // backed up) answers stay in the sockets; starts are still served.
  // Fails only when the wait itself fails.
  [[nodiscard]] base::Error Wait(Clock::time_point until, std::span<pollfd> extra,
                                 bool read_answers, const sigset_t* mask,
                                 std::vector<WorkerEvent>& events);
  // Gives up on a launcher past its deadline (not ready in time, or a
  // worker's end it does not report: it is stopped or hung), appending
  // what that did to `events`. Called after the time stopped since the
  // wait was credited to the clock (TimeWith).
  void CheckDeadlines(std::vector<WorkerEvent>& events);
  // When the pool itself has something to check, on the real clock.
  Clock::time_point NextDeadline() const noexcept;

  // Ends every worker: killed at once with `kill`, else its socket closed
  // so that an idle worker ends on its own (one still starting is killed);
  // then the launcher. Nothing is waited for without bound: workers and a
  // launcher that have not ended a moment later (stopped, say) are killed.
  void Shutdown(bool kill) noexcept;

  // How many workers the pool has asked for so far.
  uint64_t Started() const noexcept { return next_id_ - 1; }

 private:
  struct Entry {
    WorkerProcess process;      // the parent's end of its socket
    base::Descriptor theirs{};  // the worker's end, until the launcher has it
    // Its pidfd once the launcher forked it, until its end is known: the
    // only way it is signalled, so no signal reaches whoever takes its pid.
    base::Descriptor pidfd{};
    bool spawned = false;         // the launcher said it runs
    bool ready = false;           // its ready frame came
    bool requested = false;       // the launcher was asked for it
    bool closed = false;          // its socket gave its end: only its status is left
    bool kill = false;            // to be killed once it runs
    std::optional<int> status{};  // how it ended, from the launcher
    bool lost = false;            // it ended with the launcher: no status comes
    bool unreported = false;      // it ended itself, but its launcher hung before saying how
    bool failed = false;          // its start failed (reported): erased once ended
    // Its pidfd said it ended: the launcher owes its status by then (on
    // the pool's clock).
    std::optional<Clock::time_point> report_by{};
  };

  // Hands the launcher the request for `id`; false when it takes none now.
  bool TrySend(WorkerId id, Entry& entry);
  // Hands the launcher the requests it has not had yet.
  void SendRequests(std::vector<WorkerEvent>& events);
  void TakeNotes(std::vector<WorkerEvent>& events);
  // The launcher went: its workers with it. With `hung` it was alive but
  // did not answer, so the workers whose sockets had closed ended on their
  // own (how, it never said).
  void LoseLauncher(std::vector<WorkerEvent>& events, const std::string& reason, bool fatal,
                    bool hung = false);
  // Reads a worker's ready frame, answers and end.
  void Drain(WorkerId id, Entry& entry, bool read_answers, std::vector<WorkerEvent>& events);
  // Fails a start that had not become ready: killed if it runs, no more
  // events but its erasure once it ended.
  void FailStart(WorkerId id, Entry& entry, std::string reason, bool fatal,
                 std::vector<WorkerEvent>& events);
  // Reports and forgets the workers that closed and whose end is known.
  void Collect(std::vector<WorkerEvent>& events);
  // SIGKILL through its pidfd, while its end is not known.
  static void Kill(Entry& entry) noexcept;
  // It ended, and the launcher in charge of it has not said how yet.
  static bool Owed(const Entry& entry) noexcept;
  // Now on the pool's clock, and one of its times on the real clock.
  Clock::time_point Now() const { return clock_ ? clock_->Now() : Clock::now(); }
  Clock::time_point ToReal(Clock::time_point t) const { return clock_ ? clock_->ToReal(t) : t; }

  std::string program_;
  uint64_t max_memory_mib_;
  bool fork_here_;
  std::unique_ptr<Launcher> launcher_;
  bool launcher_ready_ = false;
  Clock::time_point launcher_deadline_ = Clock::time_point::max();
  int launcher_failures_ = 0;      // in a row, before a hello
  bool launcher_stuck_ = false;    // a worker asked for was given up on unforked
  std::deque<WorkerId> requests_;  // not yet sent to the launcher
  WorkerId next_id_ = 1;
  std::map<WorkerId, Entry> workers_;
  const TimeoutClock* clock_ = nullptr;
};

}  // namespace reelsift::scan

#endif  // REELSIFT_SCAN_POOL_H_
