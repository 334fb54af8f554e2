// `reelsift scan` end to end: the built tool as a child process on trees and
// lists made here from the test media, with every line it prints checked
// against the record schema.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include "reelsift/scan/record.h"
#include "tests/cli/golden.h"
#include "tests/cli/scan_child.h"
#include "tests/support/file_contents.h"
#include "tests/support/fixture_path.h"
#include "tests/support/process_log_lines.h"
#include "tests/support/temp_dir.h"

namespace reelsift::cli::test {
namespace {

namespace fs = std::filesystem;
using ::reelsift::testing::FixturePath;
using ::reelsift::testing::LogMessages;
using ::reelsift::testing::LogStamps;
using ::reelsift::testing::ReadFile;
using ::reelsift::testing::RunOptions;
using ::reelsift::testing::RunTool;
using ::reelsift::testing::Sink;
using ::reelsift::testing::TempDir;
using ::reelsift::testing::TestDataDir;
using ::reelsift::testing::TestNameOf;
using ::reelsift::testing::WriteFile;
// "exit 0", "signal 9", ... for EXPECT_EQ.
std::string Outcome(const RunResult& r) { return ::reelsift::testing::HowItEnded(r); }
using std::chrono::milliseconds;

// Sanitizer builds run the scan without its address-space cap, which their
// shadow memory cannot live under; the memory cases are skipped there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryCapLifted = true;
#else
constexpr bool kMemoryCapLifted = false;
#endif

// The timeout of scans whose odd inputs are made to stall for ever (a FIFO
// whose writer stays silent): the stalled inputs reach it whatever the
// machine, and a good fixture's description, a fraction of a second under
// TSan on loaded cores, never comes near it.
constexpr const char* kStallTimeout = "10";

const std::string kUsageLine =
    "Usage: reelsift scan [--jobs N] [--timeout SECONDS] [--max-memory MIB] [--files-from FILE] "
    "[--frames] [--keyframes] [--first-frame] [--verify[=structure|payload|decode]] "
    "[--decode-threads N] "
    "[--catalog FILE [--changes] [--accept]] "
    "[-0] "
    "[--] "
    "PATH...\n";

void Copy(const std::string& fixture, const std::string& to) {
  fs::copy_file(FixturePath(fixture), to, fs::copy_options::overwrite_existing);
}

// The summary is the last (here: only) entry of the process log.
std::string Summary(const RunResult& r) {
  std::vector<std::string> messages = LogMessages(r.err);
  return messages.empty() ? "" : messages.back();
}

// Path and stage of every record; a path printed twice shows twice.
using Stages = std::multimap<std::string, std::string>;
Stages StagesByPath(const std::string& out) {
  Stages stages;
  for (const ParsedRecord& record : Records(out)) stages.emplace(record.path, record.stage);
  return stages;
}

// A tree of good, broken and non-media files with the awkward kinds of
// entry a walk meets, and the outcome each walked path must have ("" for
// described).
struct MixedTree {
  TempDir dir;
  Stages expected;

