// copy stopped by SIGINT, SIGTERM or SIGHUP while its input has more to
// come: every byte it counted is in the file, the log says how many, and
// the exit status is 128 plus the signal's number.

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/file_contents.h"
#include "tests/support/fixture_path.h"
#include "tests/support/process_log_lines.h"
#include "tests/support/reference_payloads.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_runner.h"

namespace reelsift::cli::test {
namespace {

using ::reelsift::testing::AsString;
using ::reelsift::testing::ChildProcess;
using ::reelsift::testing::FixturePath;
using ::reelsift::testing::HowItEnded;
using ::reelsift::testing::LogMessages;
using ::reelsift::testing::ReadFile;
using ::reelsift::testing::ReferencePayloads;
using ::reelsift::testing::RunOptions;
using ::reelsift::testing::RunResult;
using ::reelsift::testing::RunTool;
using ::reelsift::testing::Sink;
using ::reelsift::testing::Stdin;
using ::reelsift::testing::TempDir;
using ::reelsift::testing::TestNameOf;
using ::reelsift::testing::ToolPath;
using ::reelsift::testing::WriteFile;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The count of the last "\rWritten: N bytes" in `out`, or -1.
long long LastCount(const std::string& out) {
  const size_t at = out.rfind("\rWritten: ");
  if (at == std::string::npos) return -1;
  return std::stoll(out.substr(at + 10));
}

// Plays the writer of the FIFO the tool reads: sends `data` and waits until
// the tool has opened its output and taken everything. The writing end, or
// -1 when the tool never opened the FIFO. Every wait is bounded.
int FeedFifo(const std::string& fifo, const std::string& data, const std::string& output) {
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
    while (Clock::now() < until &&
           (stat(output.c_str(), &st) != 0 || ioctl(fd, FIONREAD, &queued) != 0 || queued > 0)) {
      std::this_thread::sleep_for(5ms);
    }
    // Time for the demuxer to hand out what it has before the signal.
    std::this_thread::sleep_for(300ms);
  }
  return fd;
}

// FeedFifo, then `signo` to the tool (in any case), then the FIFO closed.
void FeedThenSignal(const std::string& fifo, const std::string& data, const std::string& output,
                    pid_t pid, int signo) {
  const int fd = FeedFifo(fifo, data, output);
  kill(pid, signo);
  std::this_thread::sleep_for(100ms);
  if (fd >= 0) close(fd);
}

// Five plays of the MPEG-TS file back to back: enough for the probe to
// finish, well under the output buffer.
std::string FivePlays() {
  std::string ts;
  for (int i = 0; i < 5; ++i) ts += *ReadFile(FixturePath("mpeg2_mp2.ts"));
  return ts;
}

TEST(InterruptTest, StopSignalKeepsEveryCountedByte) {
  // Five plays of the MPEG-TS file back to back: enough for the probe to
  // finish, well under the output buffer, so none of it would have reached
  // the file before.
  const std::string ts = FivePlays();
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

// The input (a FIFO here, a network stream alike) stays open and says
// nothing after its data: the demuxer waits in a read that only the
// interrupt callback ends, so SIGTERM must end the copy there, and with
// standard output and error closed nothing but payload reaches the file
// (a closed descriptor 2 left closed would put the log in it).
TEST(InterruptTest, StopSignalEndsACopyWhoseInputStaysOpenAndSilent) {
  const std::string ts = FivePlays();
  TempDir dir;
  const std::string whole = dir.Join("whole.ts");
  ASSERT_TRUE(WriteFile(whole, ts));
  const std::string payload = AsString(ReferencePayloads(whole));
  struct Case {
    const char* what;
    bool streams_closed;
    bool on_stdin;  // read as pipe:0, which opens no descriptor of its own
  };
  const Case cases[] = {
      {.what = "standard streams open", .streams_closed = false, .on_stdin = false},
      {.what = "standard output and error closed", .streams_closed = true, .on_stdin = false},
      {.what = "pipe:0, standard output and error closed",
       .streams_closed = true,
       .on_stdin = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string fifo = dir.Join("in-" + TestNameOf(c.what));
    const std::string output = fifo + ".bin";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    RunOptions options;
    // Far beyond a prompt end, and both cases within the test's time.
    options.timeout = 30s;
    // Progress text is not read while the FIFO is fed: not into a pipe.
    options.stdout_mode = Sink::kFile;
    options.stdout_path = "/dev/null";
    if (c.streams_closed) {
      options.stdout_mode = Sink::kClosed;
      options.stderr_mode = Sink::kClosed;
    }
    if (c.on_stdin) {
      options.stdin_mode = Stdin::kFile;
      options.stdin_path = fifo;
    }
    ChildProcess copy(ToolPath(), {"copy", c.on_stdin ? "pipe:0" : fifo, output}, options);
    ASSERT_TRUE(copy.started());
    const int writer = FeedFifo(fifo, ts, output);
    EXPECT_GE(writer, 0);
    ASSERT_EQ(kill(copy.pid(), SIGTERM), 0);
    // Held open until the copy has ended; a copy that waits for more input
    // meets the watchdog.
    RunResult r = copy.Finish();
    if (writer >= 0) close(writer);

    EXPECT_EQ(HowItEnded(r), "exit 143") << r.err;
    const auto copied = ReadFile(output);
    ASSERT_TRUE(copied.has_value());
    EXPECT_GT(copied->size(), 0u);
    EXPECT_TRUE(*copied == payload.substr(0, copied->size()))
        << copied->size() << " bytes, not a prefix of the payload";
    if (!c.streams_closed) {
      EXPECT_EQ(LogMessages(r.err),
                std::vector<std::string>{"\nInterrupted: " + std::to_string(copied->size()) +
                                         " bytes written"})
          << r.err;
    }
  }
}

}  // namespace
}  // namespace reelsift::cli::test
