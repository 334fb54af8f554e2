// The command line as the tool reads it: usage texts, unknown words, and
// arguments beyond those a command takes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/file_contents.h"
#include "tests/support/fixture_path.h"
#include "tests/support/process_log_lines.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_runner.h"

namespace reelsift::cli::test {
namespace {

using ::reelsift::testing::Exists;
using ::reelsift::testing::FixturePath;
using ::reelsift::testing::HowItEnded;
using ::reelsift::testing::LogMessages;
using ::reelsift::testing::RunOptions;
using ::reelsift::testing::RunResult;
using ::reelsift::testing::RunTool;
using ::reelsift::testing::TempDir;

// The general usage text. The blanks before the dashes are counted out: the
// info line has eleven, so its dash stands one column right of the others.
const std::string kUsage =
    "Usage: reelsift <command> [args]\n"
    "\n"
    "Commands:\n"
    "  info <input>" +
    std::string(11, ' ') +
    "- Read and display media info\n"
    "  copy <input> <output>" +
    std::string(1, ' ') +
    "- Copy/remux stream\n"
    "  reader <input>" +
    std::string(8, ' ') +
    "- Read from ByteSource\n"
    "\n"
    "Examples:\n"
    "  reelsift info /path/to/video.mp4\n"
    "  reelsift copy input.mp4 output.flv\n"
    "  reelsift reader /path/to/video.mp4\n";

TEST(UsageTest, UnusableCommandLinesPrintOneTextAndExit1) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{}, kUsage},
      // Words are matched exactly: no case folding, no help word or options,
      // an empty word is a word too.
      {{""}, "Unknown command: \n"},
      {{"INFO"}, "Unknown command: INFO\n"},
      {{"Info"}, "Unknown command: Info\n"},
      {{"help"}, "Unknown command: help\n"},
      {{"-h"}, "Unknown command: -h\n"},
      {{"--help"}, "Unknown command: --help\n"},
      {{"info "}, "Unknown command: info \n"},
      {{"inf"}, "Unknown command: inf\n"},
      {{"copyx", "a", "b"}, "Unknown command: copyx\n"},
      {{"help", "info"}, "Unknown command: help\n"},
      // The word is echoed as the bytes it is, valid text or not.
      {{"\xff\xfe"}, "Unknown command: \xff\xfe\n"},
      // A known word with too few arguments: only its own usage line.
      {{"info"}, "Usage: reelsift info <input>\n"},
      {{"reader"}, "Usage: reelsift reader <input>\n"},
      {{"copy"}, "Usage: reelsift copy <input> <output>\n"},
      {{"copy", FixturePath("h264_aac.mp4")}, "Usage: reelsift copy <input> <output>\n"},
  };
  for (const Case& c : cases) {
    std::string trace = "reelsift";
    for (const std::string& a : c.args) trace += " '" + a + "'";
    SCOPED_TRACE(trace);
    RunResult r = RunTool(c.args);
    EXPECT_EQ(HowItEnded(r), "exit 1");
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST(UsageTest, EmptyArgumentVectorPrintsTheUsageText) {
  RunOptions options;
  options.pass_program_name = false;
  RunResult r = RunTool({}, options);
  EXPECT_EQ(HowItEnded(r), "exit 1");
  EXPECT_EQ(r.out, kUsage);
  EXPECT_EQ(r.err, "");
}

TEST(UsageTest, ArgumentsBeyondACommandsOwnAreIgnored) {
  const std::string input = FixturePath("h264_aac.mp4");
  struct Case {
    std::vector<std::string> plain;
    std::vector<std::string> extended;
  };
  const Case cases[] = {
      {{"info", input}, {"info", input, "b", "c"}},
      {{"reader", input}, {"reader", input, FixturePath("mpeg2_mp2.ts")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plain[0]);
    RunResult plain = RunTool(c.plain);
    RunResult extended = RunTool(c.extended);
    EXPECT_EQ(HowItEnded(plain), "exit 0");
    EXPECT_EQ(HowItEnded(extended), "exit 0");
    EXPECT_NE(plain.out.find("Streams: 2\n"), std::string::npos) << plain.out;
    EXPECT_EQ(extended.out, plain.out);
    EXPECT_EQ(LogMessages(extended.err), std::vector<std::string>{});
  }
}

TEST(UsageTest, CopyIgnoresAThirdArgument) {
  TempDir dir;
  RunOptions options;
  options.cwd = dir.path();
  RunResult r = RunTool({"copy", FixturePath("h264_aac.mp4"), "out.bin", "extra"}, options);
  EXPECT_EQ(HowItEnded(r), "exit 0");
  EXPECT_TRUE(Exists(dir.Join("out.bin")));
  EXPECT_FALSE(Exists(dir.Join("extra")));
  EXPECT_TRUE(r.out.ends_with("\nStream copy completed!\n")) << r.out;
}

}  // namespace
}  // namespace reelsift::cli::test
