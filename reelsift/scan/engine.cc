#include "reelsift/scan/engine.h"

#include <poll.h>
#include <signal.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "reelsift/scan/descriptor_budget.h"
#include "reelsift/scan/inputs.h"
#include "reelsift/scan/pool.h"
#include "reelsift/scan/scheduler.h"
#include "reelsift/scan/worker_launch.h"

namespace reelsift::scan {
namespace {

using Clock = std::chrono::steady_clock;

// Asking whether to stop may cost the caller a system call (the tool's
// sigpending), and a source that serves inputs itself hands over thousands
// between two waits; every wait asks in any case.
constexpr int kInputsPerStopCheck = 64;

// With SIGCHLD ignored the kernel reaps workers itself and their exit
// statuses, which tell a crash from running out of memory, are lost.
bool ChildStatusesLost() {
  struct sigaction current {};
  if (::sigaction(SIGCHLD, nullptr, &current) != 0) return false;
  return current.sa_handler == SIG_IGN || (current.sa_flags & SA_NOCLDWAIT) != 0;
}

// Credits the time the process spent stopped, as far as the caller can tell.
class StopWatch {
 public:
  explicit StopWatch(const ScanControl& control)
      : control_(control), count_(control.Continued ? control.Continued() : 0) {}

  // The time since the last call when the process was continued since.
  Clock::duration Stopped() {
    Clock::time_point now = Clock::now();
    Clock::duration since = now - last_;
    last_ = now;
    if (!control_.Continued) return {};
    uint64_t count = control_.Continued();
    if (count == count_) return {};
    count_ = count;
    return since;
  }

 private:
  const ScanControl& control_;
  uint64_t count_;
  Clock::time_point last_ = Clock::now();
};

}  // namespace

ScanSummary Run(InputSource& inputs, const EngineOptions& options, RecordSink& sink,
                const ScanControl& control) {
  ScanSummary summary;
  Clock::time_point start = Clock::now();
  auto stop = [&control] { return control.StopRequested ? control.StopRequested() : 0; };
  if (ChildStatusesLost()) {
    summary.Failure = base::Error::Make<base::TextError>(
        "Failed to start a worker: SIGCHLD is ignored, so how workers end would be lost");
    return summary;
  }

  // As many workers as the descriptors the process may still open leave
  // room for, each with the inputs it holds: more would fail to start or
  // leave the walk none.
  EngineOptions fitted = options;
  fitted.Jobs = std::max(options.Jobs, 1u);
  if (std::optional<DescriptorRoom> room = RoomForDescriptors()) {
    const unsigned fit = JobsThatFit(fitted.Jobs, *room);
    if (fit < fitted.Jobs) {
      if (control.Notice) control.Notice(JobsLoweredText(fitted.Jobs, fit, *room));
      fitted.Jobs = fit;
    }
  }
  summary.Jobs = fitted.Jobs;

  // The engine's own worker comes from this process when it can fork
  // safely; a caller naming a program gets that program.
  Pool pool(options.WorkerProgram.empty() ? DefaultWorkerProgram() : options.WorkerProgram,
            options.MaxMemoryMiB, options.WorkerProgram.empty());
  Scheduler scheduler(fitted, pool, sink, [] { return Clock::now(); });
  pool.TimeWith(scheduler.Timeouts());
  StopWatch stopped(control);
  bool inputs_done = false;
  bool waiting_for_list = false;
  // The walk ran out of descriptors: no more inputs until workers have
  // answered (their inputs' descriptors closed).
  bool short_of_descriptors = false;
  int stop_signal = 0;
  std::vector<WorkerEvent> events;
  while (!scheduler.Failure()) {
    if ((stop_signal = stop()) != 0) break;
    SinkWait wait = sink.Waiting();
    if (!wait.Blocked) {
      // Inputs are enumerated only as workers have room for them.
      scheduler.Feed();
      int unchecked = 0;
      while (!inputs_done && !waiting_for_list && !short_of_descriptors && scheduler.WantsInput() &&
             !sink.Waiting().Blocked) {
        Input input;
        base::Result<InputSource::Step> step = inputs.Next(input);
        if (!step.ok()) {
          scheduler.Fail(step.error());
          break;
        }
        if (*step == InputSource::Step::kDone) inputs_done = true;
        if (*step == InputSource::Step::kWaiting) waiting_for_list = true;
        if (*step == InputSource::Step::kInput) scheduler.Found(std::move(input));
        if (*step == InputSource::Step::kShort) {
          // With no input held, no descriptor will be closed to wait for.
          if (scheduler.Idle()) {
            inputs.NoneToFree();
          } else {
            short_of_descriptors = true;
          }
        }
        scheduler.Feed();
        if (scheduler.Failure()) break;
        if (++unchecked == kInputsPerStopCheck) {
          unchecked = 0;
          if ((stop_signal = stop()) != 0) break;
        }
      }
      if (stop_signal != 0 || scheduler.Failure()) break;
      wait = sink.Waiting();
    }
    if (inputs_done && scheduler.Idle() && !wait.Blocked) break;

    // The sink's descriptor (its reader leaving ends the scan at once),
    // and the file list when it has no name ready.
    std::array<pollfd, 2> extra = {
        pollfd{wait.Fd, static_cast<short>(wait.Blocked ? POLLOUT : 0), 0}, pollfd{-1, POLLIN, 0}};
    if (waiting_for_list) extra[1].fd = inputs.ListFd();
    Clock::time_point until = std::min(scheduler.NextDeadline(), wait.WakeAt);
    Clock::time_point before = Clock::now();
    events.clear();
    if (base::Error e = pool.Wait(until, extra, !wait.Blocked, control.WaitMask, events)) {
      scheduler.Fail(std::move(e));
      break;
    }
    for (const WorkerEvent& event : events) scheduler.Take(event);
    if (!events.empty()) short_of_descriptors = false;
    // Time blocked on the output, or stopped, is no input's.
    Clock::duration off = stopped.Stopped();
    if (wait.Blocked) off = std::max(off, Clock::now() - before);
    scheduler.Timeouts().Pause(off);

    if (extra[1].fd >= 0 && extra[1].revents != 0) {
      waiting_for_list = false;
      if (base::Error e = inputs.Fill()) {
        scheduler.Fail(
            base::Error::Make<base::TextError>("Failed to read the file list: " + e.Text()));
        break;
      }
    }
    TimeoutClock& timeouts = scheduler.Timeouts();
    if (base::Error e = timeouts.Excluding(
            [&] { return sink.AfterWait(extra[0].revents, scheduler.Tally()); })) {
      scheduler.Fail(std::move(e));
      break;
    }
    timeouts.Pause(stopped.Stopped());
    events.clear();
    pool.CheckDeadlines(events);
    for (const WorkerEvent& event : events) scheduler.Take(event);
    scheduler.CheckDeadlines();
  }
  // On a stop or a failure, busy and idle workers alike are killed at once;
  // otherwise the idle ones see their socket close and end on their own.
  pool.Shutdown(stop_signal != 0 || scheduler.Failure());
  summary.Tally = scheduler.Tally();
  summary.Stopped = stop_signal;
  summary.Failure = scheduler.Failure();
  summary.Elapsed = Clock::now() - start;
  return summary;
}

}  // namespace reelsift::scan
