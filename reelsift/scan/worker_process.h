#ifndef REELSIFT_SCAN_WORKER_PROCESS_H_
#define REELSIFT_SCAN_WORKER_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "reelsift/base/error.h"
#include "reelsift/base/result.h"
#include "reelsift/scan/protocol.h"

namespace reelsift::scan {

// One worker process seen from the parent: its pid, the parent's end of its
// socket, the tasks it holds (answered in order) and what it has sent of
// the current answer. Move-only; a
// worker still running at destruction is killed and reaped, so none
// outlives its owner.
class WorkerProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the worker program `program` (LaunchWorker; DefaultWorkerProgram
  // finds the one installed with the tool), with a memory cap of
  // `max_memory_mib`, and returns once it is ready (AwaitWorkerReady).
  // Safe to call with other threads running: nothing is forked. Fails with
  // the system's text.
  static base::Result<WorkerProcess> Start(const std::string& program, uint64_t max_memory_mib);

  WorkerProcess(WorkerProcess&& other) noexcept;
  WorkerProcess& operator=(WorkerProcess&& other) noexcept;
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;
  ~WorkerProcess();

  // A worker holds up to this many tasks: the one it describes and the next,
  // waiting in its socket, so it never waits for the parent between two.
  static constexpr size_t kQueueDepth = 2;

  // Queues a task; false when the worker is gone. A task that becomes the
  // current one gets `timeout` from now.
  bool Assign(Task task, Clock::duration timeout);

  enum class Received {
    kNothingYet,  // part of an answer, or nothing
    kLine,        // `line` holds the answer to the current task
    kGone,        // the worker closed its socket: it ended or is ending
  };
  // Reads what the worker has sent; call when Fd() is readable. On kLine
  // the next queued task becomes current, with `timeout` from now.
  Received Receive(std::string& line, Clock::duration timeout);

  // Kills the worker (SIGKILL) and waits for it; returns its wait status.
  int Kill() noexcept;
  // The first halves of Kill and Finish, so that many workers end side by
  // side before any is waited for.
  void SendKill() noexcept;
  void CloseSocket() noexcept;
  // Closes the socket, so an idle worker ends on its own, and waits for it.
  int Finish() noexcept;
  // For a worker whose socket closed: waits for it to end on its own, so
  // its own exit status counts, and kills it only if it lingers.
  int Ended() noexcept;

  int Fd() const noexcept { return fd_; }
  pid_t Pid() const noexcept { return pid_; }
  bool Busy() const noexcept { return !tasks_.empty(); }
  size_t Queued() const noexcept { return tasks_.size(); }
  // The tasks not answered, the current one first; the worker is left
  // with none.
  std::deque<Task> TakeTasks() { return std::exchange(tasks_, {}); }
  // The current task's deadline.
  Clock::time_point Deadline() const noexcept { return deadline_; }

 private:
  WorkerProcess(pid_t pid, int fd) noexcept : pid_(pid), fd_(fd) {}
  int Reap() noexcept;

  pid_t pid_ = -1;
  int fd_ = -1;
  std::deque<Task> tasks_;
  Clock::time_point deadline_{};
  std::string inbox_;
};

}  // namespace reelsift::scan

#endif  // REELSIFT_SCAN_WORKER_PROCESS_H_
