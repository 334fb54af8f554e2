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

std::vector<std::string> Scan(std::vector<std::string> args) {
  args.insert(args.begin(), "scan");
  return args;
}

// A small library: described files, one FFmpeg cannot open, one in a
// subdirectory.
void MakeLibrary(const std::string& root) {
  fs::create_directories(root + "/sub");
  fs::copy_file(FixturePath("h264_aac.mp4"), root + "/a.mp4");
  fs::copy_file(FixturePath("vp9.webm"), root + "/b.webm");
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
    EXPECT_TRUE(changes.emplace(path, what).second) << path << " twice";
    start = end + 1;
  }
  return changes;
}

// Replaces `path` with a different file of the same size and modification
// time: a new inode, other bytes.
void ReplaceKeepingSizeAndTime(const std::string& path) {
  std::string bytes = *ReadFile(path);
  bytes[bytes.size() / 2] ^= 0x55;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  std::string other = path + ".new";
  { std::ofstream(other, std::ios::binary) << bytes; }
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
  fs::rename(other, path);
}

struct ChangeCase {
  const char* name;
  std::function<void(const std::string& root)> change;
  std::set<std::string> opened;                // by the plain rescan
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
    {.name = "a file that failed to open touched",
     .change =
         [](const std::string& r) {
           ASSERT_EQ(::utimensat(AT_FDCWD, (r + "/bad.bin").c_str(), nullptr, 0), 0);
         },
     .opened = {"bad.bin"},
     .changes = {{"bad.bin", "record"}}},
};

class ScanCatalogChangeTest : public ::testing::TestWithParam<ChangeCase> {};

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
  fs::copy_file(plain, changes);
  c.change(root);

  OpenWatch watch(root);
  RunResult again = RunTool(Scan({"--catalog", plain, root}));
  std::set<std::string> opened = watch.Opened();
  RunResult fresh = RunTool(Scan({root}));
  watch.Opened();
  EXPECT_EQ(opened, c.opened);
  EXPECT_EQ(SortedLines(again.out), SortedLines(fresh.out));
  EXPECT_EQ(HowItEnded(again), HowItEnded(fresh));

  RunResult changed = RunTool(Scan({"--catalog", changes, "--changes", root}));
  EXPECT_EQ(SchemaProblems(changed.out), "");
  std::map<std::string, std::string> want;
  for (const auto& [path, what] : c.changes) {
    std::string full =
        what.starts_with("moved from ") ? "moved from " + root + "/" + what.substr(11) : what;
    want.emplace(root + "/" + path, full);
  }
  EXPECT_EQ(Changes(changed.out), want);
  // Once reported, a change is not reported again.
  RunResult quiet = RunTool(Scan({"--catalog", changes, "--changes", root}));
  EXPECT_EQ(quiet.out, "");
}

INSTANTIATE_TEST_SUITE_P(Changes, ScanCatalogChangeTest, ::testing::ValuesIn(kChangeCases),
                         [](const ::testing::TestParamInfo<ChangeCase>& info) {
                           std::string name;
                           for (char ch : std::string(info.param.name)) {
                             if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                           }
                           return name;
                         });

TEST(ScanCatalogToolTest, RecordOptionsAndNamesThatAreNotUtf8AreServedExactly) {
  TempDir dir;
  const std::string root = dir.Join("lib");
  fs::create_directories(root);
  const std::string odd = root + "/caf\xe9 \x01.mp4";
  fs::copy_file(FixturePath("h264_aac.mp4"), odd);
  fs::copy_file(FixturePath("vp9.webm"), root + "/plain.webm");
  const std::string catalog = dir.Join("c.catalog");
  ASSERT_EQ(HowItEnded(RunTool(Scan({"--catalog", catalog, root}))), "exit 0");

  OpenWatch watch(root);
  RunResult served = RunTool(Scan({"--catalog", catalog, root}));
  EXPECT_EQ(watch.Opened(), std::set<std::string>{});
  RunResult fresh = RunTool(Scan({root}));
  watch.Opened();
  EXPECT_EQ(SortedLines(served.out), SortedLines(fresh.out));
  EXPECT_EQ(RecordsByPath(served.out).count(odd), 1u);

  // Records made without --frames are not what --frames asks for.
  RunResult frames = RunTool(Scan({"--catalog", catalog, "--frames", root}));
  EXPECT_EQ(watch.Opened(), (std::set<std::string>{"caf\xe9 \x01.mp4", "plain.webm"}));
  RunResult fresh_frames = RunTool(Scan({"--frames", root}));
  watch.Opened();
  EXPECT_EQ(SortedLines(frames.out), SortedLines(fresh_frames.out));
}

TEST(ScanCatalogToolTest, CatalogInsideTheWalkedTreeIsNoInput) {
  TempDir dir;
  const std::string root = dir.Join("lib");
  MakeLibrary(root);
  const std::string catalog = root + "/sub/lib.catalog";
  RunResult first = RunTool(Scan({"--catalog", catalog, root}));
  OpenWatch watch(root);
  RunResult again = RunTool(Scan({"--catalog", catalog, root}));
  std::set<std::string> opened = watch.Opened();
  opened.erase("sub/lib.catalog");
  // The scan's own SQLite opens these.
  for (const char* suffix : {"-journal", "-wal", "-shm"})
    opened.erase("sub/lib.catalog" + std::string(suffix));
  EXPECT_EQ(opened, std::set<std::string>{});
  EXPECT_EQ(SortedLines(again.out), SortedLines(first.out));
  std::map<std::string, ParsedRecord> records = RecordsByPath(again.out);
  EXPECT_EQ(records.size(), 4u);
  EXPECT_EQ(records.count(catalog), 0u);
  EXPECT_EQ(RunTool(Scan({"--catalog", catalog, "--changes", root})).out, "");
}