  MixedTree() {
    const std::string& root = dir.path();
    fs::create_directories(root + "/good/deeper");
    fs::create_directories(root + "/broken");
    fs::create_directories(root + "/empty");
    Copy("h264_aac.mp4", root + "/good/a.mp4");
    Copy("audio_stereo.mp3", root + "/good/b.mp3");
    Copy("audio_stereo.mp3", root + "/good.mp3");
    Copy("three_streams.mkv", root + "/good/deeper/c.mkv");
    Copy("garbage.bin", root + "/broken/garbage.bin");
    Copy("truncated.mp4", root + "/broken/truncated.mp4");
    std::string whole = *ReadFile(FixturePath("mpeg2_mp2.ts"));
    WriteFile(root + "/broken/empty.ts", "");
    WriteFile(root + "/broken/half.ts", whole.substr(0, 700));
    WriteFile(root + "/notes.txt", "not media at all\n");
    // A name that is not UTF-8.
    Copy("vp9.webm", root + "/good/\xff\xfe clip.webm");
    fs::create_symlink("good/a.mp4", root + "/link-to-file.mp4");
    fs::create_directory_symlink("good", root + "/link-to-dir");
    fs::create_symlink("nowhere.mp4", root + "/dangling.mp4");
    EXPECT_EQ(mkfifo((root + "/fifo").c_str(), 0600), 0);

    expected = {
        {root + "/broken/empty.ts", "open"}, {root + "/broken/garbage.bin", "open"},
        {root + "/broken/half.ts", ""},      {root + "/broken/truncated.mp4", "open"},
        {root + "/dangling.mp4", "walk"},    {root + "/good/\xff\xfe clip.webm", ""},
        {root + "/good/a.mp4", ""},          {root + "/good/b.mp3", ""},
        {root + "/good/deeper/c.mkv", ""},   {root + "/good.mp3", ""},
        {root + "/link-to-file.mp4", ""},    {root + "/notes.txt", "open"},
    };
  }
};

TEST(ScanToolTest, TreeOfMixedFilesGivesOneValidLinePerFile) {
  MixedTree tree;
  for (const char* jobs : {"1", "4"}) {
    SCOPED_TRACE(std::string("--jobs ") + jobs);
    RunResult r = RunScan({"--jobs", jobs, "--timeout", "20", tree.dir.path()});
    EXPECT_EQ(Outcome(r), "exit 1");  // some inputs fail
    EXPECT_EQ(SchemaProblems(r.out), "");
    EXPECT_EQ(StagesByPath(r.out), tree.expected);
    // Nothing but the summary on standard error: FFmpeg's diagnostics went
    // into the records.
    EXPECT_EQ(LogMessages(r.err).size(), 1u) << r.err;
    EXPECT_EQ(LogStamps(r.err).size(), 1u) << r.err;
    // Not a terminal: no live line either.
    EXPECT_EQ(r.err.find('\r'), std::string::npos);
    EXPECT_EQ(r.err.find("moov atom not found"), std::string::npos);
    EXPECT_NE(r.out.find("moov atom not found"), std::string::npos);
    EXPECT_TRUE(Summary(r).starts_with("scan: 12 inputs in ")) << Summary(r);
    EXPECT_TRUE(Summary(r).ends_with(" s: 7 described, 5 failed, 0 timed out, 0 crashed"))
        << Summary(r);
  }
}

TEST(ScanToolTest, OneWorkerWritesTheWalkInSortedDepthFirstOrder) {
  MixedTree tree;
  RunResult r = RunScan({"--jobs", "1", tree.dir.path()});
  // Each directory's names bytewise ("good" before "good.mp3", so its
  // files come first although '.' sorts before '/'; 0xff after letters),
  // a directory walked where its name falls.
  const std::string& root = tree.dir.path();
  const std::vector<std::string> expected = {
      root + "/broken/empty.ts",   root + "/broken/garbage.bin",
      root + "/broken/half.ts",    root + "/broken/truncated.mp4",
      root + "/good/a.mp4",        root + "/good/b.mp3",
      root + "/good/deeper/c.mkv", root + "/good/\xff\xfe clip.webm",
      root + "/good.mp3",          root + "/link-to-file.mp4",
      root + "/notes.txt",
  };
  // A walk failure needs no worker and is printed at once, ahead of inputs
  // still being described; the others come in the walk's order.
  std::vector<std::string> order;
  for (const ParsedRecord& record : Records(r.out)) {
    if (record.stage != "walk") order.push_back(record.path);
  }
  EXPECT_EQ(order, expected);
}

TEST(ScanToolTest, NamedInputsAreDescribedWhateverTheirKind) {
  TempDir dir;
  Copy("h264_aac.mp4", dir.Join("a.mp4"));
  struct Case {
    std::vector<std::string> args;
    Stages expected;
    std::string outcome;
  };
  const Case cases[] = {
      {.args = {dir.Join("a.mp4")}, .expected = {{dir.Join("a.mp4"), ""}}, .outcome = "exit 0"},
      // Named twice, described twice: the list is the user's.
      {.args = {dir.Join("a.mp4"), dir.Join("a.mp4")},
       .expected = {{dir.Join("a.mp4"), ""}, {dir.Join("a.mp4"), ""}},
       .outcome = "exit 0"},
      {.args = {dir.Join("missing.mp4")},
       .expected = {{dir.Join("missing.mp4"), "walk"}},
       .outcome = "exit 1"},
      // A file named like a URL scheme that exists is a file.
      {.args = {"file:" + dir.Join("a.mp4")},
       .expected = {{"file:" + dir.Join("a.mp4"), ""}},
       .outcome = "exit 0"},
      {.args = {"nosuchprotocol://x/y.mp4"},
       .expected = {{"nosuchprotocol://x/y.mp4", "open"}},
       .outcome = "exit 1"},
      {.args = {"/dev/null"}, .expected = {{"/dev/null", "open"}}, .outcome = "exit 1"},
      // A directory named with a trailing slash gives its files' names
      // without a doubled slash.
      {.args = {dir.path() + "/"}, .expected = {{dir.Join("a.mp4"), ""}}, .outcome = "exit 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    RunResult r = RunScan(c.args);
    EXPECT_EQ(Outcome(r), c.outcome);
    EXPECT_EQ(SchemaProblems(r.out), "");
    EXPECT_EQ(StagesByPath(r.out), c.expected);
  }
  // An empty directory has no inputs, and none failed.
  TempDir empty;
  RunResult r = RunScan({empty.path()});
  EXPECT_EQ(Outcome(r), "exit 0");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(Summary(r).ends_with(" s: 0 described, 0 failed, 0 timed out, 0 crashed"));
}

// --frames puts the frame facts on every stream of every described input,
// through the workers, and a plain scan none; both carry the bytes read,
// and so do the inputs FFmpeg opened and gave up on. An MP4's facts come
// from its index, with --keyframes too, which lists the video's keyframes
// and reads them at most once more.
TEST(ScanToolTest, FramesPutsFrameFactsOnEveryStreamAndAPlainScanNone) {
  MixedTree tree;
  const std::string mp4 = tree.dir.path() + "/good/a.mp4";
  struct Mode {
    const char* option;  // none for a plain scan
    const char* source;
  };
  const Mode modes[] = {{.option = nullptr, .source = nullptr},
                        {.option = "--frames", .source = "index"},
                        {.option = "--keyframes", .source = "index"}};
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.option != nullptr ? mode.option : "plain");
    std::vector<std::string> args = {"--jobs", "2", "--timeout", "20"};
    if (mode.option != nullptr) args.push_back(mode.option);
    args.push_back(tree.dir.path());
    RunResult r = RunScan(args);
    EXPECT_EQ(Outcome(r), "exit 1");  // some inputs fail
    EXPECT_EQ(SchemaProblems(r.out), "");
    EXPECT_EQ(StagesByPath(r.out), tree.expected);
    int described = 0;
    for (const ParsedRecord& record : Records(r.out)) {
      SCOPED_TRACE(record.path);
      const nlohmann::json line = nlohmann::json::parse(record.line);
      if (!record.stage.empty()) {
        // What FFmpeg read before it gave up on a file it opened; nothing
        // for one it never reached.
        if (record.stage == "open" || record.stage == "probe") {
          ASSERT_TRUE(line.contains("bytes_read"));
          EXPECT_EQ(line["bytes_read"], line["size"]);
        } else {
          EXPECT_FALSE(line.contains("bytes_read"));
        }
        continue;
      }
      ++described;
      ASSERT_TRUE(line.contains("bytes_read"));
      EXPECT_GT(line["bytes_read"].get<int64_t>(), 0);
      for (const nlohmann::json& stream : line["streams"]) {
        EXPECT_EQ(stream.contains("frames"), mode.source != nullptr) << stream.dump();
      }
      if (mode.source != nullptr && record.path == mp4) {
        const nlohmann::json& video = line["streams"][0]["frames"];
        EXPECT_EQ(video["packets"], 25);  // one second at 25 frames a second
        EXPECT_EQ(video["keyframes"], 1);
        EXPECT_EQ(video["span_us"], 1'000'000);
        EXPECT_EQ(video["source"], mode.source);
        const bool listed = std::string_view(mode.option) == "--keyframes";
        EXPECT_EQ(video.contains("keyframe_pts"), listed);
        if (listed) {
          // The keyframes, read on their own, at most once more.
          EXPECT_LE(line["bytes_read"].get<int64_t>(),
                    line["size"].get<int64_t>() + video["bytes"].get<int64_t>());
          EXPECT_EQ(video["keyframe_pts"], nlohmann::json::array({0}));
          EXPECT_FALSE(line["streams"][1]["frames"].contains("keyframe_pts"));  // audio
        }
      }
    }
    EXPECT_EQ(described, 7);
  }
}

// --verify adds its object, to failed inputs too, and leaves the rest of
// the record as a plain scan writes it; the summary counts the verdicts.
// --first-frame adds a decoded frame's facts to each video stream and
// nothing else; a plain scan writes none.
TEST(ScanToolTest, FirstFrameAddsTheDecodedFrameToVideoOnly) {
  TempDir dir;
  for (const char* name : {"hdr10_hevc.mkv", "h264_aac.mp4"}) {
    const std::optional<std::string> bytes = ReadFile(FixturePath(name));
    ASSERT_TRUE(bytes.has_value());
    dir.Write(name, *bytes);
  }
  RunResult plain = RunScan({"--jobs", "1", dir.path()});
  RunResult first = RunScan({"--jobs", "1", "--first-frame", dir.path()});
  EXPECT_EQ(Outcome(first), "exit 0");
  EXPECT_EQ(SchemaProblems(first.out), "");
  const std::vector<ParsedRecord> a = Records(plain.out);
  const std::vector<ParsedRecord> b = Records(first.out);
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 2u);
  for (size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE(b[i].path);
    nlohmann::json x = nlohmann::json::parse(a[i].line);
    nlohmann::json y = nlohmann::json::parse(b[i].line);
    for (nlohmann::json& stream : x["streams"]) EXPECT_FALSE(stream.contains("first_frame"));
    for (nlohmann::json& stream : y["streams"]) {
      EXPECT_EQ(stream.contains("first_frame"), stream["type"] == "video");
      if (stream["type"] == "video") {
        EXPECT_EQ(stream["first_frame"]["decoded"], true);
      }
      stream.erase("first_frame");
    }
    for (nlohmann::json* line : {&x, &y}) {
      line->erase("bytes_read");
      line->erase("diagnostics");
    }
    EXPECT_EQ(x, y);
  }
}

