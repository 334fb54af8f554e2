#ifndef REELSIFT_SCAN_ENGINE_H_
#define REELSIFT_SCAN_ENGINE_H_

// The scan engine's entry point: describes every input of an `Inputs` in
// worker processes and hands each record to the caller as it is ready.
//
// The engine installs no signal handler and changes no process-wide state
// (signal dispositions, masks, limits), so a host with threads can call it;
// how the scan is stopped and what wakes its wait are the caller's
// (ScanControl). It runs on the calling thread and returns when every input
// has its record, the caller stopped it, or the scan itself failed.

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "reelsift/base/error.h"
#include "reelsift/scan/limits.h"
#include "reelsift/scan/record.h"

namespace reelsift::scan {

class InputSource;

// How a scan's inputs ended.
struct ScanTally {
  uint64_t found = 0;  // inputs enumerated so far
  uint64_t described = 0;
  uint64_t failed = 0;  // open, probe, memory and walk failures
  uint64_t timed_out = 0;
  uint64_t crashed = 0;

  uint64_t Done() const noexcept { return described + failed + timed_out + crashed; }
  // Counts one record: none for a described input, else its failure's stage.
  void Count(std::optional<scan::FailureStage> stage) noexcept;
};

// One input's record as the engine hands it over.
struct Record {
  std::string_view Line;                      // the JSON line, with its line feed
  std::optional<scan::FailureStage> Stage;  // none for a described input
  // The engine's own verdict (a timeout, a worker's end, a walk failure, a
  // name too long to hand over) rather than a worker's answer.
  bool FromEngine = false;
  // A worker's answer on a second run of its input, without the optional
  // pass that crashed the first ("crashed_pass"): a crash may come from the
  // machine, so this is no record to keep in place of a full one.
  bool AfterCrash = false;
  // The input's path as its task had it (the record's "path", exactly).
  std::string_view Path;
  // Supplied by the input source with the input (Input::Reused): no worker
  // described it in this scan.
  bool Reused = false;
  // With an empty Line: the record of an input described again and found
  // as kept, which is not handed over (a catalog scan's changes only) but
  // whose "verify" a sink may count.
  std::string_view Unprinted;
};

// What a sink waits for before it can take more (see RecordSink::Waiting).
struct SinkWait {
  // Watched in every wait for POLLERR and POLLHUP (its reader went away),
  // and for POLLOUT while Blocked; -1 for none.
  int Fd = -1;
  // It holds output it could not pass on yet. Until that is out, the engine
  // reads no answer, hands out no input, and the time does not count
  // against any input's timeout.
  bool Blocked = false;
  // When it wants AfterWait called even if nothing happened (a redraw).
  std::chrono::steady_clock::time_point WakeAt = std::chrono::steady_clock::time_point::max();
};

// Where the records go. Only Take is required; the defaults suit a sink
// that never waits (one that collects records in memory).
class RecordSink {
 public:
  virtual ~RecordSink() = default;

  // Takes one record; `tally` counts it already. An error ends the scan
  // with it as the scan's failure (ScanSummary::Failure, unchanged). The
  // time spent in here does not count against any input's timeout.
  [[nodiscard]] virtual base::Error Take(const Record& record, const ScanTally& tally) = 0;

  // Asked before every wait.
  virtual SinkWait Waiting() const { return {}; }

  // Called after every wait, with the events of Waiting().Fd (0 for none).
  // An error ends the scan as Take's does.
  [[nodiscard]] virtual base::Error AfterWait(short revents, const ScanTally& tally) {
    (void)revents;
    (void)tally;
    return {};
  }
};

// How the caller stops the scan and what wakes its wait.
struct ScanControl {
  // The signal mask of the engine's wait (ppoll). Give one that lets
  // SIGCHLD through, with a handler installed for it, on the thread that
  // alone has it unblocked: then a worker that ended is reaped at once.
  // Signals let through interrupt the wait, so StopRequested and Continued
  // are asked again. nullptr keeps the thread's mask; a worker's end is then
  // looked for every 10 ms until it is reaped.
  const sigset_t* WaitMask = nullptr;
  // Asked between steps and after every wait: non-zero stops the scan
  // (workers killed, nothing more handed out) and is returned as
  // ScanSummary::Stopped. The tool gives the stop signal's number.
  std::function<int()> StopRequested;
  // Asked after every wait: a count that changes when the process was
  // stopped and continued (SIGSTOP or SIGTSTP, then SIGCONT); the time since
  // the last ask then does not count against any input's timeout. None: the
  // engine cannot tell.
  std::function<uint64_t()> Continued;
  // Told, once at the start and before any record, when the scan runs
  // fewer workers than EngineOptions::Jobs because the process may not
  // open the descriptors that many need (its open-files limit, less what
  // is open): "jobs lowered from 32 to 16 to fit the open-files limit
  // (64, 5 open)". None: not told.
  std::function<void(const std::string&)> Notice;
};

struct EngineOptions {
  // Worker processes, at least 1; fewer where the open-files limit leaves
  // no room for this many (ScanControl::Notice, ScanSummary::Jobs).
  unsigned Jobs = 1;
  // Wall-clock budget of one input from when its worker starts on it.
  std::chrono::milliseconds Timeout{30'000};
  // What a worker may allocate beyond its idle size.
  uint64_t MaxMemoryMiB = kDefaultMaxMemoryMiB;
  // The worker program to start; empty for the engine's own, which a
  // caller without other threads forks from itself (no program is loaded
  // again) and any other starts as the installed worker program.
  std::string WorkerProgram;
};

struct ScanSummary {
  ScanTally Tally;
  // The workers the scan could run at most: EngineOptions::Jobs, or fewer
  // to fit the descriptors the process may open.
  unsigned Jobs = 0;
  // The caller's stop (StopRequested's value), or 0.
  int Stopped = 0;
  // The scan's own failure (its output, the file list, the workers), with a
  // text for the user: "Failed to start a worker: ...". Records already
  // handed over stay valid.
  base::Error Failure;
  std::chrono::steady_clock::duration Elapsed{};
};

// Scans the inputs of `inputs` (an Inputs, or a filter in front of one)
// with `options`, handing every record to `sink`. Every
// worker has ended when it returns. The caller must not reap children it
// did not start (waitpid(-1)) meanwhile, nor ignore SIGCHLD, which loses
// the workers' exit statuses (the scan then fails at once).
[[nodiscard]] ScanSummary Run(InputSource& inputs, const EngineOptions& options, RecordSink& sink,
                              const ScanControl& control);

}  // namespace reelsift::scan

#endif  // REELSIFT_SCAN_ENGINE_H_
