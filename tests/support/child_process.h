#ifndef REELSIFT_TESTS_SUPPORT_CHILD_PROCESS_H_
#define REELSIFT_TESTS_SUPPORT_CHILD_PROCESS_H_

// A program started as a child process, which a test can signal and look
// into (its own children, their open files) while it runs, and which ends in
// what it left behind: standard output and error, how it ended, whether the
// watchdog had to kill it. Every test that starts a program does so here.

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
  kDevNull,     // /dev/null: empty, at its end at once
  kClosed,      // descriptor 0 not open at all
  kFile,        // a file opened read-only (RunOptions::stdin_path)
  kData,        // a pipe that carries RunOptions::stdin_data, then ends
  kHeldOpen,    // a pipe that stays open and silent until the child has ended
  kDescriptor,  // the test's own descriptor RunOptions::stdin_fd
};

// What the child's standard output or standard error is.
enum class Sink {
  kCaptured,  // a pipe, read into RunResult::out / err
  kClosed,    // descriptor not open at all
  kFile,      // a file opened write-only (RunOptions::stdout_path), not captured
  kTerminal,  // a pseudo-terminal of its own, read into RunResult::out / err
};

struct RunOptions {
  Stdin stdin_mode = Stdin::kDevNull;
  std::string stdin_path;
  std::string stdin_data;
  int stdin_fd = -1;  // for Stdin::kDescriptor; stays the test's to close
  Sink stdout_mode = Sink::kCaptured;
  std::string stdout_path;             // for Sink::kFile, opened without truncating
  Sink stderr_mode = Sink::kCaptured;  // kCaptured, kClosed or kTerminal
  // The width a kTerminal sink says it has; 0 leaves it unset, as a new
  // pseudo-terminal is.
  unsigned short terminal_columns = 0;
  // Working directory of the child; empty keeps the test's own.
  std::string cwd;
  // Set (or replaced) in the child's environment, "NAME=value".
  std::vector<std::string> env;
  // When set, the child runs with this file-creation mask.
  std::optional<mode_t> umask;
  // When set, the child may write files up to this size (RLIMIT_FSIZE) and
  // ignores SIGXFSZ, so a larger write fails with EFBIG.
  std::optional<uint64_t> file_size_limit;
  // When set, the child's open-files limit (RLIMIT_NOFILE), soft and hard.
  struct OpenFilesLimit {
    uint64_t soft = 0;
    uint64_t hard = 0;
  };
  std::optional<OpenFilesLimit> open_files_limit;
  // When set, the child runs as this user and group (the test must be
  // root to use it).
  std::optional<uid_t> run_as;
  // The child starts with SIGINT, SIGTERM and SIGHUP at their defaults:
  // ignored dispositions survive exec, and a test run in the background has
  // SIGINT ignored. False hands on the test's own. SIGPIPE, which this
  // process ignores, is reset in any case.
  bool default_stop_signals = true;
  // Then set to ignored, as nohup or a shell's trap '' would.
  std::vector<int> ignored_signals;
  // The child leads a process group of its own, which the watchdog kills
  // whole. A child given a terminal leads a session of its own as well.
  bool own_process_group = false;
  // When set, called on a thread of its own with the child's process id as
  // soon as it is started (to signal it, or to feed a FIFO it opens). It
  // must end by itself: RunTool returns only after it has returned, while
  // the watchdog holds for the child all the same.
  std::function<void(pid_t)> while_running;
  // When false, the child gets an argument vector with no entries at all
  // (not even its program name; the arguments are then ignored).
  bool pass_program_name = true;
  // For RunTool: the program to run in place of the built tool (a copy of
  // it somewhere else, say); empty runs the built tool.
  std::string program;
  // The watchdog: a child still running this long after its start is
  // killed. A safety net against hangs, never a measure of speed.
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
  double ms = 0;           // wall time from start to end, for messages only
};

// The exit status, or a readable account of how the child ended otherwise;
// for EXPECT_EQ(HowItEnded(r), "exit 0").
std::string HowItEnded(const RunResult& r);

class ChildProcess {
 public:
  // Starts `program` with `args` after its program name. started() says
  // whether that worked; a program that cannot be executed exits 127.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const RunOptions& options = {});
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();  // kills and reaps a child still running

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The child's own children and theirs, from /proc.
  std::vector<pid_t> Children() const;
  // Waits until the child has at least `n` children, at most `limit`;
  // false if it never had.
  bool WaitForChildren(size_t n, std::chrono::milliseconds limit) const;
  // Waits until one of the child's children has `path` open, at most
  // `limit`; that child's pid, or -1. A descriptor that only names the
  // file (O_PATH) is no open.
  pid_t WaitForChildWithOpen(const std::string& path, std::chrono::milliseconds limit) const;

  // Feeds its input, reads its output to the end and reaps it. The watchdog
  // is the options' timeout from the start, or `limit` from now; a child
  // still running then is killed (its group too, when it has one of its
  // own) and the result says timed_out.
  RunResult Finish();
  RunResult Finish(std::chrono::milliseconds limit);

 private:
  RunResult FinishBy(std::chrono::steady_clock::time_point deadline);
  void Kill();

  pid_t pid_ = -1;
  bool own_group_ = false;
  int out_ = -1;
  int err_ = -1;
  int in_ = -1;
  std::string stdin_data_;
  size_t stdin_sent_ = 0;
  bool held_open_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::milliseconds timeout_;
};

}  // namespace reelsift::testing

#endif  // REELSIFT_TESTS_SUPPORT_CHILD_PROCESS_H_
