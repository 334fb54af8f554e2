// How copy opens its output: write-only, so that a pipe or FIFO whose reader
// leaves ends the copy and a file the user may write but not read is
// accepted; and never onto a file the process is reading, whichever name or
// protocol reached it, nor onto the files behind standard output and error.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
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
using ::reelsift::testing::Sink;
using ::reelsift::testing::Stdin;
using ::reelsift::testing::TempDir;
using ::reelsift::testing::WriteFile;

constexpr char kHeader[] = "\n=== Example 2: Stream Copy (Remux) ===\n";
constexpr char kCompleted[] = "\nStream copy completed!\n";
constexpr uid_t kNobody = 65534;

// A concat list that plays h264_aac.mp4 150 times: about 1.5 MB of payload,
// more than a pipe holds and more than the output buffer.
std::string LongInput(const TempDir& dir) {
  std::string list = "ffconcat version 1.0\n";
  for (int i = 0; i < 150; ++i) list += "file first.mp4\n";
  EXPECT_TRUE(WriteFile(dir.Join("first.mp4"), *ReadFile(FixturePath("h264_aac.mp4"))));
  const std::string path = dir.Join("long.ffconcat");
  EXPECT_TRUE(WriteFile(path, list));
  return path;
}

// Reads at most `limit` bytes from the FIFO at `path`, then closes it: a
// reader that takes a little and leaves. Gives up after twenty seconds.
std::string TakeFromFifo(const std::string& path, size_t limit) {
  std::string got;
  // Non-blocking, so the open never waits for the writer.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return got;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (got.size() < limit && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[64];
    ssize_t n = read(fd, buf, std::min(sizeof buf, limit - got.size()));
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    if (n == 0 && (p.revents & POLLHUP)) break;
  }
  close(fd);
  return got;
}