TEST(ScanToolTest, VerifyAddsAVerdictAndLeavesThePlainRecordAlone) {
  TempDir dir;
  const std::optional<std::string> whole = ReadFile(FixturePath("h264_aac_faststart.mp4"));
  ASSERT_TRUE(whole.has_value());
  dir.Write("a_whole.mp4", *whole);
  dir.Write("b_cut.mp4", whole->substr(0, whole->size() / 2));
  dir.Write("c_garbage.bin", "not media at all");
  RunResult plain = RunScan({"--jobs", "1", dir.path()});
  RunResult verified = RunScan({"--jobs", "1", "--verify", dir.path()});
  EXPECT_EQ(Outcome(verified), "exit 1");  // the garbage fails
  EXPECT_EQ(SchemaProblems(verified.out), "");
  const std::vector<ParsedRecord> a = Records(plain.out);
  const std::vector<ParsedRecord> b = Records(verified.out);
  ASSERT_EQ(a.size(), 3u);
  ASSERT_EQ(b.size(), 3u);
  const char* verdicts[] = {"intact", "truncated", "unreadable"};
  for (size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE(b[i].path);
    nlohmann::json x = nlohmann::json::parse(a[i].line);
    nlohmann::json y = nlohmann::json::parse(b[i].line);
    ASSERT_TRUE(y.contains("verify"));
    EXPECT_EQ(y["verify"]["level"], "structure");
    EXPECT_EQ(y["verify"]["verdict"], verdicts[i]);
    // The pass reads more than a plain probe and may log more.
    for (nlohmann::json* line : {&x, &y}) {
      line->erase("verify");
      line->erase("bytes_read");
      line->erase("diagnostics");
      if (line->contains("streams")) {
        for (nlohmann::json& stream : (*line)["streams"]) stream.erase("frames");
      }
    }
    EXPECT_EQ(x, y);
  }
  const std::vector<std::string> log = LogMessages(verified.err);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(),
            "scan: verify structure: 1 intact, 1 truncated, 0 damaged, 1 unreadable, 0 unchecked");
  for (const std::string& line : LogMessages(plain.err)) {
    EXPECT_EQ(line.find("verify"), std::string::npos) << line;
  }
}

