// `reelsift scan` end to end on inputs that used to end the scan or spoil
// its status: its own output file in the tree it walks, a list made with
// -print0 read as lines, and a list on a FIFO that nobody writes.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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
using ::reelsift::testing::LogMessages;
using ::reelsift::testing::ReadFile;
using ::reelsift::testing::RunOptions;
using ::reelsift::testing::RunTool;
using ::reelsift::testing::Sink;
using ::reelsift::testing::Stdin;
using ::reelsift::testing::TempDir;

std::string Outcome(const RunResult& r) { return ::reelsift::testing::HowItEnded(r); }

std::vector<std::pair<std::string, std::string>> PathsAndStages(const std::string& out) {
  std::vector<std::pair<std::string, std::string>> seen;
  for (const ParsedRecord& record : Records(out)) seen.emplace_back(record.path, record.stage);
  return seen;
}

// Standard output into the file `path`.
RunOptions OutputTo(const std::string& path) {
  RunOptions options;
  options.stdout_mode = Sink::kFile;
  options.stdout_path = path;
  return options;
}

// A name the scan's own process resolves (its standard input, a descriptor
// it inherited, a shell's process substitution) names the file it names for
// `info`: the worker reads that file, not a name of its own.
TEST(ScanInputsToolTest, NamesOfTheScansOwnDescriptorsAreReadAsTheCallerMeansThem) {
  const std::string fixture = FixturePath("h264_aac.mp4");
  RunResult by_name = RunTool({"scan", fixture});
  ASSERT_EQ(Outcome(by_name), "exit 0") << by_name.err;
  const std::string rest = by_name.out.substr(by_name.out.find(",\"size\""));
  std::optional<std::string> bytes = ReadFile(fixture);
  ASSERT_TRUE(bytes);
  struct Case {
    const char* name;
    Stdin stdin_mode;
  };
  const Case cases[] = {
      {"/dev/stdin", Stdin::kFile},
      {"/dev/fd/0", Stdin::kFile},
      {"/dev/stdin", Stdin::kData},  // a pipe, as `cat f | scan /dev/stdin` or <(cat f)
      {"/dev/fd/0", Stdin::kData},
  };
  for (const Case& c : cases) {
    const bool pipe = c.stdin_mode == Stdin::kData;
    SCOPED_TRACE(std::string(c.name) + (pipe ? " on a pipe" : " on a file"));
    RunOptions options;
    options.stdin_mode = c.stdin_mode;
    options.stdin_path = fixture;
    options.stdin_data = *bytes;
    RunResult r = RunTool({"scan", c.name}, options);
    EXPECT_EQ(Outcome(r), "exit 0") << r.err;
    EXPECT_EQ(SchemaProblems(r.out), "");
    if (pipe) {
      EXPECT_EQ(PathsAndStages(r.out),
                (std::vector<std::pair<std::string, std::string>>{{c.name, ""}}));
      EXPECT_NE(r.out.find("\"format\":{\"name\":\"mov,mp4,m4a,3gp,3g2,mj2\""), std::string::npos)
          << r.out;
    } else {
      // The same record as by the file's own name, byte for byte.
      EXPECT_EQ(r.out, "{\"path\":\"" + std::string(c.name) + "\"" + rest);
    }
  }
}

