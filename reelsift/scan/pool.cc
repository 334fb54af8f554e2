#include "reelsift/scan/pool.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string>
#include <utility>

#include "reelsift/base/system_error.h"

namespace reelsift::scan {
namespace {

// Without SIGCHLD to wake the wait, how often a worker whose socket closed
// is looked for until it is reaped.
constexpr auto kReapPollWithoutSignal = std::chrono::milliseconds(10);

class WaitFailure final : public base::ErrorBase {
 public:
  explicit WaitFailure(int errnum) : errnum_(errnum) {}
  std::string Text() const override {
    return "Failed to wait for workers: " +
           base::SystemError::FromErrno("ppoll", "workers", errnum_)
               .As<base::SystemError>()
               ->Description();
  }

 private:
  int errnum_;
};

timespec Timespec(std::chrono::nanoseconds ns) {
  timespec t{};
  t.tv_sec = static_cast<time_t>(ns.count() / 1'000'000'000);
  t.tv_nsec = static_cast<long>(ns.count() % 1'000'000'000);
  return t;
}

}  // namespace

Pool::~Pool() { Shutdown(true); }

base::Result<WorkerId> Pool::StartWorker() {
  if (launching_.empty()) {
    size_t lacking = jobs_ > workers_.size() ? jobs_ - workers_.size() : 1;
    for (size_t i = 0; i < lacking; ++i) {
      base::Result<LaunchedWorker> launched = LaunchWorker(program_, max_memory_mib_);
      if (!launched.ok()) {
        if (launching_.empty()) return launched.error();
        break;  // the scan goes on with those launched
      }
      launching_.push_back(*launched);
    }
  }
  LaunchedWorker next = launching_.front();
  launching_.pop_front();
  if (base::Error e = AwaitWorkerReady(next, program_, max_memory_mib_)) return e;
  WorkerId id = next_id_++;
  workers_.emplace(id, Entry{WorkerProcess(next.Pid, next.Socket)});
  return id;
}

bool Pool::SendTask(WorkerId id, const Task& task) {
  auto it = workers_.find(id);
  return it != workers_.end() && !it->second.closed && it->second.process.Send(task);
}

void Pool::KillWorker(WorkerId id) {
  if (auto it = workers_.find(id); it != workers_.end()) it->second.process.SendKill();
}

base::Error Pool::Wait(Clock::time_point until, std::span<pollfd> extra, bool read_answers,
                       const sigset_t* mask, Scheduler& scheduler) {
  std::vector<pollfd> fds;
  std::vector<WorkerId> ids;
  fds.reserve(workers_.size() + extra.size());
  bool reaping = false;
  for (auto& [id, entry] : workers_) {
    short events = 0;
    if (entry.closed) {
      reaping = true;
    } else {
      if (read_answers) events |= POLLIN;
      if (entry.process.Sending()) events |= POLLOUT;
    }
    // A socket not asked about is left out, or its hang-up would end every
    // wait at once.
    fds.push_back({events != 0 ? entry.process.Fd() : -1, events, 0});
    ids.push_back(id);
  }
  for (const pollfd& p : extra) fds.push_back({p.fd, p.events, 0});

  if (reaping && !mask) until = std::min(until, Clock::now() + kReapPollWithoutSignal);
  timespec timeout{};
  timespec* timeout_ptr = nullptr;
  if (until != Clock::time_point::max()) {
    auto left = std::max(Clock::duration::zero(), until - Clock::now());
    timeout = Timespec(std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    timeout_ptr = &timeout;
  }
  int ready = ::ppoll(fds.data(), fds.size(), timeout_ptr, mask);
  if (ready < 0 && errno != EINTR) return base::Error::Make<WaitFailure>(errno);
  if (ready < 0) {
    for (pollfd& p : fds) p.revents = 0;
  }
  for (size_t i = 0; i < extra.size(); ++i) extra[i].revents = fds[ids.size() + i].revents;

  for (size_t i = 0; i < ids.size(); ++i) {
    auto it = workers_.find(ids[i]);
    if (it == workers_.end()) continue;
    Entry& entry = it->second;
    short revents = fds[i].revents;
    if ((revents & POLLOUT) && !entry.process.Flush()) revents |= POLLHUP;
    if (read_answers && (revents & (POLLIN | POLLHUP | POLLERR))) Drain(ids[i], entry, scheduler);
  }
  // Reaped as SIGCHLD (or the short poll without it) tells: only those
  // whose socket closed, so that every answer they sent was read first.
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (!it->second.closed) {
      ++it;
      continue;
    }
    std::optional<int> status = it->second.process.TryReap();
    if (!status) {
      ++it;
      continue;
    }
    WorkerId id = it->first;
    it = workers_.erase(it);
    scheduler.Ended(id, *status);
  }
  return {};
}

void Pool::Drain(WorkerId id, Entry& entry, Scheduler& scheduler) {
  while (!entry.closed) {
    std::string payload;
    switch (entry.process.Receive(payload)) {
      case WorkerProcess::Received::kNothingYet: return;
      case WorkerProcess::Received::kAnswer:
        if (std::optional<Answer> answer = DecodeAnswer(payload)) {
          scheduler.Answered(id, *answer);
        } else {
          scheduler.Misbehaved(id);
        }
        break;
      case WorkerProcess::Received::kGone:
        entry.closed = true;
        entry.process.CloseSocket();
        scheduler.Closed(id);
        break;
    }
  }
}

void Pool::Shutdown(bool kill) noexcept {
  // Those never taken hold no work and are killed; all are told before any
  // is waited for, so they end side by side.
  std::vector<WorkerProcess> unused;
  for (const LaunchedWorker& w : launching_) unused.emplace_back(w.Pid, w.Socket);
  launching_.clear();
  for (WorkerProcess& w : unused) w.SendKill();
  for (auto& [id, entry] : workers_) {
    if (kill) entry.process.SendKill();
    entry.process.CloseSocket();
  }
  for (WorkerProcess& w : unused) w.Reap();
  for (auto& [id, entry] : workers_) entry.process.Reap();
  workers_.clear();
}

}  // namespace reelsift::scan
