#ifndef REELSIFT_SCAN_POOL_H_
#define REELSIFT_SCAN_POOL_H_

// The scan's mechanics: its worker processes and the one wait for all of
// them. The pool starts, feeds, reads and reaps workers as the scheduler
// asks and reports what they did; it decides nothing.

#include <poll.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "reelsift/base/error.h"
#include "reelsift/scan/scheduler.h"
#include "reelsift/scan/worker_launch.h"
#include "reelsift/scan/worker_process.h"

namespace reelsift::scan {

class Pool final : public WorkerRunner {
 public:
  using Clock = std::chrono::steady_clock;

  // Workers run `program` with a cap of `max_memory_mib`, at most `jobs`
  // of them.
  Pool(std::string program, uint64_t max_memory_mib, unsigned jobs)
      : program_(std::move(program)), max_memory_mib_(max_memory_mib), jobs_(jobs) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() override;  // kills and reaps every worker left

  // A worker takes tens of milliseconds to load its libraries, so the first
  // call launches every worker the pool lacks at once and waits for one;
  // the next calls take the others, which loaded meanwhile.
  base::Result<WorkerId> StartWorker() override;
  bool SendTask(WorkerId id, const Task& task) override;
  void KillWorker(WorkerId id) override;

  // Waits with ppoll under `mask` (nullptr: the thread's own) until a
  // worker has sent something, its socket takes more, one of `extra` has
  // an event, `until`, or a signal; then reports every answer, closed
  // socket and reaped worker to `scheduler`. With `read_answers` false
  // (the output is backed up) answers stay in the sockets. Fails only when
  // the wait itself fails.
  [[nodiscard]] base::Error Wait(Clock::time_point until, std::span<pollfd> extra,
                                 bool read_answers, const sigset_t* mask, Scheduler& scheduler);

  // Ends every worker: killed at once with `kill`, else its socket closed
  // so that an idle worker ends on its own; then all are reaped.
  void Shutdown(bool kill) noexcept;

 private:
  struct Entry {
    WorkerProcess process;
    bool closed = false;  // its socket gave its end: only reaping is left
  };
  // Reads a worker's answers and, once its socket closed, its end.
  void Drain(WorkerId id, Entry& entry, Scheduler& scheduler);

  std::string program_;
  uint64_t max_memory_mib_;
  unsigned jobs_;
  // Launched side by side, not ready yet: each is the pool's to end.
  std::deque<LaunchedWorker> launching_;
  WorkerId next_id_ = 1;
  std::map<WorkerId, Entry> workers_;
};

}  // namespace reelsift::scan

#endif  // REELSIFT_SCAN_POOL_H_