// `scan DIR > DIR/out.jsonl` describes what is in DIR, not its own output,
// so a tree of good files still exits 0.
TEST(ScanInputsToolTest, OutputFileInTheWalkedTreeIsNoInput) {
  TempDir dir;
  const std::string good = dir.Join("a.mp4");
  fs::copy_file(FixturePath("h264_aac.mp4"), good);
  const std::string out = dir.Write("out.jsonl", "");
  RunResult r = RunTool({"scan", dir.path()}, OutputTo(out));
  EXPECT_EQ(Outcome(r), "exit 0") << r.err;
  std::optional<std::string> lines = ReadFile(out);
  ASSERT_TRUE(lines);
  EXPECT_EQ(SchemaProblems(*lines), "");
  EXPECT_EQ(PathsAndStages(*lines), (std::vector<std::pair<std::string, std::string>>{{good, ""}}));
  // Named, it is said to be the output rather than described.
  const std::string named_out = dir.Write("named.jsonl", "");
  RunResult named = RunTool({"scan", named_out, good}, OutputTo(named_out));
  EXPECT_EQ(Outcome(named), "exit 1");
  lines = ReadFile(named_out);
  ASSERT_TRUE(lines);
  EXPECT_EQ(SchemaProblems(*lines), "");
  EXPECT_EQ(PathsAndStages(*lines),
            (std::vector<std::pair<std::string, std::string>>{{named_out, "walk"}, {good, ""}}));
  EXPECT_NE(lines->find("\"message\":\"the scan's own output file\""), std::string::npos) << *lines;
}

// `find DIR -print0 | reelsift scan --files-from -`, the -0 forgotten: the
// whole list is one name with NUL bytes in it, which gets a record, and the
// names after it are still scanned.
TEST(ScanInputsToolTest, NulInAListOfLinesIsOneRecordAndTheScanGoesOn) {
  TempDir dir;
  const std::string good = dir.Join("a.mp4");
  fs::copy_file(FixturePath("h264_aac.mp4"), good);
  const std::string print0 = dir.path() + '\0' + good + '\0';
  const std::string too_long(100'000, 'n');
  RunResult r = RunScan({"--files-from", "-"}, print0 + "\n" + too_long + "\n" + good + "\n");
  EXPECT_EQ(Outcome(r), "exit 1");
  EXPECT_EQ(SchemaProblems(r.out), "");
  EXPECT_EQ(PathsAndStages(r.out),
            (std::vector<std::pair<std::string, std::string>>{
                {print0, "walk"}, {too_long.substr(0, 4096), "walk"}, {good, ""}}));
  EXPECT_NE(r.out.find("\"message\":\"name contains a NUL byte\""), std::string::npos) << r.out;
  std::vector<std::string> log = LogMessages(r.err);
  ASSERT_EQ(log.size(), 1u) << r.err;
  EXPECT_TRUE(log[0].ends_with(" s: 1 described, 2 failed, 0 timed out, 0 crashed")) << log[0];
}

// Whether `pid` has a handler for `signal` (SigCgt in /proc).
bool Catches(pid_t pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("SigCgt:")) continue;
    unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    return (mask >> (signal - 1)) & 1;
  }
  return false;
}

// Whether `pid` has `path` open.
bool HasOpen(pid_t pid, const std::string& path) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (fs::read_symlink(entry.path(), ec) == path) return true;
  }
  return false;
}

// A FIFO list that no writer ever opens: the scan waits for names where
// signals reach it, and SIGTERM ends it with its summary.
TEST(ScanInputsToolTest, FifoListWithoutAWriterStillStopsOnSigterm) {
  TempDir dir;
  const std::string fifo = dir.Join("list");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  bool signalled = false;
  RunOptions options;
  options.timeout = std::chrono::seconds(30);
  options.while_running = [&](pid_t pid) {
    // Up to the watchdog: the list open and the handlers in place.
    for (int i = 0; i < 2500 && !signalled; ++i) {
      if (HasOpen(pid, fifo) && Catches(pid, SIGTERM)) {
        signalled = kill(pid, SIGTERM) == 0;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  RunResult r = RunTool({"scan", "--files-from", fifo}, options);
  ASSERT_TRUE(signalled) << "the scan never had the list open with its handlers in place";
  EXPECT_EQ(Outcome(r), "exit 143") << r.err;
  EXPECT_EQ(r.out, "");
  std::vector<std::string> log = LogMessages(r.err);
  ASSERT_EQ(log.size(), 1u) << r.err;
  EXPECT_TRUE(log[0].starts_with("scan: 0 inputs in ")) << log[0];
}

}  // namespace
}  // namespace reelsift::cli::test
