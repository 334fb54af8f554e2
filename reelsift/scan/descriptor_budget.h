#ifndef REELSIFT_SCAN_DESCRIPTOR_BUDGET_H_
#define REELSIFT_SCAN_DESCRIPTOR_BUDGET_H_

// How many workers the descriptors a process may still open leave room
// for. Each worker costs the parent its end of the worker's socket, the
// pidfd it is signalled through and the descriptors of the inputs it holds
// (the walk's O_PATH descriptors, kept until the input is answered so that
// a task can be handed out again); the engine itself needs a few beside
// them.

#include <cstdint>
#include <optional>
#include <string>

namespace reelsift::scan {

// What the engine needs whatever the number of workers: the launcher's
// socket, and the two more its start holds for a moment; the catalog's
// journal and a temporary file of SQLite's, which come and go; the walk's
// descriptor per level of a shallow tree, and the second look at a link;
// and a margin for a host that opens some meanwhile.
inline constexpr uint64_t kEngineDescriptors = 3 + 2 + 4 + 2;
// A worker's socket, its pidfd and the inputs it holds
// (Scheduler::kQueueDepth): one starting holds its socket, the worker's end
// until the launcher has it, and the input waiting for it; one running its
// socket, its pidfd and two inputs.
inline constexpr uint64_t kWorkerDescriptors = 4;
// The input enumerated beyond what the workers hold, waiting for room.
inline constexpr uint64_t kWaitingInputDescriptors = 1;

// The descriptors this process may still open: the soft RLIMIT_NOFILE less
// the descriptors open below it now. Nothing when there is no limit or it
// cannot be read.
struct DescriptorRoom {
  uint64_t Limit = 0;  // the soft limit
  uint64_t Open = 0;   // open below it now
  // Open at or above it (a host's dup2 to a high number): they take no
  // room until the limit is raised past them.
  uint64_t Above = 0;
  uint64_t Free() const noexcept { return Limit > Open ? Limit - Open : 0; }
};
[[nodiscard]] std::optional<DescriptorRoom> RoomForDescriptors();

// The workers of `jobs` that fit in `room`: at least 1, however little
// room there is (a scan with one worker needs fewer than the engine's
// margin counts).
[[nodiscard]] unsigned JobsThatFit(unsigned jobs, const DescriptorRoom& room) noexcept;

// The descriptors a scan with `jobs` workers needs beside those open.
[[nodiscard]] constexpr uint64_t DescriptorsForJobs(unsigned jobs) noexcept {
  return kEngineDescriptors + kWaitingInputDescriptors + uint64_t{jobs} * kWorkerDescriptors;
}

// The engine's notice when the workers were lowered to `fit` from `jobs`:
// "jobs lowered from 32 to 16 to fit the open-files limit (64, 5 open)".
[[nodiscard]] std::string JobsLoweredText(unsigned jobs, unsigned fit, const DescriptorRoom& room);

}  // namespace reelsift::scan

#endif  // REELSIFT_SCAN_DESCRIPTOR_BUDGET_H_
