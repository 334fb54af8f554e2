#ifndef REELSIFT_CLI_SCAN_FAILURE_H_
#define REELSIFT_CLI_SCAN_FAILURE_H_

#include <string>

#include "reelsift/base/error.h"
#include "reelsift/stream/scan_record.h"

namespace reelsift::cli {

// The exit status of a worker that ran out of its memory cap in its own
// code (a failed C++ allocation or the library's out-of-memory path), told
// apart from a crash by the parent.
inline constexpr int kWorkerOutOfMemoryExit = 86;

// What a failed probe says in a scan record: the stage ("open" for a failed
// open, "probe" for the stream information, "memory" whenever FFmpeg ran out
// of memory), FFmpeg's status and FFmpeg's text for it. A failure that is
// not FFmpeg's counts as "open", with its own text.
stream::ScanFailure FailureOfProbe(const base::Error& error);

// The engine's own failures, with the texts the records carry.
stream::ScanFailure TimeoutFailure(int64_t timeout_ms);
// A worker that ended while describing the input, as waitpid reported it.
stream::ScanFailure WorkerEndFailure(int wait_status, uint64_t max_memory_mib);

}  // namespace reelsift::cli

#endif  // REELSIFT_CLI_SCAN_FAILURE_H_
