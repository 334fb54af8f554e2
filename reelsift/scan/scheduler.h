#ifndef REELSIFT_SCAN_SCHEDULER_H_
#define REELSIFT_SCAN_SCHEDULER_H_

// The scan's policy, apart from its mechanics: which task goes to which
// worker, what each answer or worker's end becomes as a record, what is
// counted, and the timeouts. It drives workers through WorkerRunner and
// reads time through a clock function, so tests run it with fakes of both.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "reelsift/base/error.h"
#include "reelsift/base/result.h"
#include "reelsift/scan/engine.h"
#include "reelsift/scan/inputs.h"
#include "reelsift/scan/protocol.h"
#include "reelsift/scan/timeout_clock.h"

namespace reelsift::scan {

using WorkerId = uint64_t;

// The mechanics the scheduler drives (the pool, or a test's fake).
class WorkerRunner {
 public:
  virtual ~WorkerRunner() = default;
  // Starts a worker, which says later whether it became ready
  // (WorkerEvent::Kind::kReady) or not (kStartFailed); fails at once with
  // the system's text.
  [[nodiscard]] virtual base::Result<WorkerId> StartWorker() = 0;
  // Hands `task` to the worker, to be answered after what it holds; false
  // when the worker is gone.
  [[nodiscard]] virtual bool SendTask(WorkerId id, const Task& task) = 0;
  // Kills the worker. Its end is still reported (Scheduler::Ended).
  virtual void KillWorker(WorkerId id) = 0;
};

// What a worker did, as the mechanics saw it in one wait.
struct WorkerEvent {
  enum class Kind {
    kReady,        // set up: it takes tasks from now on
    kStartFailed,  // ended or misbehaved before it was ready; it held nothing
    kAnswered,     // `Reply` answers the oldest task it holds
    kMisbehaved,   // it sent a malformed answer
    kClosed,       // its socket closed: it ended or is ending
    kEnded,        // it ended with `WaitStatus`
  };
  Kind What = Kind::kReady;
  WorkerId Id = 0;
  Answer Reply{};
  int WaitStatus = 0;
  // kEnded: it ended with its launcher, through no fault of its input; its
  // tasks are handed out again.
  bool Lost = false;
  // kEnded: it ended of its own accord, but its launcher hung before it
  // said how: its current task is a crash all the same.
  bool Unreported = false;
  // kStartFailed: why, and whether no worker can start at all (another
  // build's worker program) so that trying again is no use.
  std::string Reason{};
  bool Fatal = false;

  bool operator==(const WorkerEvent&) const = default;
};

class Scheduler {
 public:
  using Clock = std::chrono::steady_clock;

  // A worker whose socket closed is given this long to end on its own, so
  // its own exit status counts, before it is killed.
  static constexpr Clock::duration kLinger = std::chrono::seconds(2);
  // A worker holds up to this many tasks: the one it describes and the
  // next, waiting in its socket, so it never waits for the parent between
  // two.
  static constexpr size_t kQueueDepth = 2;
  // A worker not ready by then is killed and replaced, its start a failure.
  static constexpr Clock::duration kStartWithin = std::chrono::seconds(20);

  Scheduler(const EngineOptions& options, WorkerRunner& runner, RecordSink& sink,
            std::function<Clock::time_point()> now);

  // True while it would take another input: none is waiting to be handed
  // out and a worker has room (or one more may start).
  bool WantsInput() const;
  // An input enumerated: counted, and queued, or its record emitted when
  // it is a failure already.
  void Found(Input input);
  // Hands waiting tasks to workers while any has room.
  void Feed();

