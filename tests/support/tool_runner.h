#ifndef REELSIFT_TESTS_SUPPORT_TOOL_RUNNER_H_
#define REELSIFT_TESTS_SUPPORT_TOOL_RUNNER_H_

// Runs the built reelsift binary as a child process under a watchdog and
// captures what it leaves behind: standard output and standard error
// separately, how it ended and how long it took.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace reelsift::testing {

// What the child's standard input is.
enum class Stdin {
  kDevNull,   // /dev/null: empty, at its end at once
  kClosed,    // descriptor 0 not open at all
  kFile,      // a file opened read-only (RunOptions::stdin_path)
  kData,      // a pipe that carries RunOptions::stdin_data, then ends
  kHeldOpen,  // a pipe that stays open and silent until the child has ended
};

// What the child's standard output or standard error is.
enum class Sink {
  kCaptured,  // a pipe, read into RunResult::out / err
  kClosed,    // descriptor not open at all
  kFile,      // a file opened write-only (RunOptions::stdout_path), not captured
};

struct RunOptions {
  Stdin stdin_mode = Stdin::kDevNull;
  std::string stdin_path;
  std::string stdin_data;
  Sink stdout_mode = Sink::kCaptured;
  std::string stdout_path;             // for Sink::kFile, opened without truncating
  Sink stderr_mode = Sink::kCaptured;  // kCaptured or kClosed
  // Working directory of the child; empty keeps the test's own.
  std::string cwd;
  // Set (or replaced) in the child's environment, "NAME=value".
  std::vector<std::string> env;
  // When set, the child runs with this file-creation mask.
  std::optional<mode_t> umask;
  // When set, the child may write files up to this size (RLIMIT_FSIZE) and
  // ignores SIGXFSZ, so a larger write fails with EFBIG.
  std::optional<uint64_t> file_size_limit;
  // When set, the child runs as this user and group (the test must be
  // root to use it).
  std::optional<uid_t> run_as;
  // When set, called on a thread of its own with the child's process id as
  // soon as it is started (to signal it, or to feed a FIFO it opens). It
  // must end by itself: RunTool returns only after it has returned, while
  // the watchdog holds for the child all the same.
  std::function<void(pid_t)> while_running;
  // When false, the child gets an argument vector with no entries at all
  // (not even its program name; the arguments are then ignored).
  bool pass_program_name = true;
  // The watchdog: a child still running after this is killed.
  std::chrono::milliseconds timeout = std::chrono::minutes(1);
};

struct RunResult {
  std::string out;      // standard output, whole
  std::string err;      // standard error, whole
  bool exited = false;  // ended through exit, not a signal
  int exit_code = -1;
  int signal = 0;
  bool timed_out = false;  // killed by the watchdog
  bool started = false;    // false: the child could not be started at all
  double ms = 0;           // wall time from start to end
};

// Runs the tool with `args` after its program name. Gives up (kills the
// child, sets timed_out) after `options.timeout`. Safe to call from several
// threads at once.
RunResult RunTool(const std::vector<std::string>& args, const RunOptions& options = {});

// The exit status, or a readable account of how the child ended otherwise;
// for EXPECT_EQ(HowItEnded(r), "exit 0").
std::string HowItEnded(const RunResult& r);

}  // namespace reelsift::testing

#endif  // REELSIFT_TESTS_SUPPORT_TOOL_RUNNER_H_
