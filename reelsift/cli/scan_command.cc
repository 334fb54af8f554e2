#include "reelsift/cli/scan_command.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <deque>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "reelsift/base/system_error.h"
#include "reelsift/cli/console.h"
#include "reelsift/cli/process_log.h"
#include "reelsift/cli/scan_options.h"
#include "reelsift/cli/scan_progress.h"
#include "reelsift/scan/failures.h"
#include "reelsift/scan/inputs.h"
#include "reelsift/scan/worker_launch.h"
#include "reelsift/scan/worker_process.h"
#include "reelsift/stream/scan_record.h"

namespace reelsift::cli {
namespace {

using Clock = std::chrono::steady_clock;

volatile sig_atomic_t caught_signal = 0;

void OnStopSignal(int sig) { caught_signal = sig; }

// For the scan's duration: SIGHUP, SIGINT and SIGTERM are blocked except
// while the loop waits (so they land between two lines, never inside one),
// and SIGPIPE is ignored (a closed output or worker socket is a failed
// write). Unlike the copy command's stop signals, the scan must also see a
// signal that arrives while it is not waiting, hence the mask.
class ScanSignals {
 public:
  ScanSignals() {
    caught_signal = 0;
    struct sigaction stop {};
    stop.sa_handler = OnStopSignal;
    sigemptyset(&stop.sa_mask);
    ::sigaction(SIGHUP, &stop, &old_hup_);
    ::sigaction(SIGINT, &stop, &old_int_);
    ::sigaction(SIGTERM, &stop, &old_term_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &old_pipe_);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGHUP);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &block, &old_mask_);
    waiting_mask_ = old_mask_;
    sigdelset(&waiting_mask_, SIGHUP);
    sigdelset(&waiting_mask_, SIGINT);
    sigdelset(&waiting_mask_, SIGTERM);
  }
  ScanSignals(const ScanSignals&) = delete;
  ScanSignals& operator=(const ScanSignals&) = delete;
  ~ScanSignals() {
    ::sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
    ::sigaction(SIGHUP, &old_hup_, nullptr);
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
    ::sigaction(SIGPIPE, &old_pipe_, nullptr);
  }

  // The mask to wait with: the stop signals let through.
  const sigset_t* WaitingMask() const { return &waiting_mask_; }

  // A stop signal caught, or pending while blocked; 0 for none.
  static int Stop() {
    if (caught_signal != 0) return caught_signal;
    sigset_t pending;
    if (::sigpending(&pending) == 0) {
      if (sigismember(&pending, SIGHUP)) return SIGHUP;
      if (sigismember(&pending, SIGINT)) return SIGINT;
      if (sigismember(&pending, SIGTERM)) return SIGTERM;
    }
    return 0;
  }

 private:
  struct sigaction old_hup_ {};
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  struct sigaction old_pipe_ {};
  sigset_t old_mask_{};
  sigset_t waiting_mask_{};
};

class Scan {
 public:
  Scan(const ScanOptions& options, scan::Inputs& inputs, const ScanSignals& signals)
      : options_(options), inputs_(inputs), signals_(signals), progress_(start_) {}

  int Run();

 private:
  // Hands out inputs while a worker is free; records failures found on the way.
  void Feed();
  // The worker for the next task: an idle one, else a new one while fewer
  // than --jobs run, else one with room in its queue; null when none has.
  scan::WorkerProcess* FreeWorker();
  void Wait();
  void Emit(const stream::ScanRecord& record);
  void EmitLine(std::optional<stream::FailureStage> stage, const std::string& line);
  void Fail(std::string message);
  void EndWorker(size_t i, const stream::ScanFailure* failure);
  bool Finished() const;

  const ScanOptions& options_;
  scan::Inputs& inputs_;
  const ScanSignals& signals_;
  Clock::time_point start_ = Clock::now();
  ProgressLine progress_;
  ScanTally tally_;
  std::vector<scan::WorkerProcess> workers_;
  // Enumerated, not handed out yet: the next input, and the tasks a
  // worker held unstarted when it ended (at most --jobs of them).
  std::deque<scan::Task> pending_;
  bool inputs_done_ = false;
  bool waiting_for_list_ = false;
  bool failed_ = false;  // the scan itself failed: output, list or workers
  int stop_signal_ = 0;
};

