// scan --catalog end to end: rescans describe exactly what changed (the
// files a scan opens, seen through inotify), print what a fresh scan
// prints, and --changes says exactly what changed. Kills, concurrent scans
// and unusable catalogs lose nothing.

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/cli/open_watch.h"
#include "tests/cli/scan_child.h"
#include "tests/support/command_output.h"
#include "tests/support/file_contents.h"
#include "tests/support/fixture_path.h"
#include "tests/support/process_log_lines.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_runner.h"

namespace reelsift::cli::test {
namespace {

namespace fs = std::filesystem;
using ::reelsift::testing::FixturePath;
using ::reelsift::testing::HowItEnded;
using ::reelsift::testing::LogMessages;
using ::reelsift::testing::ReadFile;
using ::reelsift::testing::RunOptions;
using ::reelsift::testing::RunTool;
using ::reelsift::testing::Stdin;
using ::reelsift::testing::TempDir;

// Takes the arguments by value, so a list kept by a test (the `rescan` vector below) can be passed
// on without being altered. Scan({"--catalog", c, root}) gives {"scan", "--catalog", c, root}.
std::vector<std::string> Scan(std::vector<std::string> args) {
  args.insert(args.begin(), "scan");
  return args;
}

// A small library: described files, one FFmpeg cannot open, one in a
// subdirectory.
void MakeLibrary(const std::string& root) {
  // Makes `root` and `root`/sub in one call; the copies below need both to exist.
  fs::create_directories(root + "/sub");
  fs::copy_file(FixturePath("h264_aac.mp4"), root + "/a.mp4");
  fs::copy_file(FixturePath("vp9.webm"), root + "/b.webm");
  // Because of this file a scan of the whole library ends with exit 1 even when all else went
  // well. It still gets a record, so the library counts as four records, not three.
  fs::copy_file(FixturePath("garbage.bin"), root + "/bad.bin");
  fs::copy_file(FixturePath("audio_stereo.mp3"), root + "/sub/c.mp3");
}

// What --changes printed: path -> "removed", "moved from X", or "record".
std::map<std::string, std::string> Changes(const std::string& out) {
  std::map<std::string, std::string> changes;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    nlohmann::json j = nlohmann::json::parse(out.substr(start, end - start));
    std::string path = j["path"];
    std::string what = "record";
    if (j.contains("change")) {
      what = j["change"];
      if (what == "moved") what += " from " + j["moved_from"].get<std::string>();
    }
    // emplace keeps the first entry and reports a second one for the same path. Without the check
    // a path reported twice would go unnoticed, as a map holds it once.
    EXPECT_TRUE(changes.emplace(path, what).second) << path << " twice";
    start = end + 1;
  }
  return changes;
}

// Replaces `path` with a different file of the same size and modification
// time: a new inode, other bytes.
void ReplaceKeepingSizeAndTime(const std::string& path) {
  // `path` must exist and must not be empty: the byte in the middle is the one changed.
  std::string bytes = *ReadFile(path);
  // XOR with a mask that is not zero gives a different byte whatever was there, and the length
  // stays the same.
  bytes[bytes.size() / 2] ^= 0x55;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  std::string other = path + ".new";
  { std::ofstream(other, std::ios::binary) << bytes; }
  // The times are copied with their nanoseconds, and only once the stream has closed, since a
  // later write would move the modification time again.
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
  // The new file was written beside the old one, so both existed at once and cannot share an
  // inode. The rename then puts it in place without touching its modification time.
  fs::rename(other, path);
}

// Rewrites one byte of `path` in place and puts its modification time
// back: the same inode, size and modification time; only the change time
// tells.
void RewriteInPlaceKeepingSizeAndTime(const std::string& path) {
  // Read before the write below, which sets a new modification time.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  {
    // Opening with both in and out neither truncates nor recreates the file, which is what keeps
    // the inode and the size.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(st.st_size / 2);
    char byte = 0;
    file.get(byte);
    // Reading moved the position one byte on, so it is set back to write over the same byte. A
    // file stream also needs a seek between a read and a write.
    file.seekp(st.st_size / 2);
    file.put(static_cast<char>(byte ^ 0x55));
  }
  // The stream is closed by now, so its buffered byte has reached the file; restoring the time any
  // earlier would be undone by that write. The change time cannot be put back: this call moves it
  // as well.
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// One row of the table below: a change made to the library between two scans, and what each of the
// two kinds of rescan must make of it.
struct ChangeCase {
  // Also the source of the test's name, with all but letters and digits dropped, so two names must
  // still differ after that.
  const char* name;
  // Runs after the first scan and before the rescans. An ASSERT inside it leaves only the lambda;
  // the test itself goes on and is reported as failed.
  std::function<void(const std::string& root)> change;
  // Paths relative to the root, compared as a whole set: a file opened without need fails the case
  // just as a missed one does.
  std::set<std::string> opened;                // by the plain rescan
  // The source in "moved from X" is relative as well; the test puts the root in front of both
  // paths.
  std::map<std::string, std::string> changes;  // by the --changes rescan, relative paths
};

// Named by its case in test output.
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

// Each case a test of its own: five scans apiece.
const ChangeCase kChangeCases[] = {
    {.name = "nothing changed", .change = [](const std::string&) {}, .opened = {}, .changes = {}},
    {.name = "a file added",
     .change =
         [](const std::string& r) { fs::copy_file(FixturePath("mjpeg.avi"), r + "/new.avi"); },
     .opened = {"new.avi"},
     .changes = {{"new.avi", "record"}}},
    {.name = "a file removed",
     .change = [](const std::string& r) { fs::remove(r + "/sub/c.mp3"); },
     .opened = {},
     .changes = {{"sub/c.mp3", "removed"}}},
    {.name = "a file renamed",
     .change = [](const std::string& r) { fs::rename(r + "/b.webm", r + "/sub/moved.webm"); },
     .opened = {"sub/moved.webm"},
     .changes = {{"sub/moved.webm", "moved from b.webm"}}},
    {.name = "a file touched",
     .change =
         [](const std::string& r) {
           // A null times argument sets both times to now, so the modification time changes while
           // the bytes stay as they were. The file is described again all the same.
           ASSERT_EQ(::utimensat(AT_FDCWD, (r + "/a.mp4").c_str(), nullptr, 0), 0);
         },
     .opened = {"a.mp4"},
     .changes = {{"a.mp4", "record"}}},
    {.name = "a file truncated",
     .change = [](const std::string& r) { fs::resize_file(r + "/a.mp4", 4000); },
     .opened = {"a.mp4"},
     .changes = {{"a.mp4", "record"}}},
    {.name = "a file replaced with the same size and time",
     .change = [](const std::string& r) { ReplaceKeepingSizeAndTime(r + "/b.webm"); },
     .opened = {"b.webm"},
     .changes = {{"b.webm", "record"}}},
    {.name = "a file rewritten in place with its size and time put back",
     .change = [](const std::string& r) { RewriteInPlaceKeepingSizeAndTime(r + "/a.mp4"); },
     .opened = {"a.mp4"},
     .changes = {{"a.mp4", "record"}}},
    // The old path is still there: no move. The link changes the file's
    // change time, so both paths are described.
    {.name = "a hard link added",
     .change = [](const std::string& r) { fs::create_hard_link(r + "/b.webm", r + "/link.webm"); },
     .opened = {"b.webm", "link.webm"},
     .changes = {{"b.webm", "record"}, {"link.webm", "record"}}},
    {.name = "a file that failed to open touched",
     .change =
         [](const std::string& r) {
           // A failure is kept in the catalog like a record: in the case without changes bad.bin
           // is not opened again. A new modification time is enough to have it tried once more.
           ASSERT_EQ(::utimensat(AT_FDCWD, (r + "/bad.bin").c_str(), nullptr, 0), 0);
         },
     .opened = {"bad.bin"},
     .changes = {{"bad.bin", "record"}}},
};

// Holds no state of its own; each case builds its library and catalogs in a fresh temporary
// directory inside the test body.
class ScanCatalogChangeTest : public ::testing::TestWithParam<ChangeCase> {};

// Two catalogs with the same content are used, one for the plain rescan and one for --changes. A
// rescan brings its catalog up to date, so a second rescan on the same one would no longer see the
// change.
TEST_P(ScanCatalogChangeTest, RescanDescribesExactlyWhatChangedAndPrintsWhatAFreshScanPrints) {
  const ChangeCase& c = GetParam();
  SCOPED_TRACE(c.name);
  TempDir dir;
  const std::string root = dir.Join("lib");
  MakeLibrary(root);
  const std::string plain = dir.Join("plain.catalog");
  const std::string changes = dir.Join("changes.catalog");
  RunResult first = RunTool(Scan({"--catalog", plain, root}));
  ASSERT_EQ(HowItEnded(first), "exit 1") << first.err;  // bad.bin fails
  // Copied after the first scan has ended and before the change, so both rescans start from the
  // same knowledge of the library.
  fs::copy_file(plain, changes);
  c.change(root);

  // Set up after the change, so files opened by the change itself, such as those read and
  // rewritten, are not taken for opens of the rescan.
  OpenWatch watch(root);
  RunResult again = RunTool(Scan({"--catalog", plain, root}));
  // Read before the fresh scan starts: that one has no catalog and opens the whole library, which
  // would hide what the rescan opened.
  std::set<std::string> opened = watch.Opened();
  RunResult fresh = RunTool(Scan({root}));
  watch.Opened();
  EXPECT_EQ(opened, c.opened);
  // Sorted, so that the order in which records are printed does not count, only their content.
  EXPECT_EQ(SortedLines(again.out), SortedLines(fresh.out));
  EXPECT_EQ(HowItEnded(again), HowItEnded(fresh));

  RunResult changed = RunTool(Scan({"--catalog", changes, "--changes", root}));
  EXPECT_EQ(SchemaProblems(changed.out), "");
  std::map<std::string, std::string> want;
  for (const auto& [path, what] : c.changes) {
    // Puts the root in front of the source path of a move. "moved from " is 11 characters long, so
    // for "moved from b.webm" substr(11) gives "b.webm" and the result is "moved from
    // <root>/b.webm". Other values are taken unchanged.
    std::string full =
        what.starts_with("moved from ") ? "moved from " + root + "/" + what.substr(11) : what;
    want.emplace(root + "/" + path, full);
  }
  EXPECT_EQ(Changes(changed.out), want);
  // Once reported, a change is not reported again.
  RunResult quiet = RunTool(Scan({"--catalog", changes, "--changes", root}));
  // Compared as raw text: not even an empty line may be printed.
  EXPECT_EQ(quiet.out, "");
}

INSTANTIATE_TEST_SUITE_P(Changes, ScanCatalogChangeTest, ::testing::ValuesIn(kChangeCases),
                         [](const ::testing::TestParamInfo<ChangeCase>& info) {
                           // GoogleTest takes only letters, digits and underscores in a test name,
                           // so spaces are dropped: "a file added" becomes "afileadded".
                           std::string name;
                           for (char ch : std::string(info.param.name)) {
                             // The cast is needed because isalnum is undefined for a negative
                             // value, which a plain char may hold.
                             if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                           }
                           return name;
                         });

// Rewrites bytes of `path` in place and puts its modification time back,
// as silent corruption or a careful tag editor leaves it: only the change
// time moves.
void RewriteInPlace(const std::string& path, size_t at, char mask) {
  // Differs from the helper above in that the caller picks the byte and the mask, so a test can
  // aim at media data or at a tag.
  std::string bytes = *ReadFile(path);
  // Also catches a search that found nothing: find then returns npos, which is not below any size,
  // and the file is left alone.
  ASSERT_LT(at, bytes.size());
  bytes[at] = static_cast<char>(bytes[at] ^ mask);
  // Taken before the write moves the modification time. The write opens the stream with `in` as
  // well, which keeps an ofstream from truncating the file; all bytes are then written over the
  // old ones, the length unchanged.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  { std::ofstream(path, std::ios::binary | std::ios::in) << bytes; }
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A --verify=payload rescan reads every file again: a flipped payload byte
// under unchanged times is "payload-changed", a rewritten tag
// "tags-changed", an untouched library prints nothing.
TEST(ScanCatalogToolTest, PayloadRescanReportsMediaAndTagChangesUnderUnchangedTimes) {
  TempDir dir;
  const std::string root = dir.Join("lib");
  fs::create_directories(root);
  fs::copy_file(FixturePath("three_streams.mkv"), root + "/a.mkv");
  fs::copy_file(FixturePath("cover_art.mp3"), root + "/b.mp3");
  fs::copy_file(FixturePath("audio_71.flac"), root + "/c.flac");
  const std::string catalog = dir.Join("lib.catalog");
  const std::vector<std::string> rescan =
      Scan({"--jobs", "2", "--verify=payload", "--catalog", catalog, "--changes", root});
  RunResult first = RunTool(Scan({"--jobs", "2", "--verify=payload", "--catalog", catalog, root}));
  ASSERT_EQ(first.exit_code, 0) << first.err;
  RunResult untouched = RunTool(rescan);
  EXPECT_EQ(untouched.exit_code, 0) << untouched.err;
  EXPECT_EQ(untouched.out, "");

  const std::string mkv = *ReadFile(root + "/a.mkv");
  RewriteInPlace(root + "/a.mkv", mkv.size() * 3 / 4, static_cast<char>(0xff));
  RewriteInPlace(root + "/b.mp3", ReadFile(root + "/b.mp3")->find("Tone"), 0x20);
  RunResult changed = RunTool(rescan);
  // A check that found changed media fails, as sha256sum -c does.
  EXPECT_EQ(changed.exit_code, 1) << changed.err;
  EXPECT_EQ(Changes(changed.out),
            (std::map<std::string, std::string>{{root + "/a.mkv", "payload-changed"},
                                                {root + "/b.mp3", "tags-changed"}}));
  EXPECT_EQ(SchemaProblems(changed.out), "");
  // The new tag is kept; the changed media is not, and is reported again
  // until it is accepted.
  RunResult again = RunTool(rescan);
  EXPECT_EQ(again.exit_code, 1) << again.err;
  EXPECT_EQ(Changes(again.out),
            (std::map<std::string, std::string>{{root + "/a.mkv", "payload-changed"}}));
  RunResult accepted = RunTool(
      Scan({"--verify=payload", "--catalog", catalog, "--changes", "--accept", root + "/a.mkv"}));
  EXPECT_EQ(Changes(accepted.out),
            (std::map<std::string, std::string>{{root + "/a.mkv", "payload-changed"}}));
  RunResult after = RunTool(rescan);
  EXPECT_EQ(after.exit_code, 0) << after.err;
  EXPECT_EQ(after.out, "");
}

// The ffmpeg of the FFmpeg this build links, for a retag as users make it.
std::string Ffmpeg() {
  std::optional<std::string> version = ::reelsift::testing::CommandOutput(
      std::string("'") + REELSIFT_FFMPEG + "' -hide_banner -version 2>/dev/null");
  return version ? REELSIFT_FFMPEG : "";
}

// Writes `path` anew as `ffmpeg -c copy -metadata` retags it (another
// size, the same packets), then puts its modification time back, as a
// tag editor that keeps times leaves it.
void RetagKeepingTime(const std::string& path) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const std::string ext = path.substr(path.rfind('.'));
  const std::string retagged = path + ".retagged" + ext;
  ASSERT_TRUE(::reelsift::testing::CommandOutput(
      "'" + Ffmpeg() + "' -v error -nostdin -y -i '" + path +
      "' -map 0 -c copy -metadata title=Retagged '" + retagged + "'"));
  std::string bytes = *ReadFile(retagged);
  fs::remove(retagged);
  ASSERT_NE(bytes.size(), static_cast<size_t>(st.st_size));
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes; }
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Raises the size the file's top-level structure declares (a WAV's RIFF
// size, a Matroska segment's), keeping the file's size and times: a fresh
// scan calls it truncated, its payload is as it was.
void RaiseDeclaredSize(const std::string& path) {
  std::string bytes = *ReadFile(path);
  if (bytes.starts_with("RIFF")) {
    uint32_t size = 0;
    for (int i = 3; i >= 0; --i) size = size << 8 | static_cast<uint8_t>(bytes[4 + i]);
    size += 4096;
    for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<char>(size >> (8 * i));
  } else {
    const size_t at = bytes.find("\x18\x53\x80\x67");
    ASSERT_NE(at, std::string::npos) << path << " has no Matroska segment";
    // An EBML size: its first byte's leading zeros give its length.
    const size_t first = at + 4;
    const uint8_t lead = static_cast<uint8_t>(bytes[first]);
    ASSERT_NE(lead, 0);
    int length = 1;
    while (!(lead & (0x80 >> (length - 1)))) ++length;
    uint64_t size = lead & (0xff >> length);
    for (int i = 1; i < length; ++i) size = size << 8 | static_cast<uint8_t>(bytes[first + i]);
    size += 4096;
    ASSERT_LT(size, (uint64_t{1} << (7 * length)) - 1) << "no room in its size field";
    for (int i = length - 1; i > 0; --i, size >>= 8) {
      bytes[first + i] = static_cast<char>(size & 0xff);
    }
    bytes[first] = static_cast<char>((0x80 >> (length - 1)) | size);
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  { std::ofstream(path, std::ios::binary | std::ios::in) << bytes; }
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A scrub (a --verify=payload --changes rescan) against a file changed
// under it: what it prints on two checks in a row, the verdict summary and
// the exit status of each.
TEST(ScanCatalogToolTest, ScrubReportsEachChangeAndKeepsReportingAFaultUntilAccepted) {
  struct Case {
    const char* name;
    const char* fixture;
    std::function<void(const std::string& path)> change;
    bool needs_ffmpeg = false;
    const char* change_word;  // printed by both checks; "" for nothing
    const char* verdict;      // in what the first check prints
    int exit_code;
    const char* summary;
    // The second check: the same report, or (a change that is kept) none.
    bool again = false;
  };
  const Case cases[] = {
      {.name = "retag of an MP4 that changes its size",
       .fixture = "h264_aac.mp4",
       .change = RetagKeepingTime,
       .needs_ffmpeg = true,
       .change_word = "tags-changed",
       .verdict = "intact",
       .exit_code = 0,
       .summary = "1 intact, 0 truncated, 0 damaged, 0 unreadable, 0 unchecked; 0 payload changed"},
      {.name = "retag of an Ogg file that changes its size",
       .fixture = "audio_vorbis.ogg",
       .change = RetagKeepingTime,
       .needs_ffmpeg = true,
       .change_word = "tags-changed",
       .verdict = "intact",
       .exit_code = 0,
       .summary = "1 intact, 0 truncated, 0 damaged, 0 unreadable, 0 unchecked; 0 payload changed"},
      {.name = "a payload byte flipped",
       .fixture = "three_streams.mkv",
       .change = [](const std::string& path) { RewriteInPlaceKeepingSizeAndTime(path); },
       .change_word = "payload-changed",
       .verdict = "intact",
       .exit_code = 1,
       .summary = "1 intact, 0 truncated, 0 damaged, 0 unreadable, 0 unchecked; 1 payload changed",
       .again = true},
      {.name = "a WAV's RIFF size raised",
       .fixture = "audio_mono.wav",
       .change = RaiseDeclaredSize,
       .change_word = "verdict-changed",
       .verdict = "truncated",
       .exit_code = 1,
       .summary = "0 intact, 1 truncated, 0 damaged, 0 unreadable, 0 unchecked; 0 payload changed",
       .again = true},
      {.name = "an MKV's segment size raised",
       .fixture = "three_streams.mkv",
       .change = RaiseDeclaredSize,
       .change_word = "verdict-changed",
       .verdict = "truncated",
       .exit_code = 1,
       .summary = "0 intact, 1 truncated, 0 damaged, 0 unreadable, 0 unchecked; 0 payload changed",
       .again = true},
  };
  const bool ffmpeg = !Ffmpeg().empty();
  // A failed assertion ends its case only.
  auto check_case = [&](const Case& c) {
    if (c.needs_ffmpeg && !ffmpeg) {
      ADD_FAILURE() << "no ffmpeg at " << REELSIFT_FFMPEG;
      return;
    }
    TempDir dir;
    const std::string root = dir.Join("lib");
    fs::create_directories(root);
    const std::string file = root + "/" + c.fixture;
    fs::copy_file(FixturePath(c.fixture), file);
    const std::string catalog = dir.Join("lib.catalog");
    const std::vector<std::string> scrub =
        Scan({"--verify=payload", "--catalog", catalog, "--changes", root});
    RunResult first = RunTool(scrub);
    ASSERT_EQ(first.exit_code, 0) << first.err;
    c.change(file);
    for (int check = 1; check <= 2; ++check) {
      SCOPED_TRACE("check " + std::to_string(check));
      RunResult r = RunTool(scrub);
      EXPECT_EQ(SchemaProblems(r.out), "");
      if (check == 2 && !c.again) {
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.exit_code, 0) << r.err;
        continue;
      }
      EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
      EXPECT_EQ(Changes(r.out), (std::map<std::string, std::string>{{file, c.change_word}}));
      nlohmann::json line = nlohmann::json::parse(r.out, nullptr, false);
      ASSERT_TRUE(line.is_object()) << r.out;
      EXPECT_EQ(line["verify"]["verdict"], c.verdict) << r.out;
      // The reference the change is against: the file as first described.
      EXPECT_EQ(line["kept"]["verdict"], "intact") << r.out;
      const std::vector<std::string> log = LogMessages(r.err);
      ASSERT_FALSE(log.empty());
      EXPECT_EQ(log.back(), std::string("scan: verify payload: ") + c.summary);
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check_case(c);
  }
}

TEST(ScanCatalogToolTest, RecordOptionsAndNamesThatAreNotUtf8AreServedExactly) {
  TempDir dir;
  const std::string root = dir.Join("lib");
  fs::create_directories(root);
  // 0xE9 would begin a three-byte sequence in UTF-8, but a space follows, so the name is not valid
  // UTF-8. 0x01 is a control character that JSON must escape. A hex escape takes in all hex digits
  // after it; the space and the dot end these two.
  const std::string odd = root + "/caf\xe9 \x01.mp4";
  fs::copy_file(FixturePath("h264_aac.mp4"), odd);
  fs::copy_file(FixturePath("vp9.webm"), root + "/plain.webm");
  const std::string catalog = dir.Join("c.catalog");
  ASSERT_EQ(HowItEnded(RunTool(Scan({"--catalog", catalog, root}))), "exit 0");

  OpenWatch watch(root);
  RunResult served = RunTool(Scan({"--catalog", catalog, root}));
  // Both records come from the catalog, the one with the odd name included.
  EXPECT_EQ(watch.Opened(), std::set<std::string>{});
  RunResult fresh = RunTool(Scan({root}));
  // Takes the fresh scan's opens out of the way, so that the set checked after the --frames scan
  // is that scan's own.
  watch.Opened();
  EXPECT_EQ(SortedLines(served.out), SortedLines(fresh.out));
  // The key is the name with its raw bytes, so the printed record must lead back to exactly the
  // name on disk.
  EXPECT_EQ(RecordsByPath(served.out).count(odd), 1u);

  // Records made without --frames are not what --frames asks for.
  RunResult frames = RunTool(Scan({"--catalog", catalog, "--frames", root}));
  EXPECT_EQ(watch.Opened(), (std::set<std::string>{"caf\xe9 \x01.mp4", "plain.webm"}));
  RunResult fresh_frames = RunTool(Scan({"--frames", root}));
  watch.Opened();
  EXPECT_EQ(SortedLines(frames.out), SortedLines(fresh_frames.out));
}

// The catalog lies in a directory the scan walks and is written by the scan itself, so taken as an
// input it would show up as a record and as a change.
TEST(ScanCatalogToolTest, CatalogInsideTheWalkedTreeIsNoInput) {
  TempDir dir;
  const std::string root = dir.Join("lib");
  MakeLibrary(root);
  const std::string catalog = root + "/sub/lib.catalog";
  RunResult first = RunTool(Scan({"--catalog", catalog, root}));
  OpenWatch watch(root);
  RunResult again = RunTool(Scan({"--catalog", catalog, root}));
  std::set<std::string> opened = watch.Opened();
  // The scan has to open its catalog to use it, and the watch sees that because the file is under
  // the root. It is taken out so that what remains are opens of library files.
  opened.erase("sub/lib.catalog");
  // The scan's own SQLite opens these.
  for (const char* suffix : {"-journal", "-wal", "-shm"})
    opened.erase("sub/lib.catalog" + std::string(suffix));
  EXPECT_EQ(opened, std::set<std::string>{});
  EXPECT_EQ(SortedLines(again.out), SortedLines(first.out));
  std::map<std::string, ParsedRecord> records = RecordsByPath(again.out);
  // The four library files and nothing more; the catalog is checked by name on the next line.
  EXPECT_EQ(records.size(), 4u);
  EXPECT_EQ(records.count(catalog), 0u);
  EXPECT_EQ(RunTool(Scan({"--catalog", catalog, "--changes", root})).out, "");
}

// The number of entries of `catalog` that hold a record.
int64_t KeptRecords(const std::string& catalog) {
  sqlite3* db = nullptr;
  int64_t count = -1;
  // Read-only and without the create flag, so asking about a missing catalog does not make one.
  if (sqlite3_open_v2(catalog.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM records", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
      count = sqlite3_column_int64(s, 0);
    }
    // Reached even if preparing failed; `s` is then null, which sqlite3_finalize accepts.
    sqlite3_finalize(s);
  }
  // Needed after a failed open too, since SQLite normally hands out a handle even then.
  sqlite3_close(db);
  return count;
}

// Three scans are killed one after another on the same catalog, each going on from what the last
// one left. A final scan runs to its end, and the number of files it opens is checked against what
// was kept.
TEST(ScanCatalogToolTest, ScanKilledAtRandomPointsLeavesACatalogThatIsOnlyCompleted) {
  TempDir dir;
  const std::string root = dir.Join("lib");
  fs::create_directories(root);
  const char* fixtures[] = {"h264_aac.mp4", "vp9.webm", "audio_stereo.mp3", "mpeg2_mp2.ts"};
  constexpr int kFiles = 240;
  for (int i = 0; i < kFiles; ++i) {
    // The four fixtures take turns and the numbers keep the names unique: i = 5 picks fixtures[1],
    // vp9.webm, whose extension without its dot gives "1005.webm".
    fs::copy_file(FixturePath(fixtures[i % 4]),
                  root + "/" + std::to_string(1000 + i) + "." +
                      fs::path(fixtures[i % 4]).extension().string().substr(1));
  }
  const std::string catalog = dir.Join("c.catalog");
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Before the first round there is no catalog and the count is -1, raised to 0 here. A catalog
    // that cannot be read after the kill gives -1 again and so fails the check in that round too.
    const int64_t kept_before = std::max<int64_t>(KeptRecords(catalog), 0);
    // Between 300 and 1499 ms: random() % 1200 is at most 1199. A different point is hit on each
    // run, as the generator is seeded from the system.
    const auto delay = std::chrono::milliseconds(300 + random() % 1200);
    RunOptions killed;
    killed.while_running = [delay](pid_t pid) {
      std::this_thread::sleep_for(delay);
      ::kill(pid, SIGKILL);
    };
    killed.own_process_group = true;
    RunResult r = RunTool(Scan({"--jobs", "2", "--catalog", catalog, root}), killed);
    // It may have finished first on a fast machine.
    EXPECT_TRUE(r.signal == SIGKILL || HowItEnded(r) == "exit 0") << HowItEnded(r);
    // The catalog opens, and what it kept is never less than before.
    EXPECT_GE(KeptRecords(catalog), kept_before);
  }
  // Counted after the last kill and before the final scan, which adds the rest.
  const int64_t kept = KeptRecords(catalog);
  OpenWatch watch(root);
  RunResult last = RunTool(Scan({"--jobs", "2", "--catalog", catalog, root}));
  // The size of a set of paths, so a file opened more than once counts once.
  const size_t opened = watch.Opened().size();
  EXPECT_EQ(HowItEnded(last), "exit 0") << last.err;
  // Everything kept was served; only the rest was described.
  EXPECT_EQ(static_cast<int64_t>(opened), kFiles - kept);
  RunResult fresh = RunTool(Scan({"--jobs", "2", root}));
  EXPECT_EQ(SortedLines(last.out), SortedLines(fresh.out));
  // The killed scans left no gaps and no extra records: there is one for each file.
  EXPECT_EQ(KeptRecords(catalog), kFiles);
}

// Until the file `path` holds `lines` lines (the watchdog of the run bounds
// the wait).
void WaitForLines(const std::string& path, size_t lines) {
  // At most 6000 waits of 10 ms, about a minute. It then returns without a word, so a caller
  // learns of a timeout only from its own checks.
  for (int i = 0; i < 6000; ++i) {
    std::optional<std::string> text = ReadFile(path);
    // Counts newlines, so a line still being written is not counted. A file that cannot be read
    // yet counts as not ready.
    if (text && static_cast<size_t>(std::count(text->begin(), text->end(), '\n')) >= lines) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The second scan runs from start to end inside the first one's callback, while the first waits on
// its list. That makes the overlap certain rather than a matter of timing.
TEST(ScanCatalogToolTest, SecondScanOnACatalogInUseFailsAndTheFirstLosesNothing) {
  TempDir dir;
  const std::string root = dir.Join("lib");
  MakeLibrary(root);
  const std::string catalog = dir.Join("c.catalog");
  // The first scan holds the catalog while it waits for the rest of its
  // list, which the test ends once the second has tried.
  int list[2];
  // Close-on-exec keeps the write end out of the tools started below. A scan that held a copy of
  // it would keep the list open after the test closes its own end, and the first scan would not
  // see the end of its input.
  ASSERT_EQ(::pipe2(list, O_CLOEXEC), 0);
  RunOptions held;
  held.stdin_mode = Stdin::kDescriptor;
  held.stdin_fd = list[0];
  const std::string out = dir.Join("first.jsonl");
  held.stdout_mode = ::reelsift::testing::Sink::kFile;
  held.stdout_path = out;
  { std::ofstream create(out); }
  RunResult second;
  held.while_running = [&](pid_t) {
    // Once the first printed its records, it holds the catalog.
    WaitForLines(out, 4);
    // Runs to its end before the callback closes the write end, which is what lets the first scan
    // finish.
    second = RunTool(Scan({"--catalog", catalog, root}));
    ::close(list[1]);
  };
  // The root is given as an argument and the list comes from the pipe. The root's records are
  // printed while the pipe, still open and empty, keeps the scan from ending.
  RunResult first = RunTool(Scan({"--catalog", catalog, "--files-from", "-", root}), held);
  ::close(list[0]);
  // The output went to a file, so it is put into the result by hand for the comparisons below.
  first.out = *ReadFile(out);
  EXPECT_EQ(HowItEnded(first), "exit 1");  // bad.bin
  // Exit 1 stands for a scan that ran with failed inputs, exit 2 for one that could not use its
  // catalog.
  EXPECT_EQ(HowItEnded(second), "exit 2");
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(LogMessages(second.err),
            std::vector<std::string>{"Failed to open the catalog " + catalog +
                                     ": it is in use by another scan"});
  EXPECT_EQ(RecordsByPath(first.out).size(), 4u);

  OpenWatch watch(root);
  RunResult after = RunTool(Scan({"--catalog", catalog, root}));
  // Nothing is opened, so the first scan's records were all kept despite the second one's attempt,
  // the failure of bad.bin among them.
  EXPECT_EQ(watch.Opened(), std::set<std::string>{});
  EXPECT_EQ(SortedLines(after.out), SortedLines(first.out));
}

TEST(ScanCatalogToolTest, ScanIdleOnItsListCommitsWhatItDescribed) {
  TempDir dir;
  const std::string root = dir.Join("lib");
  MakeLibrary(root);
  const std::string catalog = dir.Join("c.catalog");
  RunOptions held;
  held.stdin_mode = Stdin::kHeldOpen;
  const std::string out = dir.Join("out.jsonl");
  held.stdout_mode = ::reelsift::testing::Sink::kFile;
  held.stdout_path = out;
  { std::ofstream create(out); }
  held.while_running = [&](pid_t pid) {
    // Its records are out; a batch is committed a second after it began,
    // and the scan does not wait for more of its list to do so. A scan that
    // waited would meet the bound and be killed with nothing kept.
    WaitForLines(out, 4);
    for (int i = 0; i < 300 && KeptRecords(catalog) < 4; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(pid, SIGKILL);
  };
  RunResult r = RunTool(Scan({"--catalog", catalog, "--files-from", "-", root}), held);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(KeptRecords(catalog), 4);
}

// Each case puts something unusable at a path of its own and then runs the same scan on it. The
// scan must end with exit 2, print no records, log exactly one message and leave the file byte for
// byte as it was.
TEST(ScanCatalogToolTest, UnusableCatalogIsAClearErrorAndLeftUntouched) {
  TempDir dir;
  const std::string input = dir.Join("a.mp4");
  fs::copy_file(FixturePath("h264_aac.mp4"), input);
  // A good catalog to spoil.
  const std::string good = dir.Join("good.catalog");
  ASSERT_EQ(HowItEnded(RunTool(Scan({"--catalog", good, input}))), "exit 0");
  const std::string good_bytes = *ReadFile(good);

  // `make` creates the bad catalog at the path it is given. `message` is the part of the log line
  // after "Failed to open the catalog <path>: ", and `name` also serves as the file name.
  struct BadCase {
    const char* name;
    std::function<void(const std::string& path)> make;
    const char* message;
  };
  const BadCase cases[] = {
      {.name = "text",
       .make = [](const std::string& p) { std::ofstream(p) << "media list\nnot a database\n"; },
       .message = "not a catalog: file is not a database"},
      {.name = "another database",
       .make =
           [](const std::string& p) {
             sqlite3* db = nullptr;
             sqlite3_open(p.c_str(), &db);
             // The table is what makes SQLite write a real database; opening a new path and
             // closing it again leaves no valid file there.
             sqlite3_exec(db, "CREATE TABLE songs(title TEXT)", nullptr, nullptr, nullptr);
             sqlite3_close(db);
           },
       .message = "not a catalog: an SQLite database of something else"},
      {.name = "another layout version",
       .make =
           [&](const std::string& p) {
             fs::copy_file(good, p);
             sqlite3* db = nullptr;
             sqlite3_open(p.c_str(), &db);
             // Sets only the version number in the database header; tables and records stay those
             // of a good catalog, so nothing but the version can be the reason for the refusal.
             sqlite3_exec(db, "PRAGMA user_version = 9", nullptr, nullptr, nullptr);
             sqlite3_close(db);
           },
       .message = "the catalog has layout version 9, this reelsift reads versions 1 to 2"},
      {.name = "corrupt schema page",
       .make =
           [&](const std::string& p) {
             std::string bytes = good_bytes;
             // The first 100 bytes are SQLite's file header. They are left alone, so the file
             // still passes for a database and fails only when the schema behind the header is
             // read. With the header spoiled it would be the "not a database" case instead.
             for (size_t i = 100; i < 4096 && i < bytes.size(); ++i) bytes[i] = '\xa5';
             std::ofstream(p, std::ios::binary) << bytes;
           },
       .message = "the catalog is corrupt: database disk image is malformed"},
      {.name = "a directory",
       .make = [](const std::string& p) { fs::create_directory(p); },
       .message = "not a catalog: not a regular file"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Join(std::string(c.name) + ".catalog");
    c.make(path);
    // A directory has no bytes to compare, so for that case the value is empty and the comparison
    // below is skipped.
    std::optional<std::string> before = fs::is_regular_file(path) ? ReadFile(path) : std::nullopt;
    RunResult r = RunTool(Scan({"--catalog", path, input}));
    EXPECT_EQ(HowItEnded(r), "exit 2");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(LogMessages(r.err),
              std::vector<std::string>{"Failed to open the catalog " + path + ": " + c.message});
    if (before) {
      EXPECT_EQ(ReadFile(path), before);
    }
    // A leftover journal would mean that a write to the refused file had been begun.
    EXPECT_FALSE(fs::exists(path + "-journal"));
  }
}

TEST(ScanCatalogToolTest, ReadOnlyCatalogIsAClearError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes to a file whatever its mode";
  TempDir dir;
  const std::string input = dir.Join("a.mp4");
  fs::copy_file(FixturePath("h264_aac.mp4"), input);
  const std::string catalog = dir.Join("c.catalog");
  ASSERT_EQ(HowItEnded(RunTool(Scan({"--catalog", catalog, input}))), "exit 0");
  // Takes the write permission from the file only. The directory stays writable, so the refusal
  // has to come from the catalog's own mode.
  ASSERT_EQ(::chmod(catalog.c_str(), 0444), 0);
  const std::string before = *ReadFile(catalog);
  RunResult r = RunTool(Scan({"--catalog", catalog, input}));
  EXPECT_EQ(HowItEnded(r), "exit 2");
  EXPECT_EQ(LogMessages(r.err), std::vector<std::string>{"Failed to open the catalog " + catalog +
                                                         ": the catalog is read-only"});
  EXPECT_EQ(*ReadFile(catalog), before);
}

// The first column of every row `sql` gives, one a line; "error: ..."
// when it cannot be asked.
std::string Query(const std::string& catalog, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(catalog.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    out = std::string("error: ") + sqlite3_errmsg(db);
    sqlite3_close(db);
    return out;
  }
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
    out = std::string("error: ") + sqlite3_errmsg(db);
  } else {
    int rc = 0;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      // Read as a blob to get the bytes as stored. The pointer is null for NULL and for an empty
      // value; either then adds an empty line.
      const void* bytes = sqlite3_column_blob(s, 0);
      // The length comes from SQLite and not from a terminator, so bytes that are not UTF-8, and
      // zero bytes, come through whole.
      out.append(static_cast<const char*>(bytes ? bytes : ""), sqlite3_column_bytes(s, 0));
      out += '\n';
    }
    // An error part way replaces the rows gathered so far, so half a result cannot pass for a full
    // one.
    if (rc != SQLITE_DONE) out = std::string("error: ") + sqlite3_errmsg(db);
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return out;
}

// Runs `sql` on `catalog` for writing; SQLite's text on failure.
std::string Change(const std::string& catalog, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(catalog.c_str(), &db);
  char* message = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  // Copied into a string before the message is freed on the next line.
  std::string text = rc == SQLITE_OK ? "" : (message ? message : "failed");
  sqlite3_free(message);
  sqlite3_close(db);
  return text;
}

// A scan on a file list the test feeds (standard input, a pipe), its
// output into a file: the test acts while it runs, between names.
struct HeldScan {
  // Makes the pipe and an empty output file, and fills `options` with both. The test then sets
  // `while_running`, passes `options` to RunTool, and calls Name and EndList from inside the
  // callback.
  explicit HeldScan(const TempDir& dir) : out(dir.Join("held.jsonl")) {
    EXPECT_EQ(::pipe2(list, O_CLOEXEC), 0);
    { std::ofstream create(out); }
    options.stdin_mode = Stdin::kDescriptor;
    options.stdin_fd = list[0];
    options.stdout_mode = ::reelsift::testing::Sink::kFile;
    options.stdout_path = out;
  }
  ~HeldScan() {
    // The read end stays open here until the test is over, so Name does not fail for want of a
    // reader if the scan ends early.
    if (list[0] >= 0) ::close(list[0]);
    EndList();
  }
  // Hands the scan one name; the newline ends it. Only valid before EndList, after which the
  // descriptor is -1 and the write fails.
  void Name(const std::string& path) const {
    std::string line = path + "\n";
    EXPECT_EQ(::write(list[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  void EndList() {
    // Sets the member to -1 while closing, so the destructor's call after a test's own EndList
    // does nothing and no descriptor is closed twice.
    if (list[1] >= 0) ::close(std::exchange(list[1], -1));
  }
  // The read end, then the write end; -1 means not open, which is also what they stay at if the
  // pipe cannot be made.
  int list[2] = {-1, -1};
  std::string out;
  RunOptions options;
};

TEST(ScanCatalogToolTest, ReadersQueryTheCatalogWhileAScanRunsAndNeverBreakOne) {
  TempDir dir;
  const std::string root = dir.Join("lib");
  MakeLibrary(root);
  const std::string catalog = dir.Join("c.catalog");
  ASSERT_EQ(HowItEnded(RunTool(Scan({"--catalog", catalog, root}))), "exit 1");  // bad.bin
  fs::copy_file(FixturePath("mjpeg.avi"), root + "/new.avi");

  // A real reader left open in a read transaction, as an operator's shell
  // would be; it says when it holds its snapshot.
  int commands[2];
  ASSERT_EQ(::pipe2(commands, O_CLOEXEC), 0);
  const std::string ready = dir.Join("reader-ready");
  RunOptions reader_options;
  reader_options.stdin_mode = Stdin::kDescriptor;
  reader_options.stdin_fd = commands[0];
  ::reelsift::testing::ChildProcess reader("/usr/bin/sqlite3", {"-readonly", catalog},
                                           reader_options);
  ASSERT_TRUE(reader.started());
  const std::string held =
      ".timeout 2000\nBEGIN;\nSELECT count(*) FROM entries;\n.system touch " + ready + "\n";
  ASSERT_EQ(::write(commands[1], held.data(), held.size()), static_cast<ssize_t>(held.size()));
  for (int i = 0; i < 1000 && !fs::exists(ready); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(ready));

  HeldScan scan(dir);
  std::string during;
  RunResult during_run;
  scan.options.while_running = [&](pid_t) {
    scan.Name(root);
    WaitForLines(scan.out, 5);
    // A reader while the scan holds its catalog and has written to it.
    during_run = ::reelsift::testing::ChildProcess("/usr/bin/sqlite3",
                                                   {"-readonly", "-cmd", ".timeout 20000", catalog,
                                                    "SELECT count(*) FROM entries"})
                     .Finish();
    scan.EndList();
  };
  RunResult r = RunTool(Scan({"--catalog", catalog, "--files-from", "-"}), scan.options);
  EXPECT_EQ(HowItEnded(r), "exit 1") << r.err;  // bad.bin, and nothing else
  EXPECT_EQ(HowItEnded(during_run), "exit 0") << during_run.err;
  EXPECT_EQ(during_run.err, "");
  EXPECT_TRUE(during_run.out == "4\n" || during_run.out == "5\n") << during_run.out;
  EXPECT_EQ(RecordsByPath(*ReadFile(scan.out)).size(), 5u);

  ::close(commands[0]);
  ::close(commands[1]);
  RunResult reader_end = reader.Finish();
  EXPECT_EQ(HowItEnded(reader_end), "exit 0") << reader_end.err;
  EXPECT_EQ(reader_end.out, "4\n");  // its snapshot, from before the scan
  // What the scan kept was committed, beside the reader.
  OpenWatch watch(root);
  RunResult after = RunTool(Scan({"--catalog", catalog, root}));
  EXPECT_EQ(watch.Opened(), std::set<std::string>{});
  EXPECT_EQ(Query(catalog, "SELECT count(*) FROM entries"), "5\n");
}

// The catalog's path is changed under a running scan, between two names of its list, once by
// deleting it and once by renaming another catalog over it.
TEST(ScanCatalogToolTest, CatalogDeletedOrReplacedDuringTheScanFailsIt) {
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced by a backup" : "deleted");
    TempDir dir;
    const std::string root = dir.Join("lib");
    MakeLibrary(root);
    const std::string catalog = dir.Join("c.catalog");
    const std::string backup = dir.Join("backup.catalog");
    fs::create_directories(dir.Join("empty"));
    // A scan of an empty directory makes a valid catalog without entries, so anything the running
    // scan wrote into the replacement would show in its count.
    ASSERT_EQ(HowItEnded(RunTool(Scan({"--catalog", backup, dir.Join("empty")}))), "exit 0");
    HeldScan scan(dir);
    scan.options.while_running = [&](pid_t) {
      scan.Name(root + "/a.mp4");
      // The first record is out, so the scan is past opening its catalog when the file is taken
      // away.
      WaitForLines(scan.out, 1);
      if (replaced) {
        // Puts a different inode at the path. The scan still has the old file open and could go on
        // writing to it without an error from the system, so the loss has to be looked for.
        fs::rename(backup, catalog);
      } else {
        fs::remove(catalog);
      }
      scan.Name(root + "/b.webm");
      scan.EndList();
    };
    RunResult r = RunTool(Scan({"--catalog", catalog, "--files-from", "-"}), scan.options);
    EXPECT_EQ(HowItEnded(r), "exit 2");
    std::vector<std::string> messages = LogMessages(r.err);
    ASSERT_EQ(messages.size(), 2u) << r.err;
    EXPECT_EQ(messages[0], "Failed to update the catalog: the catalog file " + catalog +
                               " was deleted or replaced while the scan ran: the records since "
                               "its last commit are not kept");
    // Its records were printed all the same (the second only if the scan
    // took its name before a batch's commit found the catalog gone).
    EXPECT_GE(RecordsByPath(*ReadFile(scan.out)).size(), 1u);
    if (replaced) {
      // The replacement still has no entries: the scan did not write its records into a file it
      // had not opened.
      EXPECT_EQ(Query(catalog, "SELECT count(*) FROM entries"), "0\n");
    }
  }
}

TEST(ScanCatalogToolTest, PathsAreQueryableAsTextAndKeepTheirExactBytes) {
  TempDir dir;
  const std::string root = dir.Join("lib");
  MakeLibrary(root);
  const std::string odd = root + "/caf\xe9.mp4";
  fs::copy_file(FixturePath("h264_aac.mp4"), odd);
  const std::string catalog = dir.Join("c.catalog");
  RunTool(Scan({"--catalog", catalog, root}));
  // The catalog stores paths in canonical form, so the queries need the root with its symbolic
  // links resolved.
  const std::string canonical = fs::canonical(root).string();
  // In SQLite a BLOB does not compare equal to a TEXT value, so a match on a plain string literal
  // also shows that the path is stored as text.
  EXPECT_EQ(Query(catalog, "SELECT count(*) FROM records WHERE path = '" + canonical + "/a.mp4'"),
            "1\n");
  EXPECT_EQ(Query(catalog, "SELECT path FROM entries WHERE path LIKE '%.webm'"),
            canonical + "/b.webm\n");
  EXPECT_EQ(Query(catalog, "SELECT path FROM records WHERE path GLOB '*/sub/*'"),
            canonical + "/sub/c.mp3\n");
  // One of the five entries: only the name that is not UTF-8 needs its bytes kept apart; for the
  // others the column is NULL.
  EXPECT_EQ(Query(catalog, "SELECT count(*) FROM entries WHERE path_bytes IS NOT NULL"), "1\n");
  // In C++ "\\xe9" is a backslash and the characters x, e and 9. That is how `path` spells the
  // byte 0xE9, while `path_bytes` holds the byte itself.
  EXPECT_EQ(Query(catalog,
                  "SELECT path_bytes FROM entries WHERE path = '" + canonical + "/caf\\xe9.mp4'"),
            fs::canonical(root).string() + "/caf\xe9.mp4\n");
}

// Layout 1 kept paths as BLOBs: a catalog written by this scan, turned back
// into that layout, is brought to this one with everything served.
TEST(ScanCatalogToolTest, CatalogOfTheFirstLayoutIsMigratedAndServed) {
  TempDir dir;
  const std::string root = dir.Join("lib");
  MakeLibrary(root);
  fs::copy_file(FixturePath("h264_aac.mp4"), root + "/caf\xe9.mp4");
  const std::string catalog = dir.Join("c.catalog");
  RunResult first = RunTool(Scan({"--catalog", catalog, root}));
  // The coalesce takes the raw bytes where there are any and the text path otherwise, as the old
  // layout had one BLOB column for both. The copy leaves out birth_ns. The row 'lib/a.mp4' is
  // added as a relative path without an entry, to see it dropped. Dropping the tables drops their
  // indexes, so entries_by_file can be made anew, and the version is set last.
  ASSERT_EQ(Change(catalog, R"sql(
    PRAGMA journal_mode = DELETE;
    CREATE TABLE e1(path BLOB PRIMARY KEY, device INTEGER NOT NULL, inode INTEGER NOT NULL,
      size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, ctime_ns INTEGER NOT NULL,
      producer INTEGER NOT NULL REFERENCES producers(id), stage TEXT) WITHOUT ROWID;
    INSERT INTO e1 SELECT CAST(coalesce(path_bytes, path) AS BLOB), device, inode, size,
      mtime_ns, ctime_ns, producer, stage FROM entries;
    CREATE TABLE r1(path BLOB PRIMARY KEY, line TEXT NOT NULL, crc32 INTEGER NOT NULL);
    INSERT INTO r1 SELECT CAST(coalesce(e.path_bytes, r.path) AS BLOB), r.line, r.crc32
      FROM records r JOIN entries e USING (path);
    INSERT INTO r1 VALUES (CAST('lib/a.mp4' AS BLOB), '{}', 0);
    DROP TABLE entries; DROP TABLE records;
    ALTER TABLE e1 RENAME TO entries; ALTER TABLE r1 RENAME TO records;
    CREATE INDEX entries_by_file ON entries(device, inode);
    PRAGMA user_version = 1;)sql"),
            "");
  OpenWatch watch(root);
  RunResult again = RunTool(Scan({"--catalog", catalog, root}));
  EXPECT_EQ(watch.Opened(), std::set<std::string>{});
  EXPECT_EQ(SortedLines(again.out), SortedLines(first.out));
  // The scan itself raised the version; no separate step was run.
  EXPECT_EQ(Query(catalog, "PRAGMA user_version"), "2\n");
  // The relative path of the first layout is gone.
  EXPECT_EQ(Query(catalog, "SELECT count(*) FROM records WHERE typeof(path) <> 'text'"), "0\n");
  // The four library files and the odd name. The sixth row, added by hand above, did not survive.
  EXPECT_EQ(Query(catalog, "SELECT count(*) FROM records"), "5\n");
}

// Entries are found by canonical path, while the printed path follows the spelling on the command
// line. Each spelling is therefore compared with a fresh scan under that same spelling.
TEST(ScanCatalogToolTest, EverySpellingOfARootFindsTheSameEntriesAndPrintsItsOwn) {
  TempDir dir;
  MakeLibrary(dir.Join("lib"));
  // Its record carries path_base64 too, rewritten with the path.
  fs::copy_file(FixturePath("h264_aac.mp4"), dir.Join("lib/caf\xe9.mp4"));
  fs::create_directory_symlink(dir.Join("lib"), dir.Join("link"));
  const std::string catalog = dir.Join("c.catalog");
  RunOptions in_dir;
  // The relative spellings only mean something from this directory, so the scans in this test run
  // in it.
  in_dir.cwd = dir.path();
  RunResult first = RunTool(Scan({"--catalog", catalog, "lib"}), in_dir);
  for (const std::string& spelling :
       std::vector<std::string>{"./lib", dir.Join("lib"), "lib/", dir.Join("link")}) {
    SCOPED_TRACE(spelling);
    // Watches the real directory, which the symbolic link leads to as well.
    OpenWatch watch(dir.Join("lib"));
    RunResult again = RunTool(Scan({"--catalog", catalog, spelling}), in_dir);
    EXPECT_EQ(watch.Opened(), std::set<std::string>{});
    RunResult fresh = RunTool(Scan({spelling}), in_dir);
    watch.Opened();
    EXPECT_EQ(SortedLines(again.out), SortedLines(fresh.out));
    EXPECT_EQ(RunTool(Scan({"--catalog", catalog, "--changes", spelling}), in_dir).out, "");
  }
  // Five files scanned under five spellings still give five entries, not one for each spelling.
  EXPECT_EQ(Query(catalog, "SELECT count(*) FROM entries"), "5\n");
  // A file removed is reported as this scan spells its root.
  fs::remove(dir.Join("lib/sub/c.mp3"));
  EXPECT_EQ(Changes(RunTool(Scan({"--catalog", catalog, "--changes", "./lib"}), in_dir).out),
            (std::map<std::string, std::string>{{"./lib/sub/c.mp3", "removed"}}));
}

TEST(ScanCatalogToolTest, MovedFileKeepsItsRecordAndANewFileOnAFreedInodeIsNoMove) {
  TempDir dir;
  const std::string root = dir.Join("lib");
  MakeLibrary(root);
  const std::string catalog = dir.Join("c.catalog");
  RunTool(Scan({"--catalog", catalog, root}));
  fs::rename(root + "/b.webm", root + "/moved.webm");
  // Reports the move and stores it, which the plain rescan below relies on to serve the record
  // under the new name.
  RunResult changed = RunTool(Scan({"--catalog", catalog, "--changes", root}));
  EXPECT_EQ(Changes(changed.out), (std::map<std::string, std::string>{
                                      {root + "/moved.webm", "moved from " + root + "/b.webm"}}));
  // Its record is served under its new name.
  OpenWatch watch(root);
  RunResult plain = RunTool(Scan({"--catalog", catalog, root}));
  EXPECT_EQ(watch.Opened(), std::set<std::string>{});
  RunResult fresh = RunTool(Scan({root}));
  EXPECT_EQ(SortedLines(plain.out), SortedLines(fresh.out));

  // A file gone whose inode a new file took, with the same size and
  // modification time but born later: as the catalog would hold it had the
  // filesystem given the inode again.
  struct statx born {};
  ASSERT_EQ(::statx(AT_FDCWD, (root + "/moved.webm").c_str(), 0, STATX_BTIME, &born), 0);
  // statx succeeds even where the filesystem has no birth time; the mask says whether the field
  // was filled in.
  if (!(born.stx_mask & STATX_BTIME)) GTEST_SKIP() << "no birth times on this filesystem";
  const std::string canonical = fs::canonical(root).string();
  // Instead of waiting for an inode to be reused, the catalog is made to look as if it had been.
  // The entry of moved.webm is renamed to gone.webm and its birth set back by 1000000000 ns, one
  // second; inode, size and modification time still match the file on disk. Both tables are keyed
  // by path, so both are updated.
  ASSERT_EQ(
      Change(catalog, "UPDATE entries SET path = '" + canonical +
                          "/gone.webm', birth_ns = birth_ns - 1000000000 WHERE path = '" +
                          canonical + "/moved.webm'; UPDATE records SET path = '" + canonical +
                          "/gone.webm' WHERE path = '" + canonical + "/moved.webm'"),
      "");
  RunResult reused = RunTool(Scan({"--catalog", catalog, "--changes", root}));
  // Without the birth time this would read as "moved from" gone.webm, and the new file would be
  // given the old one's record.
  EXPECT_EQ(Changes(reused.out),
            (std::map<std::string, std::string>{{root + "/moved.webm", "record"},
                                                {root + "/gone.webm", "removed"}}));
}

// The kept record has frames but was made without --keyframes, so it cannot answer a scan that
// asks for both, although the file itself is unchanged.
TEST(ScanCatalogToolTest, KeyframesAreWhatMadeARecord) {
  TempDir dir;
  const std::string root = dir.Join("lib");
  fs::create_directories(root);
  fs::copy_file(FixturePath("h264_aac.mp4"), root + "/a.mp4");
  const std::string catalog = dir.Join("c.catalog");
  RunTool(Scan({"--catalog", catalog, "--frames", root}));
  OpenWatch watch(root);
  RunResult keyframes = RunTool(Scan({"--catalog", catalog, "--frames", "--keyframes", root}));
  EXPECT_EQ(watch.Opened(), std::set<std::string>{"a.mp4"});
  RunResult fresh = RunTool(Scan({"--frames", "--keyframes", root}));
  EXPECT_EQ(SortedLines(keyframes.out), SortedLines(fresh.out));
}

// A record made with --first-frame is served only to a scan with it, and
// a plain one only to a scan without it.
TEST(ScanCatalogToolTest, FirstFrameIsWhatMadeARecord) {
  TempDir dir;
  const std::string root = dir.Join("lib");
  fs::create_directories(root);
  fs::copy_file(FixturePath("hdr10_hevc.mkv"), root + "/a.mkv");
  const std::string catalog = dir.Join("c.catalog");
  // The last round goes back to plain: the record kept by then is the one made with --first-frame,
  // and it must not be served either. So the file is opened in all three rounds.
  for (bool first_frame : {false, true, false}) {
    SCOPED_TRACE(first_frame ? "--first-frame" : "plain");
    std::vector<std::string> args = {"--catalog", catalog};
    if (first_frame) args.push_back("--first-frame");
    args.push_back(root);
    OpenWatch watch(root);
    RunResult kept = RunTool(Scan(args));
    EXPECT_EQ(watch.Opened(), std::set<std::string>{"a.mkv"});
    // The key is there exactly when the option was given, so a record made with other options
    // cannot pass for the right one.
    EXPECT_EQ(kept.out.find("\"first_frame\"") != std::string::npos, first_frame);
  }
}

constexpr uid_t kNobody = 65534;

// A library and catalog that user `kNobody` can scan; false when it
// cannot run the tool from here.
bool ReachableByNobody(const TempDir& dir) {
  // The other user has to reach the files in the directory and create the catalog there.
  if (::chmod(dir.path().c_str(), 0777) != 0) return false;
  RunOptions as_nobody;
  as_nobody.run_as = kNobody;
  // A trial run on a path that does not exist. Exit 1 is a scan that ran and failed on its input;
  // any other end means the tool could not be run as that user.
  return HowItEnded(RunTool({"scan", dir.path() + "/none"}, as_nobody)) == "exit 1";
}

// One catalog is used by two users with different rights. What one of them could not read must
// neither count as removed nor be served to the other as a failure.
TEST(ScanCatalogToolTest, AccessFailuresAreNotServedAndHideNothingUnderThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to scan as another user";
  TempDir dir;
  if (!ReachableByNobody(dir)) GTEST_SKIP() << "user " << kNobody << " cannot run the tool";
  const std::string root = dir.Join("lib");
  MakeLibrary(root);
  const std::string catalog = dir.Join("c.catalog");
  RunOptions as_nobody;
  as_nobody.run_as = kNobody;
  // Fills the catalog while the other user can still read it all, so there are good entries for
  // the denied scan to put at risk.
  RunTool(Scan({"--catalog", catalog, root}), as_nobody);
  // A directory the other user can no longer open, a file it cannot read.
  ASSERT_EQ(::chmod((root + "/sub").c_str(), 0), 0);
  // Also moves the file's change time, so the catalog no longer vouches for it and the next scan
  // has to try opening it.
  ASSERT_EQ(::chmod((root + "/a.mp4").c_str(), 0), 0);
  RunResult denied = RunTool(Scan({"--catalog", catalog, "--changes", root}), as_nobody);
  std::map<std::string, std::string> changes = Changes(denied.out);
  // A file under a directory that could not be opened has not been seen to be gone, so it must not
  // be reported as removed.
  EXPECT_EQ(changes.count(root + "/sub/c.mp3"), 0u) << denied.out;
  EXPECT_EQ(changes.count(root + "/sub"), 1u) << denied.out;  // its walk record
  // The entry itself is still there as well, which is what lets the scan by root serve c.mp3
  // without opening it.
  EXPECT_EQ(Query(catalog, "SELECT count(*) FROM entries WHERE path LIKE '%/sub/c.mp3'"), "1\n");
  // Root reads both: nothing of the other user's failures is served.
  OpenWatch watch(root);
  RunResult as_root = RunTool(Scan({"--catalog", catalog, root}));
  // Only a.mp4 has to be read again, since its last attempt was refused. Had c.mp3 lost its entry
  // under the closed directory, it would be in this set too.
  EXPECT_EQ(watch.Opened(), std::set<std::string>{"a.mp4"});
  RunResult fresh = RunTool(Scan({root}));
  EXPECT_EQ(SortedLines(as_root.out), SortedLines(fresh.out));
}

}  // namespace
}  // namespace reelsift::cli::test
