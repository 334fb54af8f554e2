// The copy command run as a process: what it prints, what the output file
// holds (held against an independent dump of the input's packet payloads),
// and how it fails.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cli/open_failures.h"
#include "tests/support/file_contents.h"
#include "tests/support/fixture_path.h"
#include "tests/support/process_log_lines.h"
#include "tests/support/reference_payloads.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_runner.h"

namespace reelsift::cli::test {
namespace {

using ::reelsift::testing::AsString;
using ::reelsift::testing::Exists;
using ::reelsift::testing::FixtureParamName;
using ::reelsift::testing::FixturePath;
using ::reelsift::testing::HowItEnded;
using ::reelsift::testing::LogMessages;
using ::reelsift::testing::ReadFile;
using ::reelsift::testing::ReadReferencePackets;
using ::reelsift::testing::ReferencePayloads;
using ::reelsift::testing::RunOptions;
using ::reelsift::testing::RunResult;
using ::reelsift::testing::RunTool;
using ::reelsift::testing::TempDir;
using ::reelsift::testing::WriteFile;

// Expected standard output is built from pieces in a fixed order: kHeader, the copying line, the
// progress text, kCompleted. A run that fails stops somewhere along that sequence, so the tests
// below tell how far it got by which pieces are present.
constexpr char kHeader[] = "\n=== Example 2: Stream Copy (Remux) ===\n";
// The leading line feed ends the progress line, which until then is only rewritten in place with
// carriage returns.
constexpr char kCompleted[] = "\nStream copy completed!\n";
constexpr size_t kReadSize = 32768;

// The progress text for reads of at most 32768 bytes that never mix two
// packets: one running total after every read (none for an empty packet).
std::string ProgressText(const std::string& input) {
  // The total runs on across packets, while the split into reads starts afresh with each one. A
  // first packet of 70000 bytes gives totals 32768, 65536 and 70000; a following packet of 10
  // bytes gives 70010 in a read of its own. With no packets the result is empty.
  std::string text;
  int64_t total = 0;
  for (size_t size : ReadReferencePackets(input).sizes) {
    for (size_t left = size; left > 0;) {
      const size_t n = left < kReadSize ? left : kReadSize;
      total += static_cast<int64_t>(n);
      left -= n;
      text += "\rWritten: " + std::to_string(total) + " bytes";
    }
  }
  return text;
}

// Both names must be passed exactly as they stand on the command line, since the tool is expected
// to echo them unchanged.
std::string CopyingLine(const std::string& input, const std::string& output) {
  return "Copying stream from " + input + " to " + output + "...\n";
}

// A concat list in `dir` that plays h264_aac.mp4 `times` times, then, when
// `then_missing`, names a file that does not exist.
std::string WriteConcatList(const TempDir& dir, int times, bool then_missing) {
  // Entries are relative names, which the concat demuxer looks up beside the list, so the fixture
  // is copied into the same directory. By default the demuxer also rejects absolute paths as
  // unsafe.
  std::string list = "ffconcat version 1.0\n";
  for (int i = 0; i < times; ++i) list += "file first.mp4\n";
  // The missing entry goes last, so every packet of the earlier entries can be read before the
  // failure.
  if (then_missing) list += "file missing.mp4\n";
  const std::string path = dir.Join("list.ffconcat");
  EXPECT_TRUE(WriteFile(dir.Join("first.mp4"), *ReadFile(FixturePath("h264_aac.mp4"))));
  EXPECT_TRUE(WriteFile(path, list));
  return path;
}

// Carries no state of its own; the parameter is the file name of a fixture, and each name runs as
// a separate test.
class CopyFixtureTest : public ::testing::TestWithParam<const char*> {};

TEST_P(CopyFixtureTest, OutputHoldsThePacketPayloadsAndNothingElse) {
  const std::string input = FixturePath(GetParam());
  const std::vector<std::byte> payloads = ReferencePayloads(input);
  // An empty reference would let a copy that writes nothing pass, so only the fixture without
  // packets may have one. The std::string makes this a comparison of text rather than of pointers.
  if (std::string(GetParam()) != "no_streams.ffmeta") {
    ASSERT_FALSE(payloads.empty());
  }
  TempDir dir;
  const std::string output = dir.Join("out.bin");

  RunResult r = RunTool({"copy", input, output});
  EXPECT_EQ(HowItEnded(r), "exit 0");
  EXPECT_EQ(LogMessages(r.err), std::vector<std::string>{}) << r.err;
  // The whole text is compared, so a missing, repeated or extra progress total fails the test as
  // surely as a wrong one.
  EXPECT_EQ(r.out, kHeader + CopyingLine(input, output) + ProgressText(input) + kCompleted);
  EXPECT_EQ(ReadFile(output), AsString(payloads));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, CopyFixtureTest,
                         ::testing::Values("h264_aac.mp4", "h264_aac_faststart.mp4",
                                           "three_streams.mkv", "mpeg2_mp2.ts", "mjpeg.avi",
                                           "vp9.webm", "audio_mono.wav", "audio_51_side.flac",
                                           "audio_stereo.mp3", "audio_opus.ogg", "data_stream.mp4",
                                           "attachment.mkv",
                                           // No packets: no progress, an empty file.
                                           "no_streams.ffmeta"),
                         FixtureParamName);

TEST(CopyCommandTest, OutputNameDoesNotChangeTheBytes) {
  const std::string input = FixturePath("three_streams.mkv");
  const std::string expected = AsString(ReferencePayloads(input));
  const std::string progress = ProgressText(input);
  TempDir dir;
  RunOptions options;
  // The names below are relative, so the working directory decides where they land, and
  // dir.Join(name) finds them again.
  options.cwd = dir.path();
  // "-" is a file name like any other, not standard output; a name that is
  // not valid text is used and printed as the bytes it is.
  for (const char* name : {"out.flv", "out.bin", "-", "out-\xff.bin"}) {
    SCOPED_TRACE(name);
    RunResult r = RunTool({"copy", input, name}, options);
    EXPECT_EQ(HowItEnded(r), "exit 0");
    EXPECT_EQ(r.out, kHeader + CopyingLine(input, name) + progress + kCompleted);
    EXPECT_EQ(ReadFile(dir.Join(name)), expected);
  }
}

TEST(CopyCommandTest, ExistingOutputIsTruncatedAndRewritten) {
  const std::string input = FixturePath("h264_aac.mp4");
  const std::string expected = AsString(ReferencePayloads(input));
  TempDir dir;
  const std::string output = dir.Join("out.bin");
  // The old content is longer than the new, so a file that was overwritten without being truncated
  // would show a tail of 'x'. With 1000 bytes of payload, 2000 of the 3000 would remain.
  ASSERT_TRUE(WriteFile(output, std::string(expected.size() * 3, 'x')));
  RunResult r = RunTool({"copy", input, output});
  EXPECT_EQ(HowItEnded(r), "exit 0");
  EXPECT_EQ(ReadFile(output), expected);
}

TEST(CopyCommandTest, NewOutputGetsMode666LessTheUmask) {
  struct Case {
    mode_t umask;
    mode_t mode;
  };
  // Each expected mode is 0666 with the umask bits cleared: 027 takes write from the group and
  // everything from others, leaving 0640.
  const Case cases[] = {{0, 0666}, {022, 0644}, {027, 0640}, {0777, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.umask);
    // A new directory for each case, because the umask applies only when a file is created; an
    // existing one would keep its earlier mode.
    TempDir dir;
    const std::string output = dir.Join("out.bin");
    RunOptions options;
    options.umask = c.umask;
    RunResult r = RunTool({"copy", FixturePath("audio_mono.wav"), output}, options);
    // This holds even for umask 0777: permissions are checked at open, so the descriptor that
    // created the mode 0 file can still write to it.
    EXPECT_EQ(HowItEnded(r), "exit 0");
    struct stat st {};
    ASSERT_EQ(stat(output.c_str(), &st), 0);
    // The mask drops the file type bits but keeps setuid, setgid and sticky, so one of those being
    // set would fail too.
    EXPECT_EQ(st.st_mode & 07777, c.mode);
  }
}

TEST(CopyCommandTest, OutputThatCannotBeCreatedIsLoggedAfterTheHeader) {
  TempDir dir;
  const std::string in_missing_dir = dir.Join("missing/out.bin");
  struct Case {
    std::string output;
    std::string message;
  };
  const Case cases[] = {
      {in_missing_dir,
       "Failed to create output file: open " + in_missing_dir + ": no such file or directory"},
      {"", "Failed to create output file: open : no such file or directory"},
      {dir.path(), "Failed to create output file: open " + dir.path() + ": is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    RunResult r = RunTool({"copy", FixturePath("h264_aac.mp4"), c.output});
    EXPECT_EQ(HowItEnded(r), "exit 1");
    // The output is opened before the copying line is printed, so a failure here leaves the header
    // alone.
    EXPECT_EQ(r.out, kHeader);
    EXPECT_EQ(LogMessages(r.err), std::vector<std::string>{c.message}) << r.err;
  }
  EXPECT_FALSE(Exists(dir.Join("missing")));
}

TEST(CopyCommandTest, InputThatCannotBeOpenedLeavesTheOutputAlone) {
  // Each bad input runs against two outputs: an existing file would reveal truncation, an absent
  // one would reveal creation. Either would mean the output was opened before the input had proved
  // readable.
  for (const OpenFailure& c : StreamReaderOpenFailures()) {
    SCOPED_TRACE(c.input);
    TempDir dir;
    const std::string existing = dir.Join("existing.bin");
    const std::string absent = dir.Join("absent.bin");
    ASSERT_TRUE(WriteFile(existing, "keep me"));

    RunResult onto_existing = RunTool({"copy", c.input, existing});
    EXPECT_EQ(HowItEnded(onto_existing), "exit 1");
    EXPECT_EQ(onto_existing.out, kHeader);
    EXPECT_EQ(LogMessages(onto_existing.err), std::vector<std::string>{c.message});
    EXPECT_EQ(ReadFile(existing), "keep me");

    RunResult onto_absent = RunTool({"copy", c.input, absent});
    EXPECT_EQ(HowItEnded(onto_absent), "exit 1");
    EXPECT_EQ(LogMessages(onto_absent.err), std::vector<std::string>{c.message});
    EXPECT_FALSE(Exists(absent));
  }
}

TEST(CopyCommandTest, OutputThatIsTheInputIsRefusedAndLeftIntact) {
  TempDir dir;
  const std::string original = *ReadFile(FixturePath("h264_aac.mp4"));
  const std::string input = dir.Join("a.mp4");
  ASSERT_TRUE(WriteFile(input, original));
  // The hard link is a second name for the same inode and the symbolic link resolves to it, so
  // comparing path text could not catch these cases.
  ASSERT_EQ(link(input.c_str(), dir.Join("hard.mp4").c_str()), 0);
  ASSERT_EQ(symlink(input.c_str(), dir.Join("soft.mp4").c_str()), 0);
  struct Case {
    std::string input;
    std::string output;
  };
  const Case cases[] = {
      {input, input},
      {input, dir.path() + "/./a.mp4"},
      {input, dir.path() + "//a.mp4"},
      {input, dir.Join("hard.mp4")},
      {dir.Join("hard.mp4"), input},
      {input, dir.Join("soft.mp4")},
      {"file:" + input, input},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input + " -> " + c.output);
    RunResult r = RunTool({"copy", c.input, c.output});
    EXPECT_EQ(HowItEnded(r), "exit 1");
    EXPECT_EQ(r.out, kHeader);
    EXPECT_EQ(LogMessages(r.err),
              std::vector<std::string>{"Failed to create output file: open " + c.output +
                                       ": output is the same file as the input"});
    // The input is written once, before the loop, so each case also depends on the earlier ones
    // having left it whole.
    EXPECT_EQ(ReadFile(input), original);
  }
}

TEST(CopyCommandTest, EqualContentInAnotherFileIsNotTheInput) {
  TempDir dir;
  const std::string input = FixturePath("h264_aac.mp4");
  const std::string output = dir.Join("twin.mp4");
  // Same bytes but a different inode: what counts is the identity of the file, not its content.
  ASSERT_TRUE(WriteFile(output, *ReadFile(input)));
  RunResult r = RunTool({"copy", input, output});
  EXPECT_EQ(HowItEnded(r), "exit 0");
  EXPECT_EQ(ReadFile(output), AsString(ReferencePayloads(input)));
}

TEST(CopyCommandTest, FullDeviceStopsTheCopyWithOneLogEntry) {
  TempDir dir;
  // A short input fills the output buffer only partly: the failure comes at
  // the final flush, after every read. A long one (about 1.5 MB of payload)
  // fails while reading is still under way and stops there.
  struct Case {
    const char* what;
    std::string input;
    bool stops_early;
  };
  const Case cases[] = {
      {"short", FixturePath("h264_aac.mp4"), false},
      {"long", WriteConcatList(dir, 150, false), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string progress = ProgressText(c.input);
    RunResult r = RunTool({"copy", c.input, "/dev/full"});
    EXPECT_EQ(HowItEnded(r), "exit 1");
    // A failure of the final flush also says how much reached the file.
    const std::string message =
        "\nFailed to write output file: write /dev/full: no space left on device";
    // The short copy fails with nothing accepted by the device, hence 0 bytes; the long one fails
    // in a write during the copy, whose message carries no count.
    EXPECT_EQ(LogMessages(r.err),
              std::vector<std::string>{c.stops_early ? message : message + " (0 bytes written)"})
        << r.err;
    const std::string lead = kHeader + CopyingLine(c.input, "/dev/full");
    // Must stop the test on failure, since substr throws when the output is shorter than the lead.
    ASSERT_TRUE(r.out.starts_with(lead)) << r.out;
    const std::string printed = r.out.substr(lead.size());
    if (c.stops_early) {
      // Running totals as far as the copy got, then nothing more.
      ASSERT_FALSE(printed.empty());
      EXPECT_LT(printed.size(), progress.size());
      EXPECT_EQ(printed, progress.substr(0, printed.size()));
      // The next expected character starts a new total, so the output was cut between two totals.
      // Had it stopped at "Written: 327" of 32768, the next character would be '6'.
      EXPECT_EQ(progress[printed.size()], '\r');
    } else {
      EXPECT_EQ(printed, progress);
    }
  }
}

TEST(CopyCommandTest, BytesBeforeAFailedWriteStayInTheFile) {
  TempDir dir;
  struct Case {
    const char* what;
    std::string input;
    uint64_t limit;
    std::string final_flush_suffix;
  };
  const Case cases[] = {
      {"fails at the final flush", FixturePath("h264_aac.mp4"), 4000, " (4000 bytes written)"},
      {"fails mid-copy", WriteConcatList(dir, 150, false), 100000, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string payloads = AsString(ReferencePayloads(c.input));
    // A payload within the limit would never make a write fail.
    ASSERT_GT(payloads.size(), c.limit);
    // Both cases use this name, so the second run starts on the 4000 bytes left by the first and
    // relies on their being truncated.
    const std::string output = dir.Join("limited.bin");
    RunOptions options;
    options.file_size_limit = c.limit;
    RunResult r = RunTool({"copy", c.input, output}, options);
    EXPECT_EQ(HowItEnded(r), "exit 1");
    const std::string message = "\nFailed to write output file: write " + output +
                                ": file too large" + c.final_flush_suffix;
    EXPECT_EQ(LogMessages(r.err), std::vector<std::string>{message}) << r.err;
    EXPECT_EQ(r.out.find(kCompleted), std::string::npos) << r.out;
    // A write that crosses the limit is cut short there and the next one fails, so the file ends
    // exactly at the limit, with the payload in order up to that byte.
    EXPECT_EQ(ReadFile(output), payloads.substr(0, c.limit));
  }
}

TEST(CopyCommandTest, ReadFailureMidwayKeepsWhatWasCopied) {
  // The concat demuxer plays the first file, then fails to open the second.
  TempDir dir;
  const std::string input = WriteConcatList(dir, 1, true);
  const std::string output = dir.Join("out.bin");
  // The reference is read from the same broken list, so it holds the packets that came before the
  // failure.
  const std::vector<std::byte> payloads = ReferencePayloads(input);
  ASSERT_FALSE(payloads.empty());

  RunResult r = RunTool({"copy", input, output});
  EXPECT_EQ(HowItEnded(r), "exit 1");
  // Every packet of the first file is reported, but kCompleted must not follow.
  EXPECT_EQ(r.out, kHeader + CopyingLine(input, output) + ProgressText(input));
  // The message begins with a line feed: the date and time stand alone on
  // the first line of the entry.
  EXPECT_EQ(LogMessages(r.err), std::vector<std::string>{"\nError reading stream: ReadPacket: "
                                                         "failed to read packet (code: -2)"})
      << r.err;
  // A payload this short only partly fills the output buffer, so finding it in the file shows that
  // held bytes are flushed even when reading fails.
  EXPECT_EQ(ReadFile(output), AsString(payloads));
}

}  // namespace
}  // namespace reelsift::cli::test
