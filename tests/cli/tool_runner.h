#ifndef REELSIFT_TESTS_CLI_TOOL_RUNNER_H_
#define REELSIFT_TESTS_CLI_TOOL_RUNNER_H_

// Runs the built reelsift binary as a child process and captures what it
// leaves behind: standard output and standard error separately, and how it
// ended. Also the helpers that the end-to-end tests share: temporary
// directories, whole-file reads and the parsing of process-log lines.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace reelsift::cli::test {

// What the child's standard input is.
enum class Stdin {
  kDevNull,   // /dev/null: empty, at its end at once
  kClosed,    // descriptor 0 not open at all
  kFile,      // a file opened read-only (RunOptions::stdin_path)
  kData,      // a pipe that carries RunOptions::stdin_data, then ends
  kHeldOpen,  // a pipe that stays open and silent until the child has ended
};

struct RunOptions {
  Stdin stdin_mode = Stdin::kDevNull;
  std::string stdin_path;
  std::string stdin_data;
  // Working directory of the child; empty keeps the test's own.
  std::string cwd;
  // Set (or replaced) in the child's environment, "NAME=value".
  std::vector<std::string> env;
  // When set, the child runs with this file-creation mask.
  std::optional<mode_t> umask;
  // When set, the child may write files up to this size (RLIMIT_FSIZE) and
  // ignores SIGXFSZ, so a larger write fails with EFBIG.
  std::optional<uint64_t> file_size_limit;
  // When false, the child gets an argument vector with no entries at all
  // (not even its program name; the arguments are then ignored).
  bool pass_program_name = true;
};

struct RunResult {
  std::string out;      // standard output, whole
  std::string err;      // standard error, whole
  bool exited = false;  // ended through exit, not a signal
  int exit_code = -1;
  int signal = 0;
  bool timed_out = false;
};

// Runs the tool with `args` after its program name. Gives up (kills the
// child, sets timed_out) after a minute.
RunResult RunTool(const std::vector<std::string>& args, const RunOptions& options = {});

// The exit status, or a readable account of how the child ended otherwise;
// for EXPECT_EQ(Outcome(r), "exit 0").
std::string Outcome(const RunResult& r);

// The entries of the tool's process log in `err`, each without its leading
// "YYYY/MM/DD hh:mm:ss " and its final line feed. A line holding only the
// date and time starts an entry whose message began with a line feed: the
// entry is then "\n" followed by the next line. Lines that do not begin with
// a date and time (FFmpeg's own diagnostics) are left out.
std::vector<std::string> LogMessages(const std::string& err);

// The date-and-time prefixes of the log entries in `err`, e.g.
// "2024/05/17 09:03:07 ".
std::vector<std::string> LogStamps(const std::string& err);

// A fresh empty directory, removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The whole content of a file, or nothing when it cannot be read.
std::optional<std::string> ReadFile(const std::string& path);
// Writes `content` to `path`, replacing what was there; false on failure.
bool WriteFile(const std::string& path, const std::string& content);
bool Exists(const std::string& path);

// `bytes` as a string, for comparing with ReadFile.
std::string AsString(const std::vector<std::byte>& bytes);

// A fixture's file name made into a test name: "h264_aac.mp4" gives
// "h264_aac_mp4".
std::string TestNameOf(std::string_view fixture);

}  // namespace reelsift::cli::test

#endif  // REELSIFT_TESTS_CLI_TOOL_RUNNER_H_
