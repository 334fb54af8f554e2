#ifndef REELSIFT_SCAN_LIMITS_H_
#define REELSIFT_SCAN_LIMITS_H_

// The ranges of a scan's options, for every front end (the tool, the
// Python module) and the worker program alike.

#include <cstdint>

namespace reelsift::scan {

// Worker processes of one scan.
inline constexpr unsigned kMaxJobs = 1024;
// An input's timeout, in seconds. Past a day a timeout is no budget at all;
// the cap keeps the arithmetic on milliseconds far from overflow; below a
// millisecond it would be no time at all.
inline constexpr double kMinTimeoutSeconds = 0.001;
inline constexpr double kMaxTimeoutSeconds = 86'400;
// A worker's memory cap, in MiB. 1 TiB: beyond it the cap would not limit
// anything on this machine class.
inline constexpr uint64_t kMaxMemoryMiB = uint64_t{1} << 20;
inline constexpr uint64_t kDefaultMaxMemoryMiB = 2048;
// Threads of one decoder with --verify=decode; a task carries them in a byte.
inline constexpr unsigned kMaxDecodeThreads = 255;

}  // namespace reelsift::scan

#endif  // REELSIFT_SCAN_LIMITS_H_
