// reelsift-scan-worker: the program that a scan's parent starts as its
// launcher, which forks each worker (reelsift/scan/launcher.h), or as one
// worker (reelsift/scan/worker_launch.h). Not for starting by hand: it
// talks to the parent on descriptor 3, a socket.
//
//   reelsift-scan-worker --launcher PID --max-memory MIB
//   reelsift-scan-worker --parent PID --max-memory MIB

#include <sys/types.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

#include "reelsift/scan/failures.h"
#include "reelsift/scan/launcher.h"
#include "reelsift/scan/limits.h"
#include "reelsift/scan/worker.h"

#ifdef REELSIFT_WORKER_TEST_FAULTS
#include "tests/support/worker_faults.h"
#endif

namespace {

template <typename T>
std::optional<T> Number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

reelsift::scan::LauncherOptions Options() {
#ifdef REELSIFT_WORKER_TEST_FAULTS
  return reelsift::testing::WorkerFaultsFromEnvironment();
#else
  return {};
#endif
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<pid_t> parent;
  std::optional<uint64_t> max_memory_mib;
  bool launcher = false;
  if (argc == 5 && std::string_view(argv[3]) == "--max-memory") {
    launcher = std::string_view(argv[1]) == "--launcher";
    if (launcher || std::string_view(argv[1]) == "--parent") {
      parent = Number<pid_t>(argv[2]);
      max_memory_mib = Number<uint64_t>(argv[4]);
    }
  }
  if (!parent || *parent <= 0 || !max_memory_mib || *max_memory_mib == 0 ||
      *max_memory_mib > reelsift::scan::kMaxMemoryMiB) {
    static constexpr std::string_view kUsage =
        "reelsift-scan-worker: started by reelsift scan, not by hand\n";
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, kUsage.data(), kUsage.size());
    return reelsift::scan::kWorkerSetupExit;
  }
  if (launcher) {
#ifdef REELSIFT_WORKER_TEST_FAULTS
    reelsift::testing::LauncherFaultFromEnvironment();
#endif
    return reelsift::scan::RunLauncher(reelsift::scan::kWorkerSocketFd, *parent, *max_memory_mib,
                                       Options());
  }
  return reelsift::scan::RunWorker(reelsift::scan::kWorkerSocketFd, *parent, *max_memory_mib,
                                   Options().TaskStarting);
}
