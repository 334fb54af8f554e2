#ifndef REELSIFT_SCAN_LAUNCHER_H_
#define REELSIFT_SCAN_LAUNCHER_H_

// The scan's launcher: one process of the worker program, started with
// posix_spawn (so a host with threads never forks itself), that has loaded
// the program and FFmpeg once and forks each worker when the parent asks.
// A fork costs a fraction of a new program's start (its libraries are
// mapped and bound already). The launcher is the workers' parent: it
// reaps them and tells the parent how each ended; it hands the parent each
// worker's pidfd, the parent's only way to signal a worker. Each worker still caps
// its own memory, captures its own standard error and ends with the
// launcher (PR_SET_PDEATHSIG), which ends with the thread that started it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "reelsift/base/descriptor.h"
#include "reelsift/base/result.h"
#include "reelsift/scan/launcher_messages.h"
#include "reelsift/scan/protocol.h"

namespace reelsift::scan {

// What a launcher program says and does besides the defaults; a test's
// launcher program changes them.
struct LauncherOptions {
  // The identity said in the hello; empty for BuildIdentity().
  std::string Identity;
  // Called in each forked worker (the `nth`, from 1, on `socket`) before
  // it sets itself up.
  std::function<void(uint64_t nth, int socket)> WorkerStarting;
  // Called in each worker with each task before it is described.
  std::function<void(const Task&)> TaskStarting;
};

// The body of the worker program started as a launcher: `control` is its
// SOCK_SEQPACKET socket to `parent`, `max_memory_mib` each worker's cap.
// Returns the exit status; in a forked worker, that worker's (RunWorker).
[[nodiscard]] int RunLauncher(int control, pid_t parent, uint64_t max_memory_mib,
                              const LauncherOptions& options);

// A note as the parent reads it: a spawn's comes with the worker's pidfd,
// opened by the launcher before it could reap the worker (none when the
// parent had no descriptor left to take it).
struct ReceivedNote {
  LauncherNote Note;
  base::Descriptor Pidfd{};
};

// The parent's handle on its launcher. Not movable (held by pointer); at
// destruction the launcher is killed and reaped, and its workers end with it.
class Launcher {
 public:
  // Starts `program` as a launcher (LaunchLauncher). It says hello (a
  // kHello note) once set up.
  [[nodiscard]] static base::Result<std::unique_ptr<Launcher>> Start(const std::string& program,
                                                                     uint64_t max_memory_mib);
  // Forks this process as the launcher, when it has no other thread (so
  // the fork is safe): its libraries are loaded already, which saves the
  // launcher's own start. Nothing when it has threads.
  [[nodiscard]] static std::optional<base::Result<std::unique_ptr<Launcher>>> ForkHere(
      uint64_t max_memory_mib);
  Launcher(pid_t pid, int control) noexcept : pid_(pid), control_(control) {}
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;
  ~Launcher() { End(Ending::kNow); }

  enum class Sent { kSent, kBusy, kGone };
  // Asks for worker `id`, whose end of its socket is `socket` (kept by the
  // caller). kBusy: the socket takes nothing now; ask again on POLLOUT.
  Sent Request(uint64_t id, int socket);
  // Reads the notes there are into `notes`; false once the launcher's socket
  // closed or carried garbage: it is gone, and so are its workers.
  [[nodiscard]] bool Read(std::vector<ReceivedNote>& notes);
  // Tells it to end (its socket shut down; it ends once its workers have)
  // and waits for that at most `within`; true when it ended and was reaped.
  [[nodiscard]] bool Close(std::chrono::milliseconds within) noexcept;
  enum class Ending {
    kNow,     // killed at once; its workers end with it, reaped by whoever adopts them
    kReaped,  // told by its socket closing, it reaps its workers (killed
              // already) and ends; killed if it takes more than a moment
  };
  // Continues it if it was stopped (SIGCONT; it is not reaped yet, so its
  // pid is still its own).
  void Continue() noexcept;
  // Ends it as `how` says and reaps it; its wait status.
  int End(Ending how) noexcept;

  int Fd() const noexcept { return control_.Get(); }
  pid_t Pid() const noexcept { return pid_; }

 private:
  pid_t pid_ = -1;
  base::Descriptor control_;
  int status_ = 0;
};

}  // namespace reelsift::scan

#endif  // REELSIFT_SCAN_LAUNCHER_H_
