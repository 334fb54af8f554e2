#ifndef REELSIFT_SCAN_WORKER_H_
#define REELSIFT_SCAN_WORKER_H_

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "reelsift/scan/protocol.h"

namespace reelsift::scan {

// FFmpeg's diagnostics kept per input.
inline constexpr size_t kMaxDiagnostics = 16;
inline constexpr size_t kMaxDiagnosticBytes = 512;

// Describes one input as its record's JSON line, with the FFmpeg
// diagnostics logged meanwhile. Needs CaptureLog in effect to collect them.
Answer DescribeTask(const Task& task);

// The body of a worker process, called in the child right after fork: caps
// its memory (`max_memory_mib` beyond its size now; not under a sanitizer,
// whose shadow memory an address-space cap breaks), takes over FFmpeg's log,
// then answers tasks on `socket` until the parent (`parent`, the process
// that forked it) closes it or goes away.
// Never returns.
[[noreturn]] void RunWorker(int socket, pid_t parent, uint64_t max_memory_mib);

}  // namespace reelsift::scan

#endif  // REELSIFT_SCAN_WORKER_H_
