#ifndef REELSIFT_CLI_SCAN_POOL_H_
#define REELSIFT_CLI_SCAN_POOL_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "reelsift/base/error.h"
#include "reelsift/base/result.h"
#include "reelsift/cli/scan_protocol.h"

namespace reelsift::cli {

// One worker process seen from the parent: its pid, the parent's end of its
// socket, the task it is on and what it has answered so far. Move-only; a
// worker still running at destruction is killed and reaped, so none
// outlives its owner.
class WorkerProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // Forks a worker that answers tasks (RunWorker). `inherited` are the
  // parent's descriptors that the child closes at once (other workers'
  // sockets, the file list). Must be called while the process has one
  // thread. Fails with the system's text.
  static base::Result<WorkerProcess> Start(uint64_t max_memory_mib, std::span<const int> inherited);

  WorkerProcess(WorkerProcess&& other) noexcept;
  WorkerProcess& operator=(WorkerProcess&& other) noexcept;
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;
  ~WorkerProcess();

  // Hands the worker a task; false when it is gone.
  bool Assign(ScanTask task, Clock::time_point deadline);

  enum class Received {
    kNothingYet,  // part of an answer, or nothing
    kLine,        // `line` holds the answer to the current task
    kGone,        // the worker closed its socket: it ended or is ending
  };
  // Reads what the worker has sent; call when Fd() is readable.
  Received Receive(std::string& line);

  // Kills the worker (SIGKILL) and waits for it; returns its wait status.
  int Kill() noexcept;
  // Closes the socket, so an idle worker ends on its own, and waits for it.
  int Finish() noexcept;
  // For a worker whose socket closed: waits for it to end on its own, so
  // its own exit status counts, and kills it only if it lingers.
  int Ended() noexcept;

  int Fd() const noexcept { return fd_; }
  pid_t Pid() const noexcept { return pid_; }
  bool Busy() const noexcept { return task_.has_value(); }
  const ScanTask& Task() const { return *task_; }
  ScanTask TakeTask() { return std::exchange(task_, std::nullopt).value(); }
  Clock::time_point Deadline() const noexcept { return deadline_; }

 private:
  WorkerProcess(pid_t pid, int fd) noexcept : pid_(pid), fd_(fd) {}
  int Reap() noexcept;

  pid_t pid_ = -1;
  int fd_ = -1;
  std::optional<ScanTask> task_;
  Clock::time_point deadline_{};
  std::string inbox_;
};

}  // namespace reelsift::cli

#endif  // REELSIFT_CLI_SCAN_POOL_H_