TEST(ScanToolTest, DescribedRecordCarriesTheSizeAndNamesFromFFmpeg) {
  RunResult r = RunScan({FixturePath("h264_aac.mp4")});
  ASSERT_EQ(Outcome(r), "exit 0");
  EXPECT_EQ(SchemaProblems(r.out), "");
  EXPECT_TRUE(r.out.starts_with("{\"path\":\"" + FixturePath("h264_aac.mp4") + "\",\"size\":" +
                                std::to_string(fs::file_size(FixturePath("h264_aac.mp4")))))
      << r.out;
  for (const char* part : {"\"codec_long_name\":\"H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10\"",
                           "\"channel_layout\":\"stereo\"", "\"pixel_format\":\"yuv420p\""}) {
    EXPECT_NE(r.out.find(part), std::string::npos) << part;
  }
}

TEST(ScanToolTest, FilesFromReadsNamesByLineOrByNul) {
  TempDir dir;
  Copy("h264_aac.mp4", dir.Join("with space.mp4"));
  Copy("audio_stereo.mp3", dir.Join("new\nline.mp3"));
  Copy("garbage.bin", dir.Join("g.bin"));
  const std::string a = dir.Join("with space.mp4");
  const std::string b = dir.Join("new\nline.mp3");
  const std::string g = dir.Join("g.bin");
  TempDir lists;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string list;
    bool on_stdin;
    Stages expected;
  };
  const Case cases[] = {
      // Empty lines skipped, the last name needs no line feed.
      {.name = "lines",
       .args = {},
       .list = "\n" + a + "\n\n" + g,
       .on_stdin = false,
       .expected = {{a, ""}, {g, "open"}}},
      {.name = "lines on stdin",
       .args = {},
       .list = a + "\n" + g + "\n",
       .on_stdin = true,
       .expected = {{a, ""}, {g, "open"}}},
      // With -0 a line feed is part of a name.
      {.name = "nul",
       .args = {"-0"},
       .list = a + '\0' + b + '\0' + '\0',
       .on_stdin = false,
       .expected = {{a, ""}, {b, ""}}},
      {.name = "nul on stdin",
       .args = {"-0"},
       .list = b + '\0' + g,
       .on_stdin = true,
       .expected = {{b, ""}, {g, "open"}}},
      // Arguments and a list together; a listed directory is walked.
      // g.bin twice: once as the argument, once from the walked directory.
      {.name = "with paths",
       .args = {g},
       .list = dir.path(),
       .on_stdin = false,
       .expected = {{a, ""}, {b, ""}, {g, "open"}, {g, "open"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    std::optional<std::string> input;
    if (c.on_stdin) {
      args.insert(args.end(), {"--files-from", "-"});
      input = c.list;
    } else {
      std::string list = lists.Join(TestNameOf(c.name));
      WriteFile(list, c.list);
      args.insert(args.end(), {"--files-from", list});
    }
    RunResult r = RunScan(args, input);
    EXPECT_EQ(SchemaProblems(r.out), "");
    EXPECT_EQ(StagesByPath(r.out), c.expected);
  }
}

TEST(ScanToolTest, FilesFromOfAMissingFileIsAFailedRun) {
  TempDir dir;
  RunResult r = RunScan({"--files-from", dir.Join("missing.list")});
  EXPECT_EQ(Outcome(r), "exit 2");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(LogMessages(r.err),
            std::vector<std::string>{"Failed to open the file list: open " +
                                     dir.Join("missing.list") + ": no such file or directory"});
}

TEST(ScanToolTest, UnusableCommandLinesPrintTheUsageLineAndExit1) {
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  };
  const Case cases[] = {
      {.args = {}, .reason = "scan: no input given"},
      {.args = {"-0"}, .reason = "scan: no input given"},
      {.args = {"--jobs", "0", "x"}, .reason = "scan: --jobs takes a whole number from 1 to 1024"},
      {.args = {"--jobs", "-1", "x"}, .reason = "scan: --jobs takes a whole number from 1 to 1024"},
      {.args = {"--jobs", "2x", "x"}, .reason = "scan: --jobs takes a whole number from 1 to 1024"},
      {.args = {"--jobs", "1025", "x"},
       .reason = "scan: --jobs takes a whole number from 1 to 1024"},
      {.args = {"--jobs=", "x"}, .reason = "scan: --jobs takes a whole number from 1 to 1024"},
      {.args = {"x", "--jobs"}, .reason = "scan: --jobs needs a value"},
      {.args = {"--timeout", "0", "x"},
       .reason = "scan: --timeout takes seconds above 0, at most 86400"},
      {.args = {"--timeout", "1e6", "x"},
       .reason = "scan: --timeout takes seconds above 0, at most 86400"},
      {.args = {"--timeout", "0x1p3", "x"},
       .reason = "scan: --timeout takes seconds above 0, at most 86400"},
      {.args = {"--timeout", "1e", "x"},
       .reason = "scan: --timeout takes seconds above 0, at most 86400"},
      {.args = {"--timeout", ".5", "x"},
       .reason = "scan: --timeout takes seconds above 0, at most 86400"},
      {.args = {"--timeout", "inf", "x"},
       .reason = "scan: --timeout takes seconds above 0, at most 86400"},
      {.args = {"--timeout", "86401", "x"},
       .reason = "scan: --timeout takes seconds above 0, at most 86400"},
      {.args = {"--max-memory", "0", "x"},
       .reason = "scan: --max-memory takes a whole number of MiB from 1 to 1048576"},
      {.args = {"--max-memory", "1.5", "x"},
       .reason = "scan: --max-memory takes a whole number of MiB from 1 to 1048576"},
      {.args = {"--files-from"}, .reason = "scan: --files-from needs a value"},
      {.args = {"--files-from", ""}, .reason = "scan: --files-from needs a file name"},
      {.args = {"--files-from", "a", "--files-from", "b"},
       .reason = "scan: --files-from may be given once"},
      {.args = {"--job", "2", "x"}, .reason = "scan: unknown option --job"},
      {.args = {"-j", "2", "x"}, .reason = "scan: unknown option -j"},
      {.args = {"-h"}, .reason = "scan: unknown option -h"},
      {.args = {"--helpful"}, .reason = "scan: unknown option --helpful"},
      // A switch, with no value to take.
      {.args = {"--frames=1", "x"}, .reason = "scan: unknown option --frames=1"},
      {.args = {"--verify=full", "x"},
       .reason = "scan: --verify takes the level structure, payload or decode"},
      {.args = {"--decode-threads", "0", "x"},
       .reason = "scan: --decode-threads takes a whole number from 1 to 255"},
      {.args = {"--verify=", "x"},
       .reason = "scan: --verify takes the level structure, payload or decode"},
      {.args = {""}, .reason = "scan: an empty path is no input"},
  };
  for (const Case& c : cases) {
    std::string trace = "reelsift scan";
    for (const std::string& a : c.args) trace += " '" + a + "'";
    SCOPED_TRACE(trace);
    RunResult r = RunScan(c.args);
    EXPECT_EQ(Outcome(r), "exit 1");
    EXPECT_EQ(r.out, kUsageLine);
    EXPECT_EQ(LogMessages(r.err), std::vector<std::string>{c.reason});
  }
}

TEST(ScanToolTest, HelpListsEveryOptionAndExits0) {
  // Wherever it stands before "--", and whatever else is on the line.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"x", "--jobs", "2", "--help"}, {"--help", "--jobs", "0"}}) {
    SCOPED_TRACE(args.back());
    RunResult r = RunScan(args);
    EXPECT_EQ(Outcome(r), "exit 0");
    ExpectMatchesGolden("scan-help.txt", r.out);
    EXPECT_EQ(r.err, "");
  }
  // After "--" it is a path like any other.
  RunResult path = RunScan({"--", "--help"});
  EXPECT_EQ(Outcome(path), "exit 1");
  EXPECT_EQ(StagesByPath(path.out), (Stages{{"--help", "walk"}}));
}