  // One event of the mechanics' wait.
  void Take(const WorkerEvent& event);
  // A worker started earlier is ready for tasks.
  void Ready(WorkerId id);
  // A worker started earlier ended (or misbehaved) before it was ready.
  void StartFailed(WorkerId id, const std::string& reason, bool fatal);
  // A worker's answer to the oldest task it holds.
  void Answered(WorkerId id, const Answer& answer);
  // A worker that sent a malformed answer: it is killed, its task crashed.
  void Misbehaved(WorkerId id);
  // A worker's socket closed: it ended or is ending.
  void Closed(WorkerId id);
  // A worker ended with `wait_status`. Its oldest task gets the record of
  // how it ended, the others go back to be handed out again. Ignored for a
  // worker the scheduler already let go. A crash on a task that asked for
  // an optional pass (the first frame) hands that task out again, first,
  // without the pass; its record says the pass crashed.
  void Ended(WorkerId id, int wait_status, bool lost = false);
  // A worker ended on its own, how is not known (its launcher hung): its
  // oldest task is a crash, the others go back to be handed out again.
  void EndedUnreported(WorkerId id);

  // Kills the workers whose current input is past its timeout (its record
  // says so; the tasks behind it are handed out again) and those that
  // linger after closing their socket.
  void CheckDeadlines();
  // The next time CheckDeadlines has work; max() for none.
  Clock::time_point NextDeadline() const;
  // Time that does not count against any timeout (the output blocked, the
  // process stopped), from now on and for every deadline set so far.
  void Pause(Clock::duration d) { clock_.Pause(d); }
  // The clock the timeouts read, which the engine pauses too.
  TimeoutClock& Timeouts() noexcept { return clock_; }

  // No task waiting and none held by a worker.
  bool Idle() const;
  const ScanTally& Tally() const noexcept { return tally_; }
  // The scan's own failure; once set, nothing more is emitted or handed out.
  const base::Error& Failure() const noexcept { return failure_; }
  void Fail(base::Error error);

 private:
  struct Worker {
    bool ready = false;
    Clock::time_point start_deadline{};  // until ready, on the paused-free clock
    std::deque<Task> tasks{};            // answered in order
    Clock::time_point deadline{};        // of tasks.front(), on the paused-free clock
    bool closed = false;
    Clock::time_point linger_until{};
  };

  // Now on the clock that stands still while paused.
  Clock::time_point Active() const { return clock_.Now(); }
  // The worker for the next task; nothing when none has room (workers may
  // have been started meanwhile, one per waiting task).
  std::optional<WorkerId> FreeWorker();
  // Starts one more worker; false when none could start.
  bool StartOne();
  // Counts a start that failed with `reason`: after too many in a row (or
  // a `fatal` one) no more start, and with none ready the scan fails.
  void CountStartFailure(const std::string& reason, bool fatal);
  size_t Starting() const;
  // Lets a worker go: its oldest task gets `failure`, the others are handed
  // out again.
  void Release(std::map<WorkerId, Worker>::iterator it, const scan::ScanFailure& failure);
  // Who made a record: a worker's answer, the engine's own verdict, the
  // input source, which held it already, or a worker's answer on a second
  // run, without the optional pass that crashed the first.
  enum class Origin { kWorker, kEngine, kReused, kRetried };
  void Emit(const scan::ScanRecord& record, bool from_engine);
  void EmitLine(std::optional<scan::FailureStage> stage, std::string_view line,
                std::string_view path, Origin origin);

  EngineOptions options_;
  WorkerRunner& runner_;
  RecordSink& sink_;
  TimeoutClock clock_;
  ScanTally tally_;
  std::map<WorkerId, Worker> workers_;
  // Enumerated, not handed out yet: the next input, and the tasks a worker
  // held unstarted when it ended.
  std::deque<Task> pending_;
  int send_failures_ = 0;   // in a row
  int start_failures_ = 0;  // in a row
  bool starts_refused_ = false;
  // A start ran out of descriptors: none more until the next event.
  bool starts_short_ = false;
  base::Error failure_;
};

}  // namespace reelsift::scan

#endif  // REELSIFT_SCAN_SCHEDULER_H_