int Scan::Run() {
  while (!failed_) {
    if ((stop_signal_ = ScanSignals::Stop()) != 0) break;
    Feed();
    if (failed_ || Finished()) break;
    if ((stop_signal_ = ScanSignals::Stop()) != 0) break;
    Wait();
  }
  // On a stop, busy and idle workers alike are killed at once; otherwise the
  // idle ones see their socket close and end on their own. All are told
  // before any is waited for, so they end side by side.
  bool kill = stop_signal_ != 0 || failed_;
  for (scan::WorkerProcess& w : workers_) {
    if (kill) {
      w.SendKill();
    } else {
      w.CloseSocket();
    }
  }
  for (scan::WorkerProcess& w : workers_) w.Finish();
  workers_.clear();
  progress_.Clear();
  double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
  Log(SummaryText(tally_, seconds));
  if (stop_signal_ != 0) return 128 + stop_signal_;
  if (failed_) return 1;
  return tally_.Done() == tally_.described ? 0 : 1;
}

bool Scan::Finished() const {
  return inputs_done_ && pending_.empty() &&
         std::none_of(workers_.begin(), workers_.end(),
                      [](const scan::WorkerProcess& w) { return w.Busy(); });
}

void Scan::Feed() {
  int assign_failures = 0;
  while (!failed_) {
    if (pending_.empty()) {
      if (inputs_done_ || waiting_for_list_) return;
      if (ScanSignals::Stop() != 0) return;
      scan::Input input;
      switch (inputs_.Next(input)) {
        case scan::Inputs::Step::kDone: inputs_done_ = true; return;
        case scan::Inputs::Step::kWaiting: waiting_for_list_ = true; return;
        case scan::Inputs::Step::kInput: break;
      }
      ++tally_.found;
      if (input.Failure) {
        stream::ScanRecord record;
        record.Path = std::move(input.Task.Path);
        record.Failure = std::move(input.Failure);
        Emit(record);
        continue;
      }
      pending_.push_back(std::move(input.Task));
    }
    scan::WorkerProcess* worker = FreeWorker();
    if (!worker) return;
    if (!worker->Assign(pending_.front(), std::chrono::milliseconds(options_.TimeoutMs))) {
      // It ended before taking the task: the task goes to another worker.
      EndWorker(static_cast<size_t>(worker - workers_.data()), nullptr);
      if (++assign_failures == 16) Fail("Failed to start a worker: workers end as they start");
      continue;
    }
    assign_failures = 0;
    pending_.pop_front();
  }
}

scan::WorkerProcess* Scan::FreeWorker() {
  for (scan::WorkerProcess& w : workers_) {
    if (!w.Busy()) return &w;
  }
  if (workers_.size() >= options_.Jobs) {
    for (scan::WorkerProcess& w : workers_) {
      if (w.Queued() < scan::WorkerProcess::kQueueDepth) return &w;
    }
    return nullptr;
  }
  base::Result<scan::WorkerProcess> started =
      scan::WorkerProcess::Start(scan::DefaultWorkerProgram(), options_.MaxMemoryMiB);
  if (!started.ok()) {
    // With workers left, the scan goes on with fewer.
    if (workers_.empty()) Fail("Failed to start a worker: " + started.error().Text());
    return nullptr;
  }
  workers_.push_back(std::move(*started));
  return &workers_.back();
}