TEST(ScanToolTest, VersionNamesTheToolTheSchemaAndFFmpegBuiltAndLoaded) {
  auto dotted = [](unsigned v) {
    return std::to_string(AV_VERSION_MAJOR(v)) + "." + std::to_string(AV_VERSION_MINOR(v)) + "." +
           std::to_string(AV_VERSION_MICRO(v));
  };
  // The test is built against the same headers and loads the same
  // libraries as the tool.
  auto line = [&](const char* name, unsigned loaded, unsigned built) {
    return std::string(name) + " " + dotted(loaded) + " (built with " + dotted(built) + ")\n";
  };
  RunResult r = RunScan({"--version"});
  EXPECT_EQ(Outcome(r), "exit 0");
  EXPECT_EQ(r.out, "reelsift " REELSIFT_VERSION "\nscan record schema " +
                       std::to_string(scan::kScanRecordSchemaVersion) + "\n" +
                       line("libavformat", avformat_version(), LIBAVFORMAT_VERSION_INT) +
                       line("libavcodec", avcodec_version(), LIBAVCODEC_VERSION_INT) +
                       line("libavutil", avutil_version(), LIBAVUTIL_VERSION_INT));
  EXPECT_EQ(r.err, "");
}

TEST(ScanToolTest, OptionsTakeBothFormsAndDoubleDashEndsThem) {
  TempDir dir;
  Copy("h264_aac.mp4", dir.Join("--jobs"));
  Copy("h264_aac.mp4", dir.Join("-0"));
  // After "--", words that look like options are paths.
  RunResult r = RunScan(
      {"--jobs=2", "--timeout=20.5", "--max-memory=1024", "--", dir.Join("--jobs"), dir.Join("-0")},
      std::nullopt);
  EXPECT_EQ(Outcome(r), "exit 0");
  EXPECT_EQ(StagesByPath(r.out), (Stages{{dir.Join("--jobs"), ""}, {dir.Join("-0"), ""}}));
  // Relative names too, run from the directory itself: a lone "-" is a
  // file's name, not standard input.
  Copy("audio_stereo.mp3", dir.Join("-"));
  RunOptions in_dir;
  in_dir.cwd = dir.path();
  RunResult relative = RunTool({"scan", "-", "--", "-0"}, in_dir);
  EXPECT_EQ(Outcome(relative), "exit 0") << relative.err;
  EXPECT_EQ(SchemaProblems(relative.out), "");
  EXPECT_EQ(StagesByPath(relative.out), (Stages{{"-", ""}, {"-0", ""}}));
}

