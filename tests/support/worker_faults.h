#ifndef REELSIFT_TESTS_SUPPORT_WORKER_FAULTS_H_
#define REELSIFT_TESTS_SUPPORT_WORKER_FAULTS_H_

// The test build of the worker program (reelsift-scan-worker-faults): a
// launcher whose workers misbehave as the environment says, so the suite
// can attack a worker's start from outside.
//   REELSIFT_TEST_WORKER_LOG     a file that gets "start N" per forked worker
//   REELSIFT_TEST_WORKER_STARTS  comma list, one per worker in order: "ok",
//                                "kill" (SIGKILL itself), "stop" (SIGSTOP
//                                itself), "silent" (says ready, never answers)
//   REELSIFT_TEST_IDENTITY       the identity its hello says
//   REELSIFT_TEST_LAUNCHER       "older": it refuses the launcher's command line
//                                as an older build's program does (its usage
//                                line, exit status 87); "hang": it never gets
//                                as far as its hello
//   REELSIFT_TEST_WORKER_TASKS   "kill-first-frame": a worker SIGKILLs
//                                itself on a task that asks for the first
//                                frame, as a decoder crashing in that pass
//                                ends it (a signal no sanitizer turns into
//                                an exit); "kill": on every task

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "reelsift/scan/failures.h"
#include "reelsift/scan/frame.h"
#include "reelsift/scan/launcher.h"
#include "reelsift/scan/protocol.h"

namespace reelsift::testing {

inline std::string WorkerFaultFor(uint64_t nth) {
  const char* list = std::getenv("REELSIFT_TEST_WORKER_STARTS");
  std::string text = list ? list : "";
  std::string last;
  size_t at = 0;
  for (uint64_t i = 1; at <= text.size(); ++i) {
    size_t comma = text.find(',', at);
    last = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    if (i == nth || comma == std::string::npos) break;
    at = comma + 1;
  }
  // The last entry holds for every worker after it.
  return last;
}

inline void StartWorkerWithFaults(uint64_t nth, int socket) {
  if (const char* log = std::getenv("REELSIFT_TEST_WORKER_LOG")) {
    int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    std::string line = "start " + std::to_string(nth) + "\n";
    [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
    ::close(fd);
  }
  std::string fault = WorkerFaultFor(nth);
  if (fault == "kill") ::raise(SIGKILL);
  if (fault == "stop") ::raise(SIGSTOP);
  if (fault == "silent") {
    if (!scan::SendFrame(socket, scan::Frame(scan::kReadyPayload))) ::_exit(0);
    char sink[4096];
    while (::read(socket, sink, sizeof sink) > 0) {
    }
    ::_exit(0);
  }
}

// Called in the program started as the launcher, before it runs as one.
inline void LauncherFaultFromEnvironment() {
  const char* fault = std::getenv("REELSIFT_TEST_LAUNCHER");
  const std::string name = fault ? fault : "";
  if (name == "older") {
    static constexpr char kUsage[] =
        "reelsift-scan-worker: started by reelsift scan, not by hand\n";
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, kUsage, sizeof kUsage - 1);
    ::_exit(scan::kWorkerSetupExit);
  }
  if (name == "hang") {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    while (true) ::pause();
  }
}

inline void StartTaskWithFaults(const scan::Task& task) {
  const char* faults = std::getenv("REELSIFT_TEST_WORKER_TASKS");
  const std::string fault = faults ? faults : "";
  if ((fault == "kill-first-frame" && task.FirstFrame) || fault == "kill") ::raise(SIGKILL);
}

inline scan::LauncherOptions WorkerFaultsFromEnvironment() {
  const char* identity = std::getenv("REELSIFT_TEST_IDENTITY");
  return {.Identity = identity ? identity : "",
          .WorkerStarting = StartWorkerWithFaults,
          .TaskStarting = StartTaskWithFaults};
}

}  // namespace reelsift::testing

#endif  // REELSIFT_TESTS_SUPPORT_WORKER_FAULTS_H_
