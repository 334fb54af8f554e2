// The tool started with standard streams closed or unwritable: no file it
// opens takes the place of a closed one, and a report, progress text or
// usage text that standard output does not take is a logged failure.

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

const std::string kNotWritten = "Failed to write standard output: write standard output: ";

TEST(StandardStreamsTest, ClosedDescriptorsNeverBecomeTheInputOrOutput) {
  const std::string input = FixturePath("mpeg2_mp2.ts");
  const std::string payload = AsString(ReferencePayloads(input));
  struct Case {
    const char* what;
    bool stdin_closed, stdout_closed, stderr_closed;
    std::string exit;
  };
  const Case cases[] = {
      {"stdin", true, false, false, "exit 0"},
      // Before, the input took descriptor 0 and the output descriptor 1:
      // the progress text went into the output file.
      {"stdin and stdout", true, true, false, "exit 1"},
      // Before, the output took descriptor 2 and received the log.
      {"stdout and stderr", false, true, true, "exit 1"},
      {"stderr", false, false, true, "exit 0"},
      {"all three", true, true, true, "exit 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string output = dir.Join("out.bin");
    RunOptions options;
    if (c.stdin_closed) options.stdin_mode = Stdin::kClosed;
    if (c.stdout_closed) options.stdout_mode = Sink::kClosed;
    if (c.stderr_closed) options.stderr_mode = Sink::kClosed;
    RunResult r = RunTool({"copy", input, output}, options);
    EXPECT_EQ(HowItEnded(r), c.exit);
    EXPECT_EQ(ReadFile(output), payload);
    if (c.stdout_closed && !c.stderr_closed) {
      EXPECT_EQ(LogMessages(r.err), std::vector<std::string>{kNotWritten + "bad file descriptor"});
    }
    if (!c.stdout_closed) {
      EXPECT_TRUE(r.out.ends_with("\nStream copy completed!\n")) << r.out;
    }
  }
}

TEST(StandardStreamsTest, TextStandardOutputDoesNotTakeIsAFailure) {
  const std::string input = FixturePath("h264_aac.mp4");
  TempDir dir;
  const std::string output = dir.Join("out.bin");
  struct Case {
    std::vector<std::string> args;
    int exit;  // with a working standard output
  };
  const Case commands[] = {
      {{"info", input}, 0},
      {{"reader", input}, 0},
      {{"copy", input, output}, 0},
      {{}, 1},        // the usage text
      {{"info"}, 1},  // a usage line
      {{"bogus"}, 1},
      // A command that fails on its own keeps its status and its entry.
      {{"info", FixturePath("no-such-file.mp4")}, 1},
  };
  struct Sinks {
    Sink mode;
    const char* path;
    std::string reason;
  };
  const Sinks sinks[] = {
      {Sink::kFile, "/dev/full", "no space left on device"},
      {Sink::kClosed, "", "bad file descriptor"},
  };
  for (const Case& c : commands) {
    for (const Sinks& s : sinks) {
      std::string trace = s.reason + ":";
      for (const std::string& a : c.args) trace += " " + a;
      SCOPED_TRACE(trace);
      RunOptions options;
      options.stdout_mode = s.mode;
      options.stdout_path = s.path;
      RunResult plain = RunTool(c.args);
      RunResult r = RunTool(c.args, options);
      EXPECT_EQ(HowItEnded(plain), "exit " + std::to_string(c.exit));
      EXPECT_EQ(HowItEnded(r), "exit 1");
      // The command's own entries, then one for standard output.
      std::vector<std::string> expected = LogMessages(plain.err);
      expected.push_back(kNotWritten + s.reason);
      EXPECT_EQ(LogMessages(r.err), expected) << r.err;
    }
  }
  // copy still does its job: the payload is complete.
  EXPECT_EQ(ReadFile(output), AsString(ReferencePayloads(input)));
}

}  // namespace
}  // namespace reelsift::cli::test
