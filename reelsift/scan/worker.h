#ifndef REELSIFT_SCAN_WORKER_H_
#define REELSIFT_SCAN_WORKER_H_

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "reelsift/scan/protocol.h"
#include "reelsift/scan/standard_error_capture.h"

namespace reelsift::scan {

// The diagnostics kept per input: FFmpeg's, then what the worker's own
// standard error received, together at most this many lines of this size.
inline constexpr size_t kMaxDiagnostics = 16;
inline constexpr size_t kMaxDiagnosticBytes = 512;

// The descriptor on which a worker program finds its socket to the parent.
inline constexpr int kWorkerSocketFd = 3;

// A worker's address-space limit: `max_memory_mib` beyond its size now
// (`size_now` bytes), never above the soft or hard limit it has (`current`,
// as set from outside; RLIM_INFINITY for none).
[[nodiscard]] rlimit AddressSpaceCap(uint64_t size_now, uint64_t max_memory_mib,
                                     const rlimit& current);

// Describes one input as its record's JSON line, with the diagnostics
// logged meanwhile: FFmpeg's (needs CaptureLog in effect), then the lines
// of `standard_error` when given. A record too large for a frame becomes a
// probe failure that says so.
Answer DescribeTask(const Task& task, StandardErrorCapture* standard_error);

// The body of the worker program (reelsift-scan-worker), started with its
// stop signals blocked: ignores SIGHUP, SIGINT and SIGTERM (the parent
// ends the scan and kills its workers), ends with the thread that started
// it (`parent`, PR_SET_PDEATHSIG), caps its memory (`max_memory_mib` beyond
// its size now; not under a sanitizer, whose shadow memory an address-space
// cap breaks), takes over FFmpeg's log and its own standard error, then
// answers tasks on `socket` until the parent closes it or goes away.
// Returns the exit status: 0, or kWorkerSetupExit when it could not set
// itself up (after saying why on standard error). `task_starting`, when
// given, is called with each task before it is described (a test build's
// faults).
using TaskStarting = std::function<void(const Task&)>;
[[nodiscard]] int RunWorker(int socket, pid_t parent, uint64_t max_memory_mib,
                            const TaskStarting& task_starting = {});

}  // namespace reelsift::scan

#endif  // REELSIFT_SCAN_WORKER_H_
