#include "reelsift/scan/scheduler.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <string>
#include <utility>

#include "reelsift/base/system_error.h"
#include "reelsift/scan/failures.h"

namespace reelsift::scan {
namespace {

// A worker that ends before taking its task this many times in a row means
// workers cannot run here at all.
constexpr int kMaxSendFailures = 16;
// Starts that fail this many times in a row (none became ready between)
// mean workers cannot start here.
constexpr int kMaxStartFailures = 8;

// A task whose worker crashed on it, made to run again without the
// optional pass it asked for (a decoder's crash in the first frame's
// decode should not cost the header facts a plain scan gives), and to say
// so; false when it asked for none, or ran without it already.
bool WithoutCrashedPass(Task& task) {
  if (!task.FirstFrame) return false;
  task.FirstFrame = false;
  task.FirstFrameCrashed = true;
  return true;
}

}  // namespace

void ScanTally::Count(std::optional<scan::FailureStage> stage) noexcept {
  if (!stage) {
    ++described;
    return;
  }
  switch (*stage) {
    case scan::FailureStage::kTimeout: ++timed_out; break;
    case scan::FailureStage::kCrash: ++crashed; break;
    case scan::FailureStage::kOpen:
    case scan::FailureStage::kProbe:
    case scan::FailureStage::kMemory:
    case scan::FailureStage::kWalk: ++failed; break;
  }
}

Scheduler::Scheduler(const EngineOptions& options, WorkerRunner& runner, RecordSink& sink,
                     std::function<Clock::time_point()> now)
    : options_(options), runner_(runner), sink_(sink), clock_(std::move(now)) {
  options_.Jobs = std::max(options_.Jobs, 1u);
}

size_t Scheduler::Starting() const {
  return static_cast<size_t>(std::count_if(workers_.begin(), workers_.end(), [](const auto& w) {
    return !w.second.ready && !w.second.closed;
  }));
}

bool Scheduler::WantsInput() const {
  if (failure_) return false;
  // Enough inputs waiting to keep every idle, starting and startable
  // worker busy, so workers start only for inputs that wait for them.
  size_t idle =
      static_cast<size_t>(std::count_if(workers_.begin(), workers_.end(), [](const auto& w) {
        return w.second.ready && !w.second.closed && w.second.tasks.empty();
      }));
  size_t startable = starts_refused_ || starts_short_ || workers_.size() >= options_.Jobs
                         ? 0
                         : options_.Jobs - workers_.size();
  if (pending_.size() < idle + Starting() + startable) return true;
  return pending_.empty() && std::any_of(workers_.begin(), workers_.end(), [](const auto& w) {
           return w.second.ready && !w.second.closed && w.second.tasks.size() < kQueueDepth;
         });
}

void Scheduler::Found(Input input) {
  ++tally_.found;
  if (input.Reused) {
    // The source already holds this input's record: no worker is needed.
    EmitLine(input.Reused->Stage, input.Reused->Line, input.Task.Path, Origin::kReused);
    return;
  }
  if (input.Failure) {
    scan::ScanRecord record;
    record.Path = std::move(input.Task.Path);
    record.Outcome = std::move(*input.Failure);
    record.VerifyUnchecked = UncheckedLevel(input.Task.Verify);
    Emit(record, true);
    return;
  }
  pending_.push_back(std::move(input.Task));
}

bool Scheduler::StartOne() {
  base::Result<WorkerId> started = runner_.StartWorker();
  if (!started.ok()) {
    // Out of descriptors with workers on their way: fewer for now, and
    // another try once a worker did something (an answer, an end).
    const base::SystemError* system = started.error().As<base::SystemError>();
    if (system && (system->Errno() == EMFILE || system->Errno() == ENFILE) && !workers_.empty()) {
      starts_short_ = true;
      return false;
    }
    CountStartFailure(started.error().Text(), true);
    return false;
  }
  workers_.emplace(*started, Worker{.ready = false, .start_deadline = Active() + kStartWithin});
  return true;
}

void Scheduler::CountStartFailure(const std::string& reason, bool fatal) {
  if (!fatal && ++start_failures_ < kMaxStartFailures) return;
  starts_refused_ = true;
  // With workers ready, the scan goes on with fewer.
  bool any_ready = std::any_of(workers_.begin(), workers_.end(),
                               [](const auto& w) { return w.second.ready && !w.second.closed; });
  if (!any_ready) Fail(base::Error::Make<base::TextError>("Failed to start a worker: " + reason));
}

std::optional<WorkerId> Scheduler::FreeWorker() {
  for (const auto& [id, w] : workers_) {
    if (w.ready && !w.closed && w.tasks.empty()) return id;
  }
  // One worker on its way per waiting task: a start that hangs holds one
  // task at most, and only until another worker is free.
  size_t starting = Starting();
  while (starting < pending_.size() && !starts_refused_ && !starts_short_ &&
         workers_.size() < options_.Jobs && !failure_) {
    if (StartOne()) ++starting;
  }
  if (failure_ || starting >= pending_.size()) return std::nullopt;
  for (const auto& [id, w] : workers_) {
    if (w.ready && !w.closed && w.tasks.size() < kQueueDepth) return id;
  }
  return std::nullopt;
}

void Scheduler::Feed() {
  while (!failure_ && !pending_.empty()) {
    // The worker reads no larger frame: the name gets its own record.
    if (EncodeTask(pending_.front()).size() > kMaxFramePayload) {
      scan::ScanRecord record;
      record.Path = std::move(pending_.front().Path);
      record.Outcome = NameTooLongFailure();
      record.VerifyUnchecked = UncheckedLevel(pending_.front().Verify);
      pending_.pop_front();
      Emit(record, true);
      continue;
    }
    std::optional<WorkerId> id = FreeWorker();
    if (!id) return;
    Worker& w = workers_[*id];
    if (!runner_.SendTask(*id, pending_.front())) {
      // It ended before taking the task: the task stays for another, and
      // the worker's end is reported when it is reaped.
      w.closed = true;
      w.linger_until = Active() + kLinger;
      if (++send_failures_ == kMaxSendFailures) {
        Fail(base::Error::Make<base::TextError>(
            "Failed to start a worker: workers end as they start"));
      }
      continue;
    }
    send_failures_ = 0;
    if (w.tasks.empty()) w.deadline = Active() + options_.Timeout;
    w.tasks.push_back(std::move(pending_.front()));
    pending_.pop_front();
  }
}

void Scheduler::Take(const WorkerEvent& event) {
  // What a worker did may have closed descriptors: starts are tried again.
  starts_short_ = false;
  switch (event.What) {
    case WorkerEvent::Kind::kReady: Ready(event.Id); break;
    case WorkerEvent::Kind::kStartFailed: StartFailed(event.Id, event.Reason, event.Fatal); break;
    case WorkerEvent::Kind::kAnswered: Answered(event.Id, event.Reply); break;
    case WorkerEvent::Kind::kMisbehaved: Misbehaved(event.Id); break;
    case WorkerEvent::Kind::kClosed: Closed(event.Id); break;
    case WorkerEvent::Kind::kEnded:
      if (event.Unreported) {
        EndedUnreported(event.Id);
      } else {
        Ended(event.Id, event.WaitStatus, event.Lost);
      }
      break;
  }
}

void Scheduler::Ready(WorkerId id) {
  auto it = workers_.find(id);
  if (it == workers_.end() || it->second.closed) return;
  it->second.ready = true;
  start_failures_ = 0;
}

void Scheduler::StartFailed(WorkerId id, const std::string& reason, bool fatal) {
  auto it = workers_.find(id);
  if (it == workers_.end()) return;  // given up on already
  // One that became ready before the mechanics gave up on its start (its
  // pidfd, reported after its ready frame, did not fit) may hold tasks:
  // nothing of their doing, so they go out again.
  std::deque<Task> tasks = std::move(it->second.tasks);
  workers_.erase(it);
  pending_.insert(pending_.begin(), std::make_move_iterator(tasks.begin()),
                  std::make_move_iterator(tasks.end()));
  CountStartFailure(reason, fatal);
}

void Scheduler::Answered(WorkerId id, const Answer& answer) {
  auto it = workers_.find(id);
  if (it == workers_.end()) return;
  Worker& w = it->second;
  if (w.tasks.empty()) {
    Misbehaved(id);  // an answer to nothing
    return;
  }
  const std::string path = std::move(w.tasks.front().Path);
  const bool retried = w.tasks.front().FirstFrameCrashed;
  w.tasks.pop_front();
  // The worker went on to the next task as it sent this answer: that one
  // gets its own full budget.
  if (!w.tasks.empty()) w.deadline = Active() + options_.Timeout;
  EmitLine(answer.Stage, answer.Line, path, retried ? Origin::kRetried : Origin::kWorker);
}

void Scheduler::Misbehaved(WorkerId id) {
  auto it = workers_.find(id);
  if (it == workers_.end()) return;
  runner_.KillWorker(id);
  Release(it, {scan::FailureStage::kCrash, std::nullopt, "worker sent a malformed answer"});
}

void Scheduler::Closed(WorkerId id) {
  auto it = workers_.find(id);
  if (it == workers_.end() || it->second.closed) return;
  it->second.closed = true;
  it->second.linger_until = Active() + kLinger;
}

void Scheduler::Ended(WorkerId id, int wait_status, bool lost) {
  auto it = workers_.find(id);
  if (it == workers_.end()) return;
  if (lost || !it->second.ready) {
    // Nothing of its input's doing: what it held is handed out again.
    std::deque<Task> tasks = std::move(it->second.tasks);
    bool started = it->second.ready;
    workers_.erase(it);
    pending_.insert(pending_.begin(), std::make_move_iterator(tasks.begin()),
                    std::make_move_iterator(tasks.end()));
    if (!started)
      CountStartFailure(WorkerEndFailure(wait_status, options_.MaxMemoryMiB).Message, false);
    return;
  }
  scan::ScanFailure failure = WorkerEndFailure(wait_status, options_.MaxMemoryMiB);
  if (failure.Stage == scan::FailureStage::kCrash && !it->second.tasks.empty() &&
      WithoutCrashedPass(it->second.tasks.front())) {
    // Its input is described again, first, without the pass; the record
    // of a crash on that run too is the crash's.
    std::deque<Task> tasks = std::move(it->second.tasks);
    workers_.erase(it);
    pending_.insert(pending_.begin(), std::make_move_iterator(tasks.begin()),
                    std::make_move_iterator(tasks.end()));
    return;
  }
  Release(it, failure);
}

void Scheduler::EndedUnreported(WorkerId id) {
  auto it = workers_.find(id);
  if (it == workers_.end()) return;
  Release(it, UnreportedEndFailure());
}

void Scheduler::Release(std::map<WorkerId, Worker>::iterator it, const scan::ScanFailure& failure) {
  std::deque<Task> tasks = std::move(it->second.tasks);
  workers_.erase(it);
  if (tasks.empty()) return;
  scan::ScanRecord record;
  record.Path = std::move(tasks.front().Path);
  record.Size = tasks.front().Size;
  record.Outcome = failure;
  record.VerifyUnchecked = UncheckedLevel(tasks.front().Verify);
  tasks.pop_front();
  pending_.insert(pending_.begin(), std::make_move_iterator(tasks.begin()),
                  std::make_move_iterator(tasks.end()));
  Emit(record, true);
}

void Scheduler::CheckDeadlines() {
  Clock::time_point now = Active();
  for (auto it = workers_.begin(); it != workers_.end() && !failure_;) {
    auto next = std::next(it);
    Worker& w = it->second;
    if (!w.ready && !w.closed) {
      if (w.start_deadline <= now) {
        runner_.KillWorker(it->first);
        workers_.erase(it);
        CountStartFailure(
            "not ready within " +
                std::to_string(
                    std::chrono::duration_cast<std::chrono::seconds>(kStartWithin).count()) +
                " s",
            false);
      }
    } else if (w.closed) {
      if (w.linger_until <= now) {
        runner_.KillWorker(it->first);
        w.linger_until = Clock::time_point::max();  // reported when reaped
      }
    } else if (!w.tasks.empty() && w.deadline <= now) {
      runner_.KillWorker(it->first);
      Release(it, TimeoutFailure(options_.Timeout.count()));
    }
    it = next;
  }
}

Scheduler::Clock::time_point Scheduler::NextDeadline() const {
  Clock::time_point next = Clock::time_point::max();
  for (const auto& [id, w] : workers_) {
    if (!w.ready && !w.closed) {
      next = std::min(next, w.start_deadline);
    } else if (w.closed) {
      next = std::min(next, w.linger_until);
    } else if (!w.tasks.empty()) {
      next = std::min(next, w.deadline);
    }
  }
  if (next == Clock::time_point::max()) return next;
  return clock_.ToReal(next);
}

bool Scheduler::Idle() const {
  return pending_.empty() && std::all_of(workers_.begin(), workers_.end(),
                                         [](const auto& w) { return w.second.tasks.empty(); });
}

void Scheduler::Fail(base::Error error) {
  if (!failure_) failure_ = std::move(error);
}

void Scheduler::Emit(const scan::ScanRecord& record, bool from_engine) {
  EmitLine(record.Failure() ? std::optional(record.Failure()->Stage) : std::nullopt,
           scan::ScanRecordJsonLine(record), record.Path,
           from_engine ? Origin::kEngine : Origin::kWorker);
}

void Scheduler::EmitLine(std::optional<scan::FailureStage> stage, std::string_view line,
                         std::string_view path, Origin origin) {
  if (failure_) return;
  tally_.Count(stage);
  // However long the sink takes, no input is given less time for it.
  base::Error e = clock_.Excluding([&] {
    return sink_.Take(Record{.Line = line,
                             .Stage = stage,
                             .FromEngine = origin == Origin::kEngine,
                             .AfterCrash = origin == Origin::kRetried,
                             .Path = path,
                             .Reused = origin == Origin::kReused,
                             .Unprinted = {}},
                      tally_);
  });
  if (e) Fail(std::move(e));
}

}  // namespace reelsift::scan
