// copy stopped by SIGINT, SIGTERM or SIGHUP while its input has more to
// come: every byte it counted is in the file, the log says how many, and
// the exit status is 128 plus the signal's number.

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/file_contents.h"
#include "tests/support/fixture_path.h"
#include "tests/support/process_log_lines.h"
#include "tests/support/reference_payloads.h"
#include "tests/support/stalling_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_runner.h"

// Cases name only the fields that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace reelsift::cli::test {
namespace {

using ::reelsift::testing::AsString;
using ::reelsift::testing::FixturePath;
using ::reelsift::testing::HowItEnded;
using ::reelsift::testing::LogMessages;
using ::reelsift::testing::ReadFile;
using ::reelsift::testing::ReferencePayloads;
using ::reelsift::testing::RunOptions;
using ::reelsift::testing::RunResult;
using ::reelsift::testing::RunTool;
using ::reelsift::testing::Sink;
using ::reelsift::testing::StallingServer;
using ::reelsift::testing::Stdin;
using ::reelsift::testing::TempDir;
using ::reelsift::testing::WriteFile;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The count of the last "\rWritten: N bytes" in `out`, or -1.
long long LastCount(const std::string& out) {
  const size_t at = out.rfind("\rWritten: ");
  if (at == std::string::npos) return -1;
  return std::stoll(out.substr(at + 10));
}

// Whether child `pid` has ended, waiting up to `limit`. Leaves the child
// for RunTool to reap.
bool EndsWithin(pid_t pid, Clock::duration limit) {
  const auto until = Clock::now() + limit;
  while (true) {
    siginfo_t info{};
    if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
    if (info.si_pid == pid) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// Whether the main thread of `pid` is inside a read(2) of the FIFO `fifo`
// (/proc/PID/syscall: the call's number, then its arguments in hex).
bool InReadOf(pid_t pid, const std::string& fifo) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream call(proc + "/syscall");
  long number = -1;
  std::string fd;
  if (!(call >> number >> fd) || number != SYS_read) return false;
  std::error_code ec;
  return std::filesystem::read_symlink(proc + "/fd/" + std::to_string(std::stoul(fd, nullptr, 16)),
                                       ec) == fifo;
}

// Plays the writer of the FIFO the tool reads: sends `data`, waits until the
// tool has taken everything (and opened its output, when there was data) and
// waits in a read of the FIFO for more, then sends `signo` to it. The writer
// stays open and silent until the tool has ended (at most 20 s, a safety
// net); `ended_while_open`, when given, says whether it did. Every wait is
// bounded; the signal is sent in any case.
void FeedThenSignal(const std::string& fifo, const std::string& data, const std::string& output,
                    pid_t pid, int signo, bool* ended_while_open = nullptr) {
  const auto until = Clock::now() + 20s;
  int fd = -1;
  while (fd < 0 && Clock::now() < until) {
    fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) std::this_thread::sleep_for(5ms);
  }
  if (fd >= 0) {
    for (size_t done = 0; done < data.size() && Clock::now() < until;) {
      ssize_t n = write(fd, data.data() + done, data.size() - done);
      if (n > 0) done += static_cast<size_t>(n);
      if (n < 0) std::this_thread::sleep_for(5ms);
    }
    struct stat st {};
    int queued = 1;
    while (Clock::now() < until && ((!data.empty() && stat(output.c_str(), &st) != 0) ||
                                    ioctl(fd, FIONREAD, &queued) != 0 || queued > 0)) {
      std::this_thread::sleep_for(5ms);
    }
    // Waiting on the empty FIFO, the demuxer has handed out all it had.
    while (Clock::now() < until && !InReadOf(pid, fifo)) std::this_thread::sleep_for(5ms);
  }
  kill(pid, signo);
  const bool ended = fd >= 0 && EndsWithin(pid, 20s);
  if (ended_while_open) *ended_while_open = ended;
  if (fd >= 0) close(fd);
}

TEST(InterruptTest, StopSignalKeepsEveryCountedByte) {
  // Five plays of the MPEG-TS file back to back: enough for the probe to
  // finish, well under the output buffer, so none of it would have reached
  // the file before.
  std::string ts;
  for (int i = 0; i < 5; ++i) ts += *ReadFile(FixturePath("mpeg2_mp2.ts"));
  TempDir dir;
  const std::string whole = dir.Join("whole.ts");
  ASSERT_TRUE(WriteFile(whole, ts));
  const std::string payload = AsString(ReferencePayloads(whole));
  ASSERT_FALSE(payload.empty());

  for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signo));
    const std::string fifo = dir.Join("in-" + std::to_string(signo) + ".ts");
    const std::string output = dir.Join("out-" + std::to_string(signo) + ".bin");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    RunOptions options;
    options.while_running = [&](pid_t pid) { FeedThenSignal(fifo, ts, output, pid, signo); };
    RunResult r = RunTool({"copy", fifo, output}, options);

    EXPECT_EQ(HowItEnded(r), "exit " + std::to_string(128 + signo));
    const auto copied = ReadFile(output);
    ASSERT_TRUE(copied.has_value());
    EXPECT_GT(copied->size(), 0u);
    EXPECT_EQ(static_cast<long long>(copied->size()), LastCount(r.out)) << r.out;
    EXPECT_EQ(*copied, payload.substr(0, copied->size()));
    EXPECT_EQ(LogMessages(r.err),
              std::vector<std::string>{"\nInterrupted: " + std::to_string(copied->size()) +
                                       " bytes written"})
        << r.err;
    EXPECT_EQ(r.out.find("completed"), std::string::npos);
  }
}

