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
using ::reelsift::testing::FixturePath;
using ::reelsift::testing::HowItEnded;
using ::reelsift::testing::LogMessages;
using ::reelsift::testing::ReadFile;
using ::reelsift::testing::ReferencePayloads;
using ::reelsift::testing::RunOptions;
using ::reelsift::testing::RunResult;
using ::reelsift::testing::RunTool;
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

// Plays the writer of the FIFO the tool reads: sends `data`, waits until the
// tool has opened its output and taken everything, then sends `signo` to it
// and closes. Every wait is bounded; the signal is sent in any case.
void FeedThenSignal(const std::string& fifo, const std::string& data, const std::string& output,
                    pid_t pid, int signo) {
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
  kill(pid, signo);
  std::this_thread::sleep_for(100ms);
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

}  // namespace
}  // namespace reelsift::cli::test