TEST(ScanToolTest, FifoWithASilentWriterTimesOutAndTheScanGoesOn) {
  TempDir dir;
  ASSERT_EQ(mkfifo(dir.Join("fifo").c_str(), 0600), 0);
  // The test holds the writing end open and sends nothing: the demuxer
  // waits for bytes that never come.
  Child writer("/bin/sh", {"-c", "exec sleep infinity > \"$0\"", dir.Join("fifo")});
  // A second FIFO has no writer at all: opening it blocks.
  ASSERT_EQ(mkfifo(dir.Join("nobody").c_str(), 0600), 0);
  // A scan that waited on either for ever would meet the runner's watchdog.
  RunResult r = RunScan({"--jobs", "2", "--timeout", kStallTimeout, dir.Join("fifo"),
                         dir.Join("nobody"), FixturePath("h264_aac.mp4")});
  EXPECT_EQ(Outcome(r), "exit 1");
  EXPECT_EQ(SchemaProblems(r.out), "");
  EXPECT_EQ(StagesByPath(r.out), (Stages{{dir.Join("fifo"), "timeout"},
                                         {dir.Join("nobody"), "timeout"},
                                         {FixturePath("h264_aac.mp4"), ""}}));
  EXPECT_NE(r.out.find("\"message\":\"no result within " + std::string(kStallTimeout) + " s\""),
            std::string::npos);
  EXPECT_TRUE(Summary(r).ends_with("1 described, 0 failed, 2 timed out, 0 crashed")) << Summary(r);
}

// The inputs in fuzz/known-ffmpeg without their leading flag byte: real
// files that take FFmpeg 5.1 seconds and gigabytes.
std::string KnownInput(const TempDir& dir, const std::string& name) {
  std::string bytes = *ReadFile(REELSIFT_SOURCE_DIR "/fuzz/known-ffmpeg/" + name);
  std::string path = dir.Join(name + ".media");
  WriteFile(path, bytes.substr(1));
  return path;
}