TEST(CopyOutputTest, OutputIsOpenedForWritingOnly) {
  enum class Kind { kFifoReaderLeaves, kFileWithMode0200 };
  struct Case {
    const char* what;
    Kind kind;
  };
  const Case cases[] = {
      // Before, the tool held the FIFO's read end itself and blocked for
      // ever once the pipe was full.
      {"FIFO whose reader takes 100 bytes and leaves", Kind::kFifoReaderLeaves},
      // Before, opening for reading too was refused: permission denied.
      {"existing file with mode 0200", Kind::kFileWithMode0200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string input =
        c.kind == Kind::kFifoReaderLeaves ? LongInput(dir) : FixturePath("h264_aac.mp4");
    const std::string payload = AsString(ReferencePayloads(input));
    const std::string output = dir.Join("out");
    RunOptions options;
    std::string taken;
    if (c.kind == Kind::kFifoReaderLeaves) {
      ASSERT_EQ(mkfifo(output.c_str(), 0600), 0);
      options.while_running = [&](pid_t) { taken = TakeFromFifo(output, 100); };
    } else {
      ASSERT_TRUE(WriteFile(output, "old content"));
      ASSERT_EQ(chmod(output.c_str(), 0200), 0);
      // Root reads any file: run the tool as an ordinary user then.
      if (geteuid() == 0) {
        ASSERT_EQ(chown(output.c_str(), kNobody, kNobody), 0);
        options.run_as = kNobody;
      }
    }

    RunResult r = RunTool({"copy", input, output}, options);
    if (c.kind == Kind::kFifoReaderLeaves) {
      EXPECT_EQ(HowItEnded(r), "exit 1");
      EXPECT_EQ(LogMessages(r.err),
                std::vector<std::string>{"\nFailed to write output file: write " + output +
                                         ": broken pipe"})
          << r.err;
      EXPECT_EQ(r.out.find(kCompleted), std::string::npos);
      EXPECT_EQ(taken, payload.substr(0, 100));
    } else {
      EXPECT_EQ(HowItEnded(r), "exit 0");
      EXPECT_EQ(LogMessages(r.err), std::vector<std::string>{}) << r.err;
      EXPECT_TRUE(r.out.ends_with(kCompleted)) << r.out;
      ASSERT_EQ(chmod(output.c_str(), 0600), 0);
      EXPECT_EQ(ReadFile(output), payload);
    }
  }
}

TEST(CopyOutputTest, FileTheProcessReadsIsRefusedWhateverOpenedIt) {
  TempDir dir;
  const std::string original = *ReadFile(FixturePath("mpeg2_mp2.ts"));
  const std::string input = dir.Join("s.ts");
  const std::string captured = dir.Join("captured.txt");
  struct Case {
    std::string input;
    std::string output;
    Stdin stdin_mode;
    bool stdout_to_file;
    std::string conflict;
  };
  const Case cases[] = {
      // Wrapper protocols open s.ts under a name of their own.
      {"concat:" + input, input, Stdin::kDevNull, false, "the input"},
      {"cache:" + input, input, Stdin::kDevNull, false, "the input"},
      {"subfile,,start,0,end,0,,:" + input, input, Stdin::kDevNull, false, "the input"},
      {"pipe:0", input, Stdin::kFile, false, "the input"},
      // Standard input is open for reading even when the input is another file.
      {FixturePath("h264_aac.mp4"), input, Stdin::kFile, false, "the input"},
      // The progress text would land in the payload.
      {input, "/dev/stdout", Stdin::kDevNull, true, "standard output"},
      {input, captured, Stdin::kDevNull, true, "standard output"},
      // Standard error is a pipe to the test here, not a character device.
      {input, "/dev/stderr", Stdin::kDevNull, false, "standard error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input + " -> " + c.output);
    ASSERT_TRUE(WriteFile(input, original));
    ASSERT_TRUE(WriteFile(captured, ""));
    RunOptions options;
    options.stdin_mode = c.stdin_mode;
    options.stdin_path = input;
    if (c.stdout_to_file) {
      options.stdout_mode = Sink::kFile;
      options.stdout_path = captured;
    }
    RunResult r = RunTool({"copy", c.input, c.output}, options);
    EXPECT_EQ(HowItEnded(r), "exit 1");
    EXPECT_EQ(LogMessages(r.err),
              std::vector<std::string>{"Failed to create output file: open " + c.output +
                                       ": output is the same file as " + c.conflict})
        << r.err;
    EXPECT_EQ(ReadFile(input), original);
    EXPECT_EQ(ReadFile(captured), c.stdout_to_file ? kHeader : "");
  }
}

// FFmpeg reads "file:NAME" as NAME, relative to the working directory when
// NAME is; the open-descriptor check alone must see that it is the output.
// The output is never a URL: "file:NAME" there is a file of that name.
TEST(CopyOutputTest, InputNamedByFileUrlIsRefusedAndOutputFileUrlIsAName) {
  TempDir dir;
  const std::string original = *ReadFile(FixturePath("mpeg2_mp2.ts"));
  const std::string input = dir.Join("s.ts");
  const struct {
    std::string input;
    std::string output;
  } refused[] = {
      {.input = "file:" + input, .output = input},  {.input = "file:" + input, .output = "s.ts"},
      {.input = "file:s.ts", .output = "s.ts"},     {.input = "file:s.ts", .output = input},
      {.input = "file:./s.ts", .output = "./s.ts"}, {.input = "file://" + input, .output = input},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.input + " -> " + c.output);
    ASSERT_TRUE(WriteFile(input, original));
    RunOptions options;
    options.cwd = dir.path();
    RunResult r = RunTool({"copy", c.input, c.output}, options);
    EXPECT_EQ(HowItEnded(r), "exit 1");
    EXPECT_EQ(LogMessages(r.err),
              std::vector<std::string>{"Failed to create output file: open " + c.output +
                                       ": output is the same file as the input"})
        << r.err;
    EXPECT_EQ(ReadFile(input), original);
  }

  const std::string payload = AsString(ReferencePayloads(input));
  RunOptions options;
  options.cwd = dir.path();
  RunResult r = RunTool({"copy", "s.ts", "file:s.ts"}, options);
  EXPECT_EQ(HowItEnded(r), "exit 0");
  EXPECT_EQ(LogMessages(r.err), std::vector<std::string>{}) << r.err;
  EXPECT_EQ(ReadFile(input), original);
  EXPECT_EQ(ReadFile(dir.Join("file:s.ts")), payload);
}

TEST(CopyOutputTest, DevicesAndUnrelatedFilesAreNotRefused) {
  TempDir dir;
  const std::string input = dir.Join("s.ts");
  ASSERT_TRUE(WriteFile(input, *ReadFile(FixturePath("mpeg2_mp2.ts"))));
  const std::string payload = AsString(ReferencePayloads(input));
  const std::string other = dir.Join("other.bin");
  struct Case {
    std::string input;
    std::string output;
    bool stdout_to_null;
    bool check_content;
  };
  const Case cases[] = {
      // A character device shared with standard output is left alone:
      // writing /dev/null changes nothing that is read.
      {input, "/dev/null", true, false},
      {input, "/dev/stdout", true, false},
      {"concat:" + input, other, false, true},
      {"pipe:0", other, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input + " -> " + c.output);
    RunOptions options;
    options.stdin_mode = Stdin::kFile;
    options.stdin_path = input;
    if (c.stdout_to_null) {
      options.stdout_mode = Sink::kFile;
      options.stdout_path = "/dev/null";
    }
    RunResult r = RunTool({"copy", c.input, c.output}, options);
    EXPECT_EQ(HowItEnded(r), "exit 0");
    EXPECT_EQ(LogMessages(r.err), std::vector<std::string>{}) << r.err;
    if (c.check_content) {
      EXPECT_EQ(ReadFile(c.output), payload);
    }
  }
}

}  // namespace
}  // namespace reelsift::cli::test
