#ifndef REELSIFT_SCAN_WORKER_PROCESS_H_
#define REELSIFT_SCAN_WORKER_PROCESS_H_

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "reelsift/base/descriptor.h"
#include "reelsift/base/error.h"
#include "reelsift/base/result.h"
#include "reelsift/scan/protocol.h"

namespace reelsift::scan {

// One worker process seen from the parent: its pid and the parent's end of
// its socket, with the bytes not sent yet and those received but not taken
// as an answer yet. It never waits on the worker except in Reap. What the
// worker holds and how long it may take is the scheduler's business.
// Move-only; a worker still running at destruction is killed and reaped, so
// none outlives its owner.
class WorkerProcess {
 public:
  // Starts the worker program `program` (LaunchWorker; DefaultWorkerProgram
  // finds the one installed with the tool), with a memory cap of
  // `max_memory_mib`, and returns once it is ready (AwaitWorkerReady).
  // Safe to call with other threads running: nothing is forked. Fails with
  // the system's text.
  static base::Result<WorkerProcess> Start(const std::string& program, uint64_t max_memory_mib);

  // Takes over a started child `pid` (or -1 for none) and the parent's end
  // of its stream socket, which it makes non-blocking.
  WorkerProcess(pid_t pid, int socket) noexcept;
  WorkerProcess(WorkerProcess&& other) noexcept;
  WorkerProcess& operator=(WorkerProcess&& other) noexcept;
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;
  ~WorkerProcess();

  // Queues `task`'s frame and sends what the socket takes now; false when
  // the worker is gone (its socket refuses).
  [[nodiscard]] bool Send(const Task& task);
  // Sends more of what is queued; call when Fd() is writable. False when
  // the worker is gone.
  [[nodiscard]] bool Flush();
  bool Sending() const noexcept { return !outbox_.empty(); }

  enum class Received {
    kNothingYet,  // no whole answer yet
    kAnswer,      // `payload` holds the next answer
    kGone,        // the socket closed (or carried garbage) and no answer is left
  };
  // Reads what the worker has sent and takes the next answer; call again
  // for the next, until kNothingYet. Answers that came before the end of
  // the stream are all taken before kGone.
  Received Receive(std::string& payload);

  // SIGKILL; the worker is then reaped like any other.
  void SendKill() noexcept;
  void CloseSocket() noexcept;
  // The wait status once the worker has ended, without waiting; nothing
  // while it runs. After a status the pid is gone.
  std::optional<int> TryReap() noexcept;
  // Waits for the worker to end; its wait status.
  int Reap() noexcept;

  int Fd() const noexcept { return fd_; }
  pid_t Pid() const noexcept { return pid_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string outbox_;
  size_t sent_ = 0;  // of outbox_
  // The descriptors that go with outbox_'s bytes: each with the first byte
  // of its task's frame, at that offset.
  struct Attached {
    size_t at = 0;
    std::shared_ptr<const base::Descriptor> descriptor;
  };
  std::deque<Attached> attached_;
  std::string inbox_;
  bool ended_ = false;  // the socket gave its end of stream or failed
};

}  // namespace reelsift::scan

#endif  // REELSIFT_SCAN_WORKER_PROCESS_H_
