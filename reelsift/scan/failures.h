#ifndef REELSIFT_SCAN_FAILURES_H_
#define REELSIFT_SCAN_FAILURES_H_

#include <optional>
#include <string>

#include "reelsift/scan/record.h"

namespace reelsift::scan {

// The exit status of a worker that ran out of its memory cap in its own
// code (a failed C++ allocation or the library's out-of-memory path), told
// apart from a crash by the parent.
inline constexpr int kWorkerOutOfMemoryExit = 86;
// The exit status of a worker that could not set itself up (its signals,
// memory cap, standard streams or socket); it says why on its standard
// error before the capture starts.
inline constexpr int kWorkerSetupExit = 87;

// The engine's own failures, with the texts the records carry.
scan::ScanFailure TimeoutFailure(int64_t timeout_ms);
// A name whose task is larger than a worker takes (kMaxFramePayload).
scan::ScanFailure NameTooLongFailure();
// A worker that ended while describing the input, as waitpid reported it.
scan::ScanFailure WorkerEndFailure(int wait_status, uint64_t max_memory_mib);
// A worker that ended while describing the input, its status lost with
// its launcher, which did not answer (stopped or hung) and was replaced.
scan::ScanFailure UnreportedEndFailure();

// What the "verify" of a record the engine makes says: unchecked at the
// level asked for, if one was (ScanRecord::VerifyUnchecked).
inline std::optional<stream::VerifyLevel> UncheckedLevel(stream::VerifyLevel asked) noexcept {
  if (asked == stream::VerifyLevel::kNone) return std::nullopt;
  return asked;
}

}  // namespace reelsift::scan

#endif  // REELSIFT_SCAN_FAILURES_H_