// A known input behind a FIFO whose writer sends all its bytes and then
// stays open and silent: FFmpeg does all the work those bytes ask of it
// and then waits for more that never come, so the input ends at its
// timeout however fast FFmpeg or the machine is.
class StalledKnownInput {
 public:
  StalledKnownInput(const TempDir& dir, const std::string& name) : path_(dir.Join(name + ".fifo")) {
    const std::string bytes = KnownInput(dir, name);
    EXPECT_EQ(mkfifo(path_.c_str(), 0600), 0);
    writer_ = std::make_unique<Child>(
        "/bin/sh", std::vector<std::string>{
                       "-c", "exec > \"$0\" && cat \"$1\" && exec sleep infinity", path_, bytes});
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::unique_ptr<Child> writer_;
};

// An odd input and a good one: the good one is described, the other ends
// in one of `stages`. One worker, so the good input runs after the odd
// one's worker has ended (and has been replaced).
void ExpectTheOddInputEndsIn(const std::vector<std::string>& options, const std::string& input,
                             const std::vector<std::string>& stages) {
  std::vector<std::string> args = {"--jobs", "1"};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(input);
  args.push_back(FixturePath("h264_aac.mp4"));
  RunResult r = RunScan(args);
  EXPECT_EQ(Outcome(r), "exit 1");
  EXPECT_EQ(SchemaProblems(r.out), "");
  std::map<std::string, ParsedRecord> records = RecordsByPath(r.out);
  EXPECT_EQ(records.size(), 2u);
  EXPECT_EQ(records[FixturePath("h264_aac.mp4")].stage, "");
  const std::string& stage = records[input].stage;
  EXPECT_NE(std::find(stages.begin(), stages.end(), stage), stages.end()) << stage << "\n" << r.out;
}

TEST(ScanToolTest, SlowAndMemoryHungryInputsEndAtTheirTimeout) {
  TempDir dir;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;
  };
  // Each worker does all of FFmpeg's work on the input's bytes, then waits
  // on the FIFO until its timeout comes.
  const StalledKnownInput slow(dir, "mov-fragment-slow.seek");
  const StalledKnownInput hungry(dir, "mov-trun-76m-samples-oom.pipe");
  const Case cases[] = {
      // The mov demuxer's slow path over movie fragments.
      {.name = "slow file", .args = {"--timeout", kStallTimeout}, .input = slow.path()},
      // About 2.5 GB inside FFmpeg, under the cap: the timeout ends it, not
      // the memory.
      {.name = "hungry file, memory to spare",
       .args = {"--timeout", kStallTimeout, "--max-memory", "4096"},
       .input = hungry.path()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectTheOddInputEndsIn(c.args, c.input, {"timeout"});
  }
}

TEST(ScanToolTest, MemoryHungryInputsEndAtTheMemoryCap) {
  if (kMemoryCapLifted) {
    // A sanitizer's shadow memory cannot live under an address-space cap,
    // so the scan lifts it and FFmpeg would take its full 2.5 GB.
    GTEST_SKIP() << "the memory cap is lifted under a sanitizer";
  }
  TempDir dir;
  // Under a 256 MiB cap FFmpeg's allocation fails, or the worker ends out
  // of memory in the project's code.
  for (const char* name : {"mov-trun-84m-samples-oom.seek", "mov-trun-76m-samples-oom.pipe"}) {
    SCOPED_TRACE(name);
    ExpectTheOddInputEndsIn({"--timeout", "20", "--max-memory", "256"}, KnownInput(dir, name),
                            {"memory"});
  }
}

TEST(ScanToolTest, WorkerKilledFromOutsideCostsOnlyItsCurrentInput) {
  TempDir dir;
  const std::string fifo = dir.Join("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A silent writer, so the worker gets the FIFO open and then waits.
  Child writer("/bin/sh", {"-c", "exec sleep 60 > \"$0\"", fifo});
  std::vector<std::string> args = {"scan", "--jobs", "2", "--timeout", "60", fifo};
  for (const char* f : {"h264_aac.mp4", "audio_stereo.mp3", "vp9.webm"}) {
    args.push_back(FixturePath(f));
  }
  Child scan(REELSIFT_TOOL, args);
  // Found through /proc, as an outside party would: the worker holding the
  // FIFO open.
  pid_t worker = scan.WaitForChildWithOpen(fifo, milliseconds(20'000));
  ASSERT_GT(worker, 0);
  ASSERT_EQ(kill(worker, SIGKILL), 0);
  RunResult r = scan.Finish(milliseconds(30'000));
  EXPECT_EQ(Outcome(r), "exit 1");
  EXPECT_EQ(SchemaProblems(r.out), "");
  EXPECT_EQ(StagesByPath(r.out), (Stages{{fifo, "crash"},
                                         {FixturePath("h264_aac.mp4"), ""},
                                         {FixturePath("audio_stereo.mp3"), ""},
                                         {FixturePath("vp9.webm"), ""}}));
  EXPECT_NE(r.out.find("\"message\":\"worker ended by signal 9 (killed)\""), std::string::npos);
  EXPECT_TRUE(Summary(r).ends_with("3 described, 0 failed, 0 timed out, 1 crashed")) << Summary(r);
}

TEST(ScanToolTest, StopSignalEndsTheScanPromptlyOnALineBoundary) {
  struct Case {
    int signal;
    std::string outcome;
  };
  const Case cases[] = {
      {.signal = SIGINT, .outcome = "exit 130"},
      {.signal = SIGTERM, .outcome = "exit 143"},
      {.signal = SIGHUP, .outcome = "exit 129"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome);
    TempDir dir;
    // Two FIFOs with silent writers hold two of three workers; the third
    // writes lines for the good files meanwhile, named by a list without
    // end, so the scan is midway whenever the signal comes.
    std::vector<std::string> fifos = {dir.Join("fifo0"), dir.Join("fifo1")};
    std::vector<std::unique_ptr<Child>> writers;
    const std::string list = dir.Join("names.fifo");
    ASSERT_EQ(mkfifo(list.c_str(), 0600), 0);
    std::vector<std::string> args = {"scan", "--jobs",       "3", "--timeout",
                                     "60",   "--files-from", list};
    for (const std::string& fifo : fifos) {
      ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
      writers.push_back(std::make_unique<Child>(
          "/bin/sh", std::vector<std::string>{"-c", "exec sleep infinity > \"$0\"", fifo}));
      args.push_back(fifo);
    }
    Child names("/bin/sh", {"-c", "exec yes \"$1\" > \"$0\"", list, FixturePath("h264_aac.mp4")});
    Child scan(REELSIFT_TOOL, args);
    for (const std::string& fifo : fifos) {
      ASSERT_GT(scan.WaitForChildWithOpen(fifo, milliseconds(20'000)), 0) << fifo;
    }
    std::vector<pid_t> workers = scan.Children();
    ASSERT_EQ(kill(scan.pid(), c.signal), 0);
    // Left alone, the scan would wait out the FIFOs' 60 s timeouts: the
    // watchdog, far longer than a prompt end, tells the two apart.
    RunResult r = scan.Finish(milliseconds(30'000));
    EXPECT_EQ(Outcome(r), c.outcome);
    EXPECT_TRUE(r.out.empty() || r.out.back() == '\n');
    EXPECT_EQ(SchemaProblems(r.out), "");
    // No FIFO got a record: the scan stopped, nothing crashed or timed out.
    for (const ParsedRecord& record : Records(r.out)) EXPECT_EQ(record.stage, "") << record.path;
    // The workers ended with it.
    for (pid_t w : workers) EXPECT_NE(kill(w, 0), 0) << "worker " << w << " still there";
    EXPECT_TRUE(Summary(r).starts_with("scan: ")) << r.err;
  }
}

// On a terminal, standard error gets the live line, redrawn in place and
// wiped before the summary; standard output still gets only records.
TEST(ScanToolTest, LiveLineOnlyOnATerminal) {
  // Standard output to /dev/null: only standard error is the terminal.
  RunOptions options;
  options.stdout_mode = Sink::kFile;
  options.stdout_path = "/dev/null";
  options.stderr_mode = Sink::kTerminal;
  RunResult r = RunTool({"scan", "--jobs", "2", TestDataDir()}, options);
  const std::string& err = r.err;
  EXPECT_TRUE(r.exited) << Outcome(r) << ": " << err;
  EXPECT_NE(err.find("\rfound "), std::string::npos) << err;
  EXPECT_NE(err.find(" files/s"), std::string::npos) << err;
  // The summary comes last, its date and time at the start of a wiped line.
  size_t summary = err.rfind(" scan: ");
  size_t last_draw = err.rfind("files/s");
  ASSERT_NE(summary, std::string::npos) << err;
  ASSERT_LT(last_draw + 7, summary - 19) << err;
  std::string wipe = err.substr(last_draw + 7, summary - 19 - (last_draw + 7));
  EXPECT_TRUE(wipe.ends_with('\r')) << err;
  EXPECT_EQ(wipe.find_first_not_of(" \r"), std::string::npos) << err;
}

// On a narrow terminal the live line is cut to its width, so a redraw
// never wraps onto a new line and scrolls the screen.
TEST(ScanToolTest, LiveLineFitsANarrowTerminal) {
  RunOptions options;
  options.stdout_mode = Sink::kFile;
  options.stdout_path = "/dev/null";
  options.stderr_mode = Sink::kTerminal;
  options.terminal_columns = 20;
  RunResult r = RunTool({"scan", "--jobs", "2", TestDataDir()}, options);
  EXPECT_TRUE(r.exited) << Outcome(r) << ": " << r.err;
  const size_t summary = r.err.rfind(" scan: ");
  ASSERT_NE(summary, std::string::npos) << r.err;
  const std::string drawings = r.err.substr(0, summary - 19);
  ASSERT_NE(drawings.find("\rfound "), std::string::npos) << r.err;
  EXPECT_EQ(drawings.find('\n'), std::string::npos) << r.err;
  size_t start = 0;
  while (start < drawings.size()) {
    size_t end = drawings.find('\r', start);
    if (end == std::string::npos) end = drawings.size();
    EXPECT_LE(end - start, 19u) << "\"" << drawings.substr(start, end - start) << "\"";
    start = end + 1;
  }
}

// The file list is the unit of distribution: sharding it with GNU parallel
// and scanning each shard gives the same records as one scan of the list.
TEST(ScanToolTest, ShardedScansTogetherEqualOneScan) {
  if (access("/usr/bin/parallel", X_OK) != 0) GTEST_SKIP() << "GNU parallel is not installed";
  MixedTree tree;
  std::string list;
  // Every fixture too, and a name with a line feed, which only -0 carries.
  for (const auto& entry : fs::directory_iterator(TestDataDir())) {
    list += entry.path().string() + '\0';
  }
  Copy("h264_aac.mp4", tree.dir.Join("new\nline.mp4"));
  list += tree.dir.path() + '\0';
  std::string list_path = tree.dir.Join("names.list");
  TempDir lists;
  list_path = lists.Join("names.list");
  WriteFile(list_path, list);

  RunResult one = RunScan({"-0", "--files-from", list_path});
  ASSERT_FALSE(one.timed_out);
  EXPECT_EQ(SchemaProblems(one.out), "");
  // Shards of 3 names each, 4 scans at a time, each with 2 workers.
  Child sharded("/bin/sh",
                {"-c",
                 "/usr/bin/parallel -0 --pipe -N3 --recend '\\0' -j4 \"$0\" scan --jobs 2 -0 "
                 "--files-from - < \"$1\"",
                 REELSIFT_TOOL, list_path});
  RunResult r = sharded.Finish();
  // parallel's status counts the shards that failed: the broken files fail.
  EXPECT_TRUE(r.exited && r.exit_code > 0 && r.exit_code < 100) << Outcome(r);
  EXPECT_EQ(SchemaProblems(r.out), "");
  EXPECT_EQ(SortedLines(r.out), SortedLines(one.out));
  EXPECT_GT(SortedLines(one.out).size(), 25u);
}

}  // namespace
}  // namespace reelsift::cli::test
