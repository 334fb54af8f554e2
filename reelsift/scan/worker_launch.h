#ifndef REELSIFT_SCAN_WORKER_LAUNCH_H_
#define REELSIFT_SCAN_WORKER_LAUNCH_H_

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "reelsift/base/error.h"
#include "reelsift/base/result.h"

namespace reelsift::scan {

// A started worker program: its process and the parent's end of its
// socket (non-blocking, close-on-exec), both the caller's to end and close.
struct LaunchedWorker {
  pid_t Pid = -1;
  int Socket = -1;
};

// Starts the worker program `program` (RunWorker) with posix_spawn, never
// fork, so a caller with threads may start workers. The worker gets its end
// of a new socket as descriptor 3, /dev/null as standard input and output,
// the caller's standard error (which it takes over once running) and no
// other descriptor; its signal mask holds SIGHUP, SIGINT and SIGTERM (it
// ignores them before unblocking), every other signal at its default.
// `max_memory_mib` is its memory cap. Returns at once, while the program
// and FFmpeg's libraries load (a few tens of milliseconds), so several
// workers can start side by side; AwaitWorkerReady then waits for each.
// The worker ends when the thread that
// started it ends (PR_SET_PDEATHSIG follows the thread, not the process),
// so a host with threads starts workers from one that outlives them.
// Fails with the system's text, such as
// "posix_spawn PROGRAM: no such file or directory".
[[nodiscard]] base::Result<LaunchedWorker> LaunchWorker(const std::string& program,
                                                        uint64_t max_memory_mib);

// Starts the worker program `program` as the scan's launcher (RunLauncher)
// as LaunchWorker starts a worker, but on a SOCK_SEQPACKET socket: it loads
// the program and FFmpeg's libraries once and forks each worker from then
// on, which costs a fraction of a start of its own.
[[nodiscard]] base::Result<LaunchedWorker> LaunchLauncher(const std::string& program,
                                                          uint64_t max_memory_mib);

// Waits until `worker` has set itself up and said so, so that its start-up
// never counts against an input's time. A worker that ends first (or hangs
// for a minute) is reaped, its socket closed, and the error says why, from
// its exit status: "start PROGRAM: worker could not set itself up (...)".
[[nodiscard]] base::Error AwaitWorkerReady(LaunchedWorker& worker, const std::string& program,
                                           uint64_t max_memory_mib);

// The worker program's name.
inline constexpr char kWorkerProgramName[] = "reelsift-scan-worker";

// Where the worker program is by default: beside the running executable
// (the build tree, or an installed tool's directory) if it is there, else
// under the libexec directory that the running executable's bin directory
// belongs to (an install moved to another prefix), else the libexec path
// of the configured install prefix.
[[nodiscard]] std::string DefaultWorkerProgram();

}  // namespace reelsift::scan

#endif  // REELSIFT_SCAN_WORKER_LAUNCH_H_
