// The reader command run as a process: it demuxes the file it is given,
// through the stream layer's byte-source input, and never its standard
// input, whatever that is.

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cli/golden.h"
#include "tests/support/file_contents.h"
#include "tests/support/fixture_path.h"
#include "tests/support/process_log_lines.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_runner.h"

namespace reelsift::cli::test {
namespace {

using ::reelsift::testing::FixtureParamName;
using ::reelsift::testing::FixturePath;
using ::reelsift::testing::HowItEnded;
using ::reelsift::testing::LogMessages;
using ::reelsift::testing::ReadFile;
using ::reelsift::testing::RunOptions;
using ::reelsift::testing::RunResult;
using ::reelsift::testing::RunTool;
using ::reelsift::testing::Stdin;
using ::reelsift::testing::TempDir;
using ::reelsift::testing::TestDataDir;
using ::reelsift::testing::WriteFile;

constexpr char kHeader[] = "\n=== Example 3: Read from ByteSource ===\n";

// The text of the row of `report` that starts with `prefix`, up to its line
// feed; empty when there is none.
std::string Row(const std::string& report, const std::string& prefix) {
  size_t at = report.find("\n" + prefix);
  if (at == std::string::npos) return {};
  at += 1 + prefix.size();
  return report.substr(at, report.find('\n', at) - at);
}

class ReaderReportTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ReaderReportTest, MatchesGolden) {
  const std::string fixture = GetParam();
  RunOptions options;
  options.stdin_mode = Stdin::kClosed;
  RunResult r = RunTool({"reader", FixturePath(fixture)}, options);
  EXPECT_EQ(HowItEnded(r), "exit 0");
  EXPECT_EQ(LogMessages(r.err), std::vector<std::string>{}) << r.err;
  ExpectMatchesGolden("reader-" + fixture + ".txt", r.out);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ReaderReportTest,
                         ::testing::Values(
                             // The index at the end: found only by seeking.
                             "h264_aac.mp4",
                             // Durations that FFmpeg finds by reading the end.
                             "mpeg2_mp2.ts", "audio_stereo.mp3",
                             // Three stream types; no streams at all.
                             "three_streams.mkv", "no_streams.ffmeta"),
                         FixtureParamName);

// The reader's duration and stream count are those that info reports for the
// same file, with standard input closed, empty, holding other media, or open
// and silent (which would hang a reader that waited on it).
class ReaderAgreesWithInfoTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ReaderAgreesWithInfoTest, WhateverStandardInputIs) {
  const std::string input = FixturePath(GetParam());
  RunResult info = RunTool({"info", input});
  ASSERT_EQ(HowItEnded(info), "exit 0");
  const std::string duration = Row(info.out, "  Duration: ");
  const std::string streams = Row(info.out, "  Streams: ");
  ASSERT_FALSE(duration.empty()) << info.out;
  ASSERT_FALSE(streams.empty()) << info.out;
  const std::string expected = std::string(kHeader) + "Media info from ByteSource:\n" +
                               "  Duration: " + duration + "\n" + "  Streams: " + streams + "\n";

  // Media on standard input that reads differently from the input.
  const std::string decoy = FixturePath(
      std::string(GetParam()) == "three_streams.mkv" ? "audio_stereo.mp3" : "three_streams.mkv");
  struct Case {
    const char* what;
    Stdin mode;
  };
  const Case cases[] = {
      {"closed", Stdin::kClosed},
      {"/dev/null", Stdin::kDevNull},
      {"other media", Stdin::kFile},
      {"open and silent", Stdin::kHeldOpen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunOptions options;
    options.stdin_mode = c.mode;
    options.stdin_path = decoy;
    RunResult r = RunTool({"reader", input}, options);
    EXPECT_EQ(HowItEnded(r), "exit 0");
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(LogMessages(r.err), std::vector<std::string>{}) << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ReaderAgreesWithInfoTest,
                         ::testing::Values("h264_aac.mp4", "h264_aac_faststart.mp4",
                                           "three_streams.mkv", "mpeg2_mp2.ts", "mjpeg.avi",
                                           "audio_mono.wav", "audio_51_back.m4a",
                                           "audio_stereo.mp3", "audio_opus.ogg", "data_stream.mp4",
                                           "attachment.mkv", "no_streams.ffmeta"),
                         FixtureParamName);

TEST(ReaderCommandTest, ReadsAFileThatCannotSeek) {
  // The file given is a pipe here; media that needs no seeking still opens.
  const std::string input = FixturePath("h264_aac_faststart.mp4");
  RunOptions options;
  options.stdin_mode = Stdin::kData;
  options.stdin_data = *ReadFile(input);
  RunResult r = RunTool({"reader", "/dev/stdin"}, options);
  EXPECT_EQ(HowItEnded(r), "exit 0");
  EXPECT_EQ(r.out, std::string(kHeader) +
                       "Media info from ByteSource:\n"
                       "  Duration: 1s\n"
                       "  Streams: 2\n");
}

TEST(ReaderCommandTest, FailuresLogOneLineAfterTheHeaderAndExit1) {
  const std::string missing = FixturePath("no-such-file.mp4");
  struct Case {
    std::string input;
    std::string message;
  };
  const Case cases[] = {
      // The command's own open fails: the stream layer is never reached.
      {missing, "Failed to open input file: open " + missing + ": no such file or directory"},
      {"", "Failed to open input file: open : no such file or directory"},
      // The file opens; the stream layer rejects what it holds.
      {FixturePath("garbage.bin"),
       "Failed to create stream reader: OpenInput: failed to open input (code: -1094995529)"},
      {FixturePath("truncated.mp4"),
       "Failed to create stream reader: OpenInput: failed to open input (code: -1094995529)"},
      // A directory opens for reading, but reading it fails.
      {TestDataDir(), "Failed to create stream reader: read " + TestDataDir() + ": is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    RunResult r = RunTool({"reader", c.input});
    EXPECT_EQ(HowItEnded(r), "exit 1");
    EXPECT_EQ(r.out, kHeader);
    EXPECT_EQ(LogMessages(r.err), std::vector<std::string>{c.message}) << r.err;
  }
}

TEST(ReaderCommandTest, UnreadableFileIsAnOpenFailure) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  TempDir dir;
  const std::string path = dir.Join("locked.mp4");
  ASSERT_TRUE(WriteFile(path, *ReadFile(FixturePath("h264_aac.mp4"))));
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  RunResult r = RunTool({"reader", path});
  EXPECT_EQ(HowItEnded(r), "exit 1");
  EXPECT_EQ(r.out, kHeader);
  EXPECT_EQ(LogMessages(r.err), std::vector<std::string>{"Failed to open input file: open " + path +
                                                         ": permission denied"});
}

}  // namespace
}  // namespace reelsift::cli::test
