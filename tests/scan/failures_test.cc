// The texts of the engine's own failures, as the records carry them.

#include "reelsift/scan/failures.h"

#include <signal.h>

#include <string>

#include <gtest/gtest.h>

namespace reelsift::scan {
namespace {

TEST(ScanFailureTest, EngineFailuresSayWhatEndedTheInput) {
  // Wait statuses as waitpid encodes them.
  const struct {
    // The low bits hold the signal that ended the process, so a bare SIGSEGV means killed by it.
    // An exit status sits one byte higher: 1 << 8 is exit status 1, and plain 0 is a normal exit
    // with status 0, which still counts as a crash here.
    int wait_status;
    std::string stage;
    std::string message;
  } cases[] = {
      {.wait_status = SIGSEGV,
       .stage = "crash",
       .message = "worker ended by signal 11 (segmentation fault)"},
      {.wait_status = SIGKILL, .stage = "crash", .message = "worker ended by signal 9 (killed)"},
      {.wait_status = SIGABRT, .stage = "crash", .message = "worker ended by signal 6 (aborted)"},
      {.wait_status = kWorkerOutOfMemoryExit << 8,
       .stage = "memory",
       .message = "out of memory: over the cap of 64 MiB"},
      {.wait_status = kWorkerSetupExit << 8,
       .stage = "crash",
       .message = "worker could not set itself up (exit status 87; its reason is on standard "
                  "error)"},
      {.wait_status = 1 << 8, .stage = "crash", .message = "worker exited with status 1"},
      {.wait_status = 0, .stage = "crash", .message = "worker exited with status 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // 64 is the memory cap in MiB. Only the out-of-memory message quotes it.
    scan::ScanFailure f = WorkerEndFailure(c.wait_status, 64);
    EXPECT_EQ(scan::StageName(f.Stage), c.stage);
    // None of these ends carries an error code, so the field stays empty and is not set to 0.
    EXPECT_EQ(f.Code, std::nullopt);
    EXPECT_EQ(f.Message, c.message);
  }
}

// The limit comes in as milliseconds and is printed in seconds with no trailing zeros: 1500 gives
// 1.5, 250 gives 0.25 and 30000 gives plain 30.
TEST(ScanFailureTest, TimeoutsSayTheLimitAsGiven) {
  const struct {
    int64_t ms;
    std::string message;
  } cases[] = {
      {.ms = 30'000, .message = "no result within 30 s"},
      {.ms = 250, .message = "no result within 0.25 s"},
      {.ms = 1'500, .message = "no result within 1.5 s"},
      {.ms = 1, .message = "no result within 0.001 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    scan::ScanFailure f = TimeoutFailure(c.ms);
    EXPECT_EQ(f.Stage, scan::FailureStage::kTimeout);
    EXPECT_EQ(f.Message, c.message);
  }
}

}  // namespace
}  // namespace reelsift::scan
