/*
 * Ends the process without allocating, through _exit when a status was set, else by a raw write
 * and abort.
 */
#include "reelsift/base/out_of_memory.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace reelsift::base {
namespace {

std::atomic<int> exit_status{0};

}  // namespace

void SetOutOfMemoryExitStatus(int status) noexcept { exit_status.store(status); }

void DieOutOfMemory() noexcept {
  if (int status = exit_status.load(); status != 0) ::_exit(status);
  static constexpr char kMessage[] = "out of memory\n";
  // The size less one leaves out the terminating null.
  [[maybe_unused]] auto n = ::write(2, kMessage, sizeof kMessage - 1);
  std::abort();
}

}  // namespace reelsift::base
