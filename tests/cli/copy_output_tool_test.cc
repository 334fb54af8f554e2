// How copy opens its output: write-only, so that a pipe or FIFO whose reader
// leaves ends the copy and a file the user may write but not read is
// accepted; and never onto a file the process is reading, whichever name or
// protocol reached it, nor onto the files behind standard output and error.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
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
using ::reelsift::testing::ToolPath;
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

// Copies the built tool and the fixture h264_aac.mp4 to `tool` and `input`,
// readable to all: the checkout may sit in a directory other users cannot
// enter.
bool CopyToolAndInput(const std::string& tool, const std::string& input) {
  std::error_code ec;
  std::filesystem::copy_file(ToolPath(), tool, ec);
  if (ec) return false;
  std::filesystem::copy_file(FixturePath("h264_aac.mp4"), input, ec);
  if (ec) return false;
  return chmod(tool.c_str(), 0755) == 0 && chmod(input.c_str(), 0644) == 0;
}

// Whether `user` can run the copy `tool` on `input`, found by running it so
// as that user: the copy may be within reach while the FFmpeg libraries it
// links are not (a prefix under a home closed to others), which only the
// dynamic loader tells, with exit 127.
bool CanRunOn(uid_t user, const std::string& tool, const std::string& input) {
  RunOptions options;
  options.run_as = user;
  options.program = tool;
  return HowItEnded(RunTool({"info", input}, options)) == "exit 0";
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
      {.what = "FIFO whose reader takes 100 bytes and leaves", .kind = Kind::kFifoReaderLeaves},
      // Before, opening for reading too was refused: permission denied.
      {.what = "existing file with mode 0200", .kind = Kind::kFileWithMode0200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    std::string input =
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
      // Root reads any file: run the tool as an ordinary user then, on
      // copies of the tool and its input that the user can reach.
      if (geteuid() == 0) {
        ASSERT_EQ(chown(output.c_str(), kNobody, kNobody), 0);
        options.run_as = kNobody;
        options.program = dir.Join("reelsift");
        input = dir.Join("input.mp4");
        ASSERT_TRUE(CopyToolAndInput(options.program, input));
        if (!CanRunOn(kNobody, options.program, input)) {
          GTEST_SKIP() << "user " << kNobody << " cannot run the tool copied to " << dir.path()
                       << " (a folder above it or above the FFmpeg libraries it links is "
                          "closed to others; set TMPDIR)";
        }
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
      {.input = "concat:" + input,
       .output = input,
       .stdin_mode = Stdin::kDevNull,
       .stdout_to_file = false,
       .conflict = "the input"},
      {.input = "cache:" + input,
       .output = input,
       .stdin_mode = Stdin::kDevNull,
       .stdout_to_file = false,
       .conflict = "the input"},
      {.input = "subfile,,start,0,end,0,,:" + input,
       .output = input,
       .stdin_mode = Stdin::kDevNull,
       .stdout_to_file = false,
       .conflict = "the input"},
      {.input = "pipe:0",
       .output = input,
       .stdin_mode = Stdin::kFile,
       .stdout_to_file = false,
       .conflict = "the input"},
      // Standard input is open for reading even when the input is another file.
      {.input = FixturePath("h264_aac.mp4"),
       .output = input,
       .stdin_mode = Stdin::kFile,
       .stdout_to_file = false,
       .conflict = "the input"},
      // The progress text would land in the payload.
      {.input = input,
       .output = "/dev/stdout",
       .stdin_mode = Stdin::kDevNull,
       .stdout_to_file = true,
       .conflict = "standard output"},
      {.input = input,
       .output = captured,
       .stdin_mode = Stdin::kDevNull,
       .stdout_to_file = true,
       .conflict = "standard output"},
      // Standard error is a pipe to the test here, not a character device.
      {.input = input,
       .output = "/dev/stderr",
       .stdin_mode = Stdin::kDevNull,
       .stdout_to_file = false,
       .conflict = "standard error"},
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
      {.input = input, .output = "/dev/null", .stdout_to_null = true, .check_content = false},
      {.input = input, .output = "/dev/stdout", .stdout_to_null = true, .check_content = false},
      {.input = "concat:" + input, .output = other, .stdout_to_null = false, .check_content = true},
      {.input = "pipe:0", .output = other, .stdout_to_null = false, .check_content = true},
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
