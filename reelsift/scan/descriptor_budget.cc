#include "reelsift/scan/descriptor_budget.h"

#include <sys/resource.h>

#include <algorithm>

#include "reelsift/base/open_descriptors.h"

namespace reelsift::scan {

std::optional<DescriptorRoom> RoomForDescriptors() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  DescriptorRoom room{.Limit = limit.rlim_cur, .Open = 0, .Above = 0};
  // A new descriptor takes the lowest free number, and one at or above the
  // limit is refused: those open above it (a host's dup2 to a high number)
  // take no room.
  for (int fd : base::OpenDescriptorNumbers()) {
    if (fd < 0) continue;
    ++(static_cast<uint64_t>(fd) < room.Limit ? room.Open : room.Above);
  }
  return room;
}

unsigned JobsThatFit(unsigned jobs, const DescriptorRoom& room) noexcept {
  const uint64_t fixed = DescriptorsForJobs(0);
  const uint64_t free = room.Free();
  const uint64_t fit = free > fixed ? (free - fixed) / kWorkerDescriptors : 0;
  return static_cast<unsigned>(std::clamp<uint64_t>(fit, 1, std::max(jobs, 1u)));
}

std::string JobsLoweredText(unsigned jobs, unsigned fit, const DescriptorRoom& room) {
  return "jobs lowered from " + std::to_string(jobs) + " to " + std::to_string(fit) +
         " to fit the open-files limit (" + std::to_string(room.Limit) + ", " +
         std::to_string(room.Open) + " open)";
}

}  // namespace reelsift::scan
