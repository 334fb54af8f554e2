// The info command run as a process: its report of each kind of input,
// compared whole with the golden files, and its failure lines.

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cli/golden.h"
#include "tests/cli/open_failures.h"
#include "tests/support/file_contents.h"
#include "tests/support/fixture_path.h"
#include "tests/support/process_log_lines.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_runner.h"

namespace reelsift::cli::test {
namespace {

using ::reelsift::testing::Exists;
using ::reelsift::testing::FixtureParamName;
using ::reelsift::testing::FixturePath;
using ::reelsift::testing::HowItEnded;
using ::reelsift::testing::LogMessages;
using ::reelsift::testing::LogStamps;
using ::reelsift::testing::ReadFile;
using ::reelsift::testing::RunOptions;
using ::reelsift::testing::RunResult;
using ::reelsift::testing::RunTool;
using ::reelsift::testing::TempDir;
using ::reelsift::testing::WriteFile;

constexpr char kHeader[] = "\n=== Example 1: Reading Media Info ===\n";

class InfoReportTest : public ::testing::TestWithParam<const char*> {};

// The golden file holds standard output whole, header included.
TEST_P(InfoReportTest, MatchesGolden) {
  const std::string fixture = GetParam();
  ASSERT_TRUE(Exists(FixturePath(fixture))) << fixture;
  RunResult r = RunTool({"info", FixturePath(fixture)});
  EXPECT_EQ(HowItEnded(r), "exit 0");
  EXPECT_EQ(LogMessages(r.err), std::vector<std::string>{}) << r.err;
  ExpectMatchesGolden("info-" + fixture + ".txt", r.out);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, InfoReportTest,
                         ::testing::Values(
                             // Video with audio; the index at the end and at the start.
                             "h264_aac.mp4", "h264_aac_faststart.mp4",
                             // Video, audio and a subtitle stream (type 3, no properties).
                             "three_streams.mkv",
                             // A start time other than 0; an audio codec outside the name table.
                             "mpeg2_mp2.ts",
                             // A codec with a short name only, a pixel format outside the table.
                             "mjpeg.avi", "vp9.webm",
                             // Audio layouts: no mask, 5.1 with back and with side channels,
                             // 7.1, quad, stereo; a start time in milliseconds.
                             "audio_mono.wav", "audio_51_back.m4a", "audio_51_side.flac",
                             "audio_71.flac", "audio_quad.flac", "audio_stereo.mp3",
                             "audio_opus.ogg",
                             // Data (type 2) and attachment (type 4) streams.
                             "data_stream.mp4", "attachment.mkv",
                             // No streams, unknown duration.
                             "no_streams.ffmeta"),
                         FixtureParamName);

TEST(InfoCommandTest, FileUrlGivesTheSameReportAsThePath) {
  const std::string path = FixturePath("three_streams.mkv");
  RunResult by_path = RunTool({"info", path});
  RunResult by_url = RunTool({"info", "file:" + path});
  EXPECT_EQ(HowItEnded(by_url), "exit 0");
  EXPECT_EQ(by_url.out, by_path.out);
}

TEST(InfoCommandTest, NegativeStartTimeKeepsItsSign) {
  // FFmpeg's concat demuxer starts this list at the AAC track's priming
  // offset, before zero.
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.Join("first.mp4"), *ReadFile(FixturePath("h264_aac.mp4"))));
  ASSERT_TRUE(WriteFile(dir.Join("list.ffconcat"), "ffconcat version 1.0\nfile first.mp4\n"));
  RunResult r = RunTool({"info", dir.Join("list.ffconcat")});
  EXPECT_EQ(HowItEnded(r), "exit 0");
  EXPECT_NE(r.out.find("Media Info:\n  Duration: 0s\n  Start Time: -23.22ms\n"), std::string::npos)
      << r.out;
}

TEST(InfoCommandTest, FailuresLogOneLineAfterTheHeaderAndExit1) {
  for (const OpenFailure& c : StreamReaderOpenFailures()) {
    SCOPED_TRACE(c.input);
    RunResult r = RunTool({"info", c.input});
    EXPECT_EQ(HowItEnded(r), "exit 1");
    EXPECT_EQ(r.out, kHeader);
    EXPECT_EQ(LogMessages(r.err), std::vector<std::string>{c.message}) << r.err;
  }
}

// "YYYY/MM/DD hh:mm:ss " for `when` in a zone `offset_s` east of UTC.
std::string StampAt(std::time_t when, long offset_s) {
  std::time_t shifted = when + offset_s;
  std::tm tm{};
  gmtime_r(&shifted, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &tm);
  return text;
}

TEST(InfoCommandTest, LogLineCarriesLocalDateAndTime) {
  // A zone far from UTC, with minutes in its offset, so UTC or a lost
  // offset cannot pass for it.
  RunOptions options;
  options.env = {"TZ=<+0530>-5:30"};
  const std::time_t before = std::time(nullptr);
  RunResult r = RunTool({"info", ""}, options);
  const std::time_t after = std::time(nullptr);

  std::vector<std::string> stamps = LogStamps(r.err);
  ASSERT_EQ(stamps.size(), 1u) << r.err;
  std::vector<std::string> allowed;
  for (std::time_t t = before; t <= after; ++t) allowed.push_back(StampAt(t, 5 * 3600 + 30 * 60));
  EXPECT_NE(std::find(allowed.begin(), allowed.end(), stamps[0]), allowed.end())
      << stamps[0] << " is not the local time between " << allowed.front() << " and "
      << allowed.back();
  // Nothing but the entry reaches standard error: no program name, no level.
  EXPECT_EQ(r.err, stamps[0] + "Failed to create stream reader: no input specified\n");
}

}  // namespace
}  // namespace reelsift::cli::test