// The number of entries of `catalog` that hold a record.
int64_t KeptRecords(const std::string& catalog) {
  sqlite3* db = nullptr;
  int64_t count = -1;
  if (sqlite3_open_v2(catalog.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM records", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
      count = sqlite3_column_int64(s, 0);
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return count;
}

TEST(ScanCatalogToolTest, ScanKilledAtRandomPointsLeavesACatalogThatIsOnlyCompleted) {
  TempDir dir;
  const std::string root = dir.Join("lib");
  fs::create_directories(root);
  const char* fixtures[] = {"h264_aac.mp4", "vp9.webm", "audio_stereo.mp3", "mpeg2_mp2.ts"};
  constexpr int kFiles = 240;
  for (int i = 0; i < kFiles; ++i) {
    fs::copy_file(FixturePath(fixtures[i % 4]),
                  root + "/" + std::to_string(1000 + i) + "." +
                      fs::path(fixtures[i % 4]).extension().string().substr(1));
  }
  const std::string catalog = dir.Join("c.catalog");
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int64_t kept_before = std::max<int64_t>(KeptRecords(catalog), 0);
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
  const int64_t kept = KeptRecords(catalog);
  OpenWatch watch(root);
  RunResult last = RunTool(Scan({"--jobs", "2", "--catalog", catalog, root}));
  const size_t opened = watch.Opened().size();
  EXPECT_EQ(HowItEnded(last), "exit 0") << last.err;
  // Everything kept was served; only the rest was described.
  EXPECT_EQ(static_cast<int64_t>(opened), kFiles - kept);
  RunResult fresh = RunTool(Scan({"--jobs", "2", root}));
  EXPECT_EQ(SortedLines(last.out), SortedLines(fresh.out));
  EXPECT_EQ(KeptRecords(catalog), kFiles);
}

// Until the file `path` holds `lines` lines (the watchdog of the run bounds
// the wait).
void WaitForLines(const std::string& path, size_t lines) {
  for (int i = 0; i < 6000; ++i) {
    std::optional<std::string> text = ReadFile(path);
    if (text && static_cast<size_t>(std::count(text->begin(), text->end(), '\n')) >= lines) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(ScanCatalogToolTest, SecondScanOnACatalogInUseFailsAndTheFirstLosesNothing) {
  TempDir dir;
  const std::string root = dir.Join("lib");
  MakeLibrary(root);
  const std::string catalog = dir.Join("c.catalog");
  // The first scan holds the catalog while it waits for the rest of its
  // list, which the test ends once the second has tried.
  int list[2];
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
    second = RunTool(Scan({"--catalog", catalog, root}));
    ::close(list[1]);
  };
  RunResult first = RunTool(Scan({"--catalog", catalog, "--files-from", "-", root}), held);
  ::close(list[0]);
  first.out = *ReadFile(out);
  EXPECT_EQ(HowItEnded(first), "exit 1");  // bad.bin
  EXPECT_EQ(HowItEnded(second), "exit 2");
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(LogMessages(second.err),
            std::vector<std::string>{"Failed to open the catalog " + catalog +
                                     ": it is in use by another scan"});
  EXPECT_EQ(RecordsByPath(first.out).size(), 4u);

  OpenWatch watch(root);
  RunResult after = RunTool(Scan({"--catalog", catalog, root}));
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
    // and the scan does not wait for more of its list to do so.
    WaitForLines(out, 4);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ::kill(pid, SIGKILL);
  };
  RunResult r = RunTool(Scan({"--catalog", catalog, "--files-from", "-", root}), held);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(KeptRecords(catalog), 4);
}

TEST(ScanCatalogToolTest, UnusableCatalogIsAClearErrorAndLeftUntouched) {
  TempDir dir;
  const std::string input = dir.Join("a.mp4");
  fs::copy_file(FixturePath("h264_aac.mp4"), input);
  // A good catalog to spoil.
  const std::string good = dir.Join("good.catalog");
  ASSERT_EQ(HowItEnded(RunTool(Scan({"--catalog", good, input}))), "exit 0");
  const std::string good_bytes = *ReadFile(good);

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
             sqlite3_exec(db, "PRAGMA user_version = 9", nullptr, nullptr, nullptr);
             sqlite3_close(db);
           },
       .message = "the catalog has layout version 9, this reelsift reads versions 1 to 2"},
      {.name = "corrupt schema page",
       .make =
           [&](const std::string& p) {
             std::string bytes = good_bytes;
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
    std::optional<std::string> before = fs::is_regular_file(path) ? ReadFile(path) : std::nullopt;
    RunResult r = RunTool(Scan({"--catalog", path, input}));
    EXPECT_EQ(HowItEnded(r), "exit 2");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(LogMessages(r.err),
              std::vector<std::string>{"Failed to open the catalog " + path + ": " + c.message});
    if (before) {
      EXPECT_EQ(ReadFile(path), before);
    }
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
  ASSERT_EQ(::chmod(catalog.c_str(), 0444), 0);
  const std::string before = *ReadFile(catalog);
  RunResult r = RunTool(Scan({"--catalog", catalog, input}));
  EXPECT_EQ(HowItEnded(r), "exit 2");
  EXPECT_EQ(LogMessages(r.err), std::vector<std::string>{"Failed to open the catalog " + catalog +
                                                         ": the catalog is read-only"});
  EXPECT_EQ(*ReadFile(catalog), before);
}

}  // namespace
}  // namespace reelsift::cli::test
