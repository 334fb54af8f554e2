#include "reelsift/scan/pool.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <utility>

#include "reelsift/base/system_error.h"
#include "reelsift/scan/failures.h"

namespace reelsift::scan {
namespace {

// Longer than the launcher needs to load and say hello, even under a
// sanitizer on a loaded machine; shorter than a worker's own start
// deadline (Scheduler::kStartWithin), so a hung launcher is the failure
// reported. One that takes this long would take as long again: the scan
// fails at once rather than after several such waits.
constexpr auto kLauncherReadyWithin = std::chrono::seconds(15);
// Launchers that end before their hello this many times in a row mean none
// will start.
constexpr int kMaxLauncherFailures = 3;
// A launcher reaps a worker and says so within moments of its end; one
// that has not this long after is stopped or hung, and is replaced.
constexpr auto kLauncherReportsWithin = std::chrono::seconds(5);
// At the end, idle workers and their launcher end on their own within
// moments of their sockets closing; what has not by then (a stopped
// process) is killed.
constexpr auto kEndWithin = std::chrono::seconds(5);

// Keeps just the errno of a failed ppoll; the text is put together when somebody asks for it.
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

// Takes zero or more: a negative count would leave a negative tv_nsec, which ppoll refuses with
// EINVAL, so Wait clamps first. For example, 1,500,000,000 ns becomes 1 s and 500,000,000 ns.
timespec Timespec(std::chrono::nanoseconds ns) {
  timespec t{};
  t.tv_sec = static_cast<time_t>(ns.count() / 1'000'000'000);
  t.tv_nsec = static_cast<long>(ns.count() % 1'000'000'000);
  return t;
}

// The file this engine runs from: the executable, or the shared object
// that holds it (the Python module's extension), whose build is the one
// that counts.
std::string RunningTool() {
  Dl_info info{};
  link_map* map = nullptr;
  if (::dladdr1(reinterpret_cast<void*>(&RunningTool), &info, reinterpret_cast<void**>(&map),
                RTLD_DL_LINKMAP) != 0 &&
      map != nullptr && map->l_name != nullptr && map->l_name[0] != '\0') {
    std::error_code ec;
    std::filesystem::path file = std::filesystem::canonical(map->l_name, ec);
    return ec ? std::string(map->l_name) : file.string();
  }
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("this program") : exe.string();
}

}  // namespace

Pool::~Pool() { Shutdown(true); }

bool Pool::Owed(const Entry& entry) noexcept {
  return entry.report_by && !entry.status && !entry.lost && !entry.unreported;
}

void Pool::Kill(Entry& entry) noexcept {
  if (entry.pidfd && !entry.status) {
    (void)::syscall(SYS_pidfd_send_signal, entry.pidfd.Get(), SIGKILL, nullptr, 0);
  }
}

base::Result<WorkerId> Pool::StartWorker() {
  if (!launcher_) {
    std::optional<base::Result<std::unique_ptr<Launcher>>> forked;
    if (fork_here_) forked = Launcher::ForkHere(max_memory_mib_);
    base::Result<std::unique_ptr<Launcher>> started =
        forked ? std::move(*forked) : Launcher::Start(program_, max_memory_mib_);
    if (!started.ok()) return started.error();
    launcher_ = std::move(*started);
    launcher_ready_ = false;
    launcher_stuck_ = false;
    launcher_deadline_ = Now() + kLauncherReadyWithin;
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return base::SystemError::FromErrno("socketpair", "worker", errno);
  }
  WorkerId id = next_id_++;
  Entry& entry = workers_.emplace(id, Entry{.process = WorkerProcess(pair[0])}).first->second;
  entry.theirs.Reset(pair[1]);
  // Asked for at once: the launcher reads it after its hello, and no task
  // goes to the worker before the hello was checked.
  if (!requests_.empty() || !TrySend(id, entry)) requests_.push_back(id);
  return id;
}

// On success the parent's copy of the worker's end is closed, since a socket with a second holder
// shows no end when the worker goes. On refusal the entry is left as it was, so the same request
// can be tried again.
bool Pool::TrySend(WorkerId id, Entry& entry) {
  switch (launcher_->Request(id, entry.theirs.Get())) {
    case Launcher::Sent::kSent:
      entry.requested = true;
      entry.theirs.Reset();
      return true;
    case Launcher::Sent::kBusy:
    case Launcher::Sent::kGone: return false;  // the wait sees which
  }
  return false;
}

// False for an unknown id, a worker whose ready frame has not been read, or a closed socket;
// nothing is handed to the process then.
bool Pool::SendTask(WorkerId id, const Task& task) {
  auto it = workers_.find(id);
  return it != workers_.end() && it->second.ready && !it->second.closed &&
         it->second.process.Send(task);
}

void Pool::KillWorker(WorkerId id) {
  auto it = workers_.find(id);
  if (it == workers_.end()) return;
  Entry& entry = it->second;
  if (entry.spawned) {
    Kill(entry);
  } else if (entry.requested) {
    entry.kill = true;
    // Given up on while the launcher never forked it: the launcher is stuck.
    if (!entry.ready) launcher_stuck_ = true;
  } else {
    requests_.erase(std::remove(requests_.begin(), requests_.end(), id), requests_.end());
    entry.failed = true;
    entry.closed = true;
    entry.process.CloseSocket();
  }
}

Pool::Clock::time_point Pool::NextDeadline() const noexcept {
  Clock::time_point next = Clock::time_point::max();
  if (launcher_ && !launcher_ready_) next = launcher_deadline_;
  if (launcher_) {
    for (const auto& [id, entry] : workers_) {
      if (Owed(entry)) next = std::min(next, *entry.report_by);
    }
  }
  return next == Clock::time_point::max() ? next : ToReal(next);
}

base::Error Pool::Wait(Clock::time_point until, std::span<pollfd> extra, bool read_answers,
                       const sigset_t* mask, std::vector<WorkerEvent>& events) {
  std::vector<pollfd> fds;
  std::vector<WorkerId> ids;
  std::vector<WorkerId> watched;  // ended or ending: their pidfds say when
  fds.reserve(2 * workers_.size() + extra.size() + 1);
  short launcher_events = POLLIN;
  if (!requests_.empty()) launcher_events |= POLLOUT;
  fds.push_back({launcher_ ? launcher_->Fd() : -1, launcher_events, 0});
  for (auto& [id, entry] : workers_) {
    short want = 0;
    if (!entry.closed) {
      // A start is served even while the output is backed up; a ready
      // frame counts only once the launcher's hello was checked.
      if (entry.ready ? read_answers : launcher_ready_) want |= POLLIN;
      if (entry.process.Sending()) want |= POLLOUT;
    }
    // A socket not asked about is left out, or its hang-up would end every
    // wait at once.
    fds.push_back({want != 0 ? entry.process.Fd() : -1, want, 0});
    ids.push_back(id);
  }
  for (const pollfd& p : extra) fds.push_back({p.fd, p.events, 0});
  // A worker whose socket closed has ended or is ending; once it has, its
  // launcher owes the parent its status.
  for (auto& [id, entry] : workers_) {
    if (launcher_ && entry.closed && entry.pidfd && !entry.status && !entry.report_by &&
        !entry.lost && !entry.unreported) {
      fds.push_back({entry.pidfd.Get(), POLLIN, 0});
      watched.push_back(id);
    }
  }

  until = std::min(until, NextDeadline());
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
  for (size_t i = 0; i < extra.size(); ++i) extra[i].revents = fds[1 + ids.size() + i].revents;
  const size_t first_watched = 1 + ids.size() + extra.size();
  for (size_t i = 0; i < watched.size(); ++i) {
    if (fds[first_watched + i].revents == 0) continue;
    auto it = workers_.find(watched[i]);
    if (it != workers_.end()) it->second.report_by = Now() + kLauncherReportsWithin;
  }

  if (launcher_ && fds[0].revents != 0) TakeNotes(events);
  for (size_t i = 0; i < ids.size(); ++i) {
    auto it = workers_.find(ids[i]);
    if (it == workers_.end()) continue;
    Entry& entry = it->second;
    short revents = fds[1 + i].revents;
    if ((revents & POLLOUT) && !entry.process.Flush()) revents |= POLLHUP;
    // One whose end is known has all its answers in its socket already.
    if ((revents & (POLLIN | POLLHUP | POLLERR)) || (entry.status && !entry.closed)) {
      Drain(ids[i], entry, read_answers, events);
    }
  }
  if (launcher_ && launcher_stuck_) {
    LoseLauncher(events, "start " + program_ + ": the launcher forks no worker", false);
  }
  SendRequests(events);
  Collect(events);
  return {};
}

void Pool::CheckDeadlines(std::vector<WorkerEvent>& events) {
  const Clock::time_point now = Now();
  if (launcher_ && !launcher_ready_ && now >= launcher_deadline_) {
    LoseLauncher(events,
                 "start " + program_ + ": not ready within " +
                     std::to_string(kLauncherReadyWithin.count()) + " s",
                 true);
  }
  if (launcher_ && std::any_of(workers_.begin(), workers_.end(), [&](const auto& w) {
        return Owed(w.second) && *w.second.report_by <= now;
      })) {
    LoseLauncher(events,
                 "start " + program_ + ": the launcher did not answer within " +
                     std::to_string(kLauncherReportsWithin.count()) + " s",
                 false, true);
  }
  SendRequests(events);
  Collect(events);
}

// Sends in the order of asking and stops at the first refusal, keeping that request and those
// behind it; while any is left, Wait polls the launcher for POLLOUT.
void Pool::SendRequests(std::vector<WorkerEvent>& events) {
  (void)events;
  while (launcher_ && !requests_.empty()) {
    auto it = workers_.find(requests_.front());
    if (it == workers_.end() || it->second.failed) {
      requests_.pop_front();
      continue;
    }
    if (!TrySend(it->first, it->second)) return;  // on POLLOUT, or the launcher's end
    requests_.pop_front();
  }
}

void Pool::TakeNotes(std::vector<WorkerEvent>& events) {
  std::vector<ReceivedNote> notes;
  bool alive = launcher_->Read(notes);
  for (ReceivedNote& received : notes) {
    const LauncherNote& note = received.Note;
    switch (note.What) {
      case LauncherNote::Kind::kHello: {
        if (launcher_ready_) break;
        const std::string ours = BuildIdentity();
        if (note.Identity != ours) {
          LoseLauncher(events,
                       "the worker program " + program_ + " is " + note.Identity + ", but " +
                           RunningTool() + " is " + ours,
                       true);
          return;
        }
        launcher_ready_ = true;
        launcher_failures_ = 0;
        launcher_deadline_ = Clock::time_point::max();
        break;
      }
      case LauncherNote::Kind::kSpawned: {
        auto it = workers_.find(note.Id);
        if (it == workers_.end()) break;
        it->second.spawned = true;
        it->second.pidfd = std::move(received.Pidfd);
        if (!it->second.pidfd && !it->second.failed) {
          // Out of descriptors: a worker that cannot be signalled is not
          // used. Its socket closed, it ends on its own, and the launcher
          // reports that as ever.
          FailStart(note.Id, it->second,
                    "start " + program_ + ": its pidfd: " +
                        base::SystemError::FromErrno("recvmsg", program_, EMFILE)
                            .As<base::SystemError>()
                            ->Description(),
                    false, events);
          break;
        }
        if (it->second.kill || it->second.failed) Kill(it->second);
        break;
      }
      case LauncherNote::Kind::kSpawnFailed: {
        auto it = workers_.find(note.Id);
        if (it == workers_.end()) break;
        it->second.lost = true;  // no process, no status
        FailStart(note.Id, it->second,
                  "fork " + program_ + ": " +
                      base::SystemError::FromErrno("fork", program_, note.Errno)
                          .As<base::SystemError>()
                          ->Description(),
                  false, events);
        break;
      }
      case LauncherNote::Kind::kEnded: {
        auto it = workers_.find(note.Id);
        if (it == workers_.end() || !it->second.spawned) break;
        it->second.status = note.WaitStatus;
        it->second.pidfd.Reset();  // reaped: it names nothing of the scan's now
        break;
      }
    }
  }
  if (!alive) {
    int status = launcher_->End(Launcher::Ending::kNow);
    bool before_hello = !launcher_ready_;
    // A spawned program that refuses to run as the launcher is not this
    // build's: an older worker program has no launcher at all and exits as
    // it would for any command line it does not take.
    if (before_hello && !fork_here_ && WIFEXITED(status) &&
        WEXITSTATUS(status) == kWorkerSetupExit) {
      LoseLauncher(events,
                   "the worker program " + program_ + " is another build than " + RunningTool() +
                       " (" + BuildIdentity() +
                       "): started as its launcher, it exited with "
                       "status " +
                       std::to_string(kWorkerSetupExit) + " (its reason is on standard error)",
                   true);
      return;
    }
    bool fatal = before_hello && (++launcher_failures_ >= kMaxLauncherFailures ||
                                  (WIFEXITED(status) && WEXITSTATUS(status) == kWorkerSetupExit));
    LoseLauncher(events,
                 "start " + program_ + ": " + WorkerEndFailure(status, max_memory_mib_).Message,
                 fatal);
  }
}

void Pool::LoseLauncher(std::vector<WorkerEvent>& events, const std::string& reason, bool fatal,
                        bool hung) {
  launcher_->End(Launcher::Ending::kNow);
  launcher_.reset();
  launcher_ready_ = false;
  launcher_stuck_ = false;
  launcher_deadline_ = Clock::time_point::max();
  requests_.clear();
  for (auto& [id, entry] : workers_) {
    // Each worker ends with its launcher (PR_SET_PDEATHSIG); one that was
    // ready is told so once its socket closes. Its pidfd reaches it until
    // whoever adopts it reaps it, and nobody after.
    Kill(entry);
    if (!entry.status) {
      // A hung launcher's worker whose socket had closed ended before the
      // launcher did: of its own accord, not with it.
      if (hung && entry.closed && entry.ready && !entry.failed) {
        entry.unreported = true;
      } else {
        entry.lost = true;
      }
    }
    if (!entry.ready && !entry.failed) FailStart(id, entry, reason, fatal, events);
  }
}

void Pool::Drain(WorkerId id, Entry& entry, bool read_answers, std::vector<WorkerEvent>& events) {
  while (!entry.closed) {
    // Checked again on each round because ready changes inside the loop: with read_answers false,
    // a ready frame is taken and the answers behind it stay in the socket.
    if (entry.ready ? !read_answers : !launcher_ready_) return;
    std::string payload;
    switch (entry.process.Receive(payload)) {
      case WorkerProcess::Received::kNothingYet: return;
      case WorkerProcess::Received::kAnswer:
        if (!entry.ready) {
          if (payload != kReadyPayload) {
            FailStart(id, entry, "start " + program_ + ": worker said something before ready",
                      false, events);
            return;
          }
          entry.ready = true;
          events.push_back({.What = WorkerEvent::Kind::kReady, .Id = id});
        } else if (std::optional<Answer> answer = DecodeAnswer(payload)) {
          events.push_back({.What = WorkerEvent::Kind::kAnswered, .Id = id, .Reply = *answer});
        } else {
          // Reported and no more: the socket stays open and reading goes on, and whether to kill
          // the worker is the caller's choice.
          events.push_back({.What = WorkerEvent::Kind::kMisbehaved, .Id = id});
        }
        break;
      case WorkerProcess::Received::kGone:
        if (!entry.ready) {
          FailStart(id, entry, "start " + program_ + ": worker ended before it was ready", false,
                    events);
          return;
        }
        // A ready worker's end comes as two events, kClosed here and kEnded from Collect once its
        // status is known or lost.
        entry.closed = true;
        entry.process.CloseSocket();
        events.push_back({.What = WorkerEvent::Kind::kClosed, .Id = id});
        break;
    }
  }
}

void Pool::FailStart(WorkerId id, Entry& entry, std::string reason, bool fatal,
                     std::vector<WorkerEvent>& events) {
  entry.failed = true;
  entry.closed = true;
  entry.process.CloseSocket();
  entry.theirs.Reset();
  Kill(entry);
  if (!entry.spawned && entry.requested) entry.kill = true;
  events.push_back({.What = WorkerEvent::Kind::kStartFailed,
                    .Id = id,
                    .Reason = std::move(reason),
                    .Fatal = fatal});
}

void Pool::Collect(std::vector<WorkerEvent>& events) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    Entry& entry = it->second;
    bool ended = entry.status.has_value() || entry.lost || entry.unreported ||
                 (entry.failed && !entry.requested);
    if (!entry.closed || !ended) {
      ++it;
      continue;
    }
    if (!entry.failed) {
      events.push_back({.What = WorkerEvent::Kind::kEnded,
                        .Id = it->first,
                        .WaitStatus = entry.status.value_or(SIGKILL),
                        .Lost = !entry.status && !entry.unreported,
                        .Unreported = !entry.status && entry.unreported});
    }
    it = workers_.erase(it);
  }
}

void Pool::Shutdown(bool kill) noexcept {
  // All are told before any is waited for, so they end side by side; one
  // still starting holds no work.
  for (auto& [id, entry] : workers_) {
    if (kill || !entry.ready) Kill(entry);
    entry.process.CloseSocket();
  }
  if (launcher_) {
    // The launcher reaps its workers before it ends, so none is left; one
    // that has not ended a moment later (it or a worker is stopped) has
    // its workers killed, and it is continued to reap them (else they
    // would be left to whoever adopts them) before it is killed.
    if (!kill && !launcher_->Close(kEndWithin)) {
      for (auto& [id, entry] : workers_) Kill(entry);
      launcher_->Continue();
    }
    launcher_->End(Launcher::Ending::kReaped);
  }
  launcher_.reset();
  workers_.clear();
  requests_.clear();
}

}  // namespace reelsift::scan
