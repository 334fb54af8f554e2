#include "reelsift/base/out_of_memory.h"

#include <unistd.h>

#include <cstdlib>

namespace reelsift::base {

void DieOutOfMemory() noexcept {
  static constexpr char kMessage[] = "out of memory\n";
  [[maybe_unused]] auto n = ::write(2, kMessage, sizeof kMessage - 1);
  std::abort();
}

}  // namespace reelsift::base