void Scan::Wait() {
  std::vector<pollfd> fds;
  fds.reserve(workers_.size() + 1);
  Clock::time_point due = progress_.NextDue();
  for (const scan::WorkerProcess& w : workers_) {
    fds.push_back({w.Fd(), POLLIN, 0});
    if (w.Busy()) due = std::min(due, w.Deadline());
  }
  bool list_polled = waiting_for_list_ && pending_.empty();
  if (list_polled) fds.push_back({inputs_.ListFd(), POLLIN, 0});

  timespec timeout{};
  timespec* timeout_ptr = nullptr;
  if (due != Clock::time_point::max()) {
    auto left = std::max(Clock::duration::zero(), due - Clock::now());
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timeout.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    timeout.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    timeout_ptr = &timeout;
  }
  int ready = ::ppoll(fds.data(), fds.size(), timeout_ptr, signals_.WaitingMask());
  if (ready < 0) {
    if (errno != EINTR) Fail(std::string("Failed to wait for workers: ") + std::strerror(errno));
    return;
  }

  if (list_polled && fds.back().revents != 0) {
    waiting_for_list_ = false;
    if (base::Error e = inputs_.Fill()) {
      Fail("Failed to read the file list: " + e.Text());
      return;
    }
  }
  // Answers first, then deadlines: an answer that came in time counts.
  // Walking backwards keeps the indexes valid while workers are removed.
  for (size_t i = workers_.size(); i-- > 0;) {
    if (i >= fds.size() || fds[i].revents == 0) continue;
    // One read may bring several answers: the worker holds two tasks.
    bool ended = false;
    while (!ended && !failed_) {
      std::string payload;
      scan::WorkerProcess::Received got =
          workers_[i].Receive(payload, std::chrono::milliseconds(options_.TimeoutMs));
      if (got == scan::WorkerProcess::Received::kNothingYet) break;
      std::optional<scan::Answer> answer;
      if (got == scan::WorkerProcess::Received::kLine) answer = scan::DecodeAnswer(payload);
      if (answer) {
        EmitLine(answer->Stage, answer->Line);
      } else {
        EndWorker(i, nullptr);
        ended = true;
      }
    }
    if (failed_) return;
  }
  Clock::time_point now = Clock::now();
  for (size_t i = workers_.size(); i-- > 0;) {
    if (!workers_[i].Busy() || workers_[i].Deadline() > now) continue;
    stream::ScanFailure timeout = scan::TimeoutFailure(options_.TimeoutMs);
    EndWorker(i, &timeout);
    if (failed_) return;
  }
  progress_.Update(tally_, Clock::now());
}

// Removes worker `i`. Its current input gets `failure` (the worker is
// killed), or with none the record of how the worker ended; the tasks
// queued behind it go back to be handed out again.
void Scan::EndWorker(size_t i, const stream::ScanFailure* failure) {
  scan::WorkerProcess& w = workers_[i];
  int status = failure ? w.Kill() : w.Ended();
  std::deque<scan::Task> tasks = w.TakeTasks();
  workers_.erase(workers_.begin() + static_cast<ptrdiff_t>(i));
  if (tasks.empty()) return;
  stream::ScanRecord record;
  record.Path = std::move(tasks.front().Path);
  record.Size = tasks.front().Size;
  record.Failure = failure ? *failure : scan::WorkerEndFailure(status, options_.MaxMemoryMiB);
  tasks.pop_front();
  pending_.insert(pending_.begin(), std::make_move_iterator(tasks.begin()),
                  std::make_move_iterator(tasks.end()));
  Emit(record);
}

void Scan::Emit(const stream::ScanRecord& record) {
  EmitLine(record.Failure ? std::optional(record.Failure->Stage) : std::nullopt,
           stream::ScanRecordJsonLine(record));
}

void Scan::EmitLine(std::optional<stream::FailureStage> stage, const std::string& line) {
  if (failed_) return;
  // One write(2) per line where the system takes it whole, and the parent
  // is the only writer, so lines never break or interleave.
  if (int errnum = WriteAll(STDOUT_FILENO, line)) {
    Fail("Failed to write a record: " +
         base::SystemError::FromErrno("write", "standard output", errnum).Text());
    return;
  }
  tally_.Count(stage);
  progress_.Update(tally_, Clock::now());
}

void Scan::Fail(std::string message) {
  if (failed_) return;
  failed_ = true;
  progress_.Clear();
  Log(message);
}

}  // namespace

int RunScan(std::span<const std::string_view> words) {
  base::Result<ScanOptions> parsed = ParseScanOptions(words);
  if (!parsed.ok()) {
    WriteOut(std::string(kScanUsage) + "\n");
    Log(parsed.error().Text());
    return 1;
  }
  ScanOptions& options = *parsed;
  if (options.Jobs == 0) options.Jobs = UsableCpus();
  base::Result<scan::Inputs> inputs =
      scan::Inputs::Open(options.Paths, options.FilesFrom, options.NulSeparated ? '\0' : '\n');
  if (!inputs.ok()) {
    Log("Failed to open the file list: " + inputs.error().Text());
    return 1;
  }
  ScanSignals signals;
  Scan scan(options, *inputs, signals);
  return scan.Run();
}

}  // namespace reelsift::cli