// An input that stays open and says nothing, before its first byte or
// after some: only FFmpeg's interrupt callback gets the tool out of that
// wait. Without it a FIFO holds the tool until its writer leaves, and a
// connection until the 30-second network timeout.
TEST(InterruptTest, StopSignalEndsACopyWhoseInputFallsSilent) {
  const std::string ts = *ReadFile(FixturePath("mpeg2_mp2.ts"));
  const std::string payload = AsString(ReferencePayloads(FixturePath("mpeg2_mp2.ts")));
  ASSERT_FALSE(payload.empty());
  // Answers each request with the file, promising twice as much, or with
  // nothing at all.
  StallingServer stalls("HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nContent-Length: " +
                        std::to_string(2 * ts.size()) + "\r\n\r\n" + ts);
  StallingServer silent("");
  ASSERT_NE(stalls.port(), 0);
  ASSERT_NE(silent.port(), 0);
  TempDir dir;
  const struct {
    const char* what;
    bool fifo = false;
    std::string data = {};                   // for a FIFO
    const StallingServer* server = nullptr;  // otherwise
    std::vector<std::string> messages_before = {};
    bool copies_some = false;  // before the input falls silent
  } cases[] = {
      {.what = "a FIFO, silent from the start",
       .fifo = true,
       .messages_before = {"Failed to create stream reader: OpenInput: failed to open input "
                           "(code: -1414092869)"}},
      {.what = "a FIFO, silent after some data", .fifo = true, .data = ts, .copies_some = true},
      {.what = "a connection, silent from the start",
       .fifo = false,
       .server = &silent,
       .messages_before = {"Failed to create stream reader: OpenInput: failed to open input "
                           "(code: -1414092869)"}},
      {.what = "a connection, silent after some data",
       .fifo = false,
       .server = &stalls,
       .copies_some = true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string output = dir.Join("out-" + std::to_string(++n) + ".bin");
    std::string input;
    bool ended_promptly = false;
    RunOptions options;
    if (c.fifo) {
      input = dir.Join("in-" + std::to_string(n) + ".ts");
      ASSERT_EQ(mkfifo(input.c_str(), 0600), 0);
      options.while_running = [&](pid_t pid) {
        FeedThenSignal(input, c.data, output, pid, SIGTERM, &ended_promptly);
      };
    } else {
      input = c.server->HttpURL("in-" + std::to_string(n) + ".ts");
      // Its progress, which tells the test that bytes were copied.
      const std::string progress = dir.Join("progress-" + std::to_string(n) + ".txt");
      ASSERT_TRUE(WriteFile(progress, ""));
      options.stdout_mode = Sink::kFile;
      options.stdout_path = progress;
      options.while_running = [&, progress](pid_t pid) {
        // The request has gone out, and what the server sends has been
        // copied in part: the tool waits for the answer, or for more of it,
        // from here on.
        const auto until = Clock::now() + 20s;
        auto ready = [&] {
          if (c.server->Received().find("in-" + std::to_string(n) + ".ts") == std::string::npos) {
            return false;
          }
          return !c.copies_some ||
                 ReadFile(progress).value_or("").find("\rWritten: ") != std::string::npos;
        };
        while (!ready() && Clock::now() < until) std::this_thread::sleep_for(5ms);
        // The demuxer may still be handing out what it has: the signal then
        // ends the copy after its next read instead of inside the wait, to
        // the same effect. A little time makes the wait the likelier case.
        std::this_thread::sleep_for(300ms);
        kill(pid, SIGTERM);
        // A safety net well under the network timeout.
        ended_promptly = EndsWithin(pid, 20s);
      };
    }
    RunResult r = RunTool({"copy", input, output}, options);

    EXPECT_TRUE(ended_promptly) << "the tool waited on its input past the stop signal";
    EXPECT_EQ(HowItEnded(r), "exit 143");
    const std::optional<std::string> copied = ReadFile(output);
    const size_t size = copied ? copied->size() : 0;
    EXPECT_EQ(size > 0, c.copies_some);
    if (copied) {
      EXPECT_EQ(*copied, payload.substr(0, size));
    }
    std::vector<std::string> messages = c.messages_before;
    messages.push_back("\nInterrupted: " + std::to_string(size) + " bytes written");
    EXPECT_EQ(LogMessages(r.err), messages) << r.err;
  }
}

// With standard output and error closed, the tool's log of the stop goes
// nowhere, and in particular not into the output file, which would be the
// lowest free descriptor, 2, if the tool did not hold it. The input is
// standard input itself (pipe:0), so it takes no descriptor of its own.
TEST(InterruptTest, StoppedCopyWithClosedStandardStreamsWritesOnlyPayload) {
  std::string ts;
  for (int i = 0; i < 5; ++i) ts += *ReadFile(FixturePath("mpeg2_mp2.ts"));
  TempDir dir;
  const std::string whole = dir.Join("whole.ts");
  ASSERT_TRUE(WriteFile(whole, ts));
  const std::string payload = AsString(ReferencePayloads(whole));
  ASSERT_FALSE(payload.empty());
  const std::string fifo = dir.Join("in.ts");
  const std::string output = dir.Join("out.bin");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  RunOptions options;
  options.stdin_mode = Stdin::kFile;
  options.stdin_path = fifo;
  options.stdout_mode = Sink::kClosed;
  options.stderr_mode = Sink::kClosed;
  options.while_running = [&](pid_t pid) { FeedThenSignal(fifo, ts, output, pid, SIGTERM); };
  RunResult r = RunTool({"copy", "pipe:0", output}, options);

  EXPECT_EQ(HowItEnded(r), "exit 143");
  const auto copied = ReadFile(output);
  ASSERT_TRUE(copied.has_value());
  EXPECT_GT(copied->size(), 0u);
  // Compared whole, shown by what a log line would leave.
  EXPECT_TRUE(*copied == payload.substr(0, copied->size()))
      << "the file is not the payload; it ends in \""
      << copied->substr(copied->size() - std::min<size_t>(copied->size(), 80)) << "\"";
}

}  // namespace
}  // namespace reelsift::cli::test
