// `reelsift scan` under open-files limits from 16 to 1024 and --jobs up to
// 1024: every input gets exactly one record, the workers are lowered to
// what the limit leaves room for (and the tool says so), and the walk loses
// no directory for want of a descriptor.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cli/scan_child.h"
#include "tests/support/fixture_path.h"
#include "tests/support/process_log_lines.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_runner.h"

namespace reelsift::cli::test {
namespace {

namespace fs = std::filesystem;
using ::reelsift::testing::FixturePath;
using ::reelsift::testing::LogMessages;
using ::reelsift::testing::RunOptions;
using ::reelsift::testing::TempDir;

// Enough inputs that the walk, the inputs waiting for workers and the
// workers' sockets all want descriptors at once: fewer left the old faults
// unseen at 64 descriptors.
constexpr int kDirectories = 40;
constexpr int kFilesEach = 50;

// kDirectories directories of kFilesEach hard links to one small fixture
// under `root`; the paths, as the walk spells them.
std::vector<std::string> MakeTree(const std::string& root) {
  std::vector<std::string> paths;
  const fs::path fixture = FixturePath("attachment.mkv");
  for (int d = 0; d < kDirectories; ++d) {
    const std::string dir = root + "/" + std::to_string(100 + d);
    fs::create_directories(dir);
    for (int f = 0; f < kFilesEach; ++f) {
      const std::string path = dir + "/" + std::to_string(100 + f) + ".mkv";
      std::error_code ec;
      fs::create_hard_link(fixture, path, ec);
      // Another filesystem than the fixture's: a copy does as well.
      if (ec) fs::copy_file(fixture, path);
      paths.push_back(path);
    }
  }
  return paths;
}

// The worker count of the tool's notice "scan: --jobs lowered from J to N
// ...", if it gave one for `jobs`.
std::optional<unsigned> LoweredTo(const std::string& err, unsigned jobs) {
  const std::string start = "scan: --jobs lowered from " + std::to_string(jobs) + " to ";
  for (const std::string& message : LogMessages(err)) {
    if (message.starts_with(start)) return std::stoul(message.substr(start.size()));
  }
  return std::nullopt;
}

struct Case {
  const char* name;
  uint64_t soft = 0;  // RLIMIT_NOFILE
  uint64_t hard = 0;
  unsigned jobs = 1;
  bool catalog = false;     // --catalog, whose SQLite needs descriptors too
  bool files_from = false;  // the files named in a list, not walked
  bool lowered = false;     // the tool lowers --jobs, and says so
};

TEST(ScanDescriptorsToolTest, EveryInputHasOneRecordWhateverTheLimit) {
  TempDir dir;
  const std::string tree = dir.Join("tree");
  const std::vector<std::string> paths = MakeTree(tree);
  const std::string list = dir.Join("list");
  {
    std::ofstream out(list);
    for (const std::string& p : paths) out << p << '\n';
  }
  const Case cases[] = {
      {.name = "16 descriptors, 16 jobs", .soft = 16, .hard = 16, .jobs = 16, .lowered = true},
      {.name = "16 descriptors, 1024 jobs", .soft = 16, .hard = 16, .jobs = 1024, .lowered = true},
      {.name = "16 descriptors, a catalog",
       .soft = 16,
       .hard = 16,
       .jobs = 16,
       .catalog = true,
       .lowered = true},
      {.name = "64 descriptors, 20 jobs", .soft = 64, .hard = 64, .jobs = 20, .lowered = true},
      {.name = "64 descriptors, 32 jobs", .soft = 64, .hard = 64, .jobs = 32, .lowered = true},
      {.name = "64 descriptors, 32 jobs, a file list",
       .soft = 64,
       .hard = 64,
       .jobs = 32,
       .files_from = true,
       .lowered = true},
      {.name = "1024 descriptors, 512 jobs",
       .soft = 1024,
       .hard = 1024,
       .jobs = 512,
       .lowered = true},
      {.name = "1024 descriptors, 1024 jobs",
       .soft = 1024,
       .hard = 1024,
       .jobs = 1024,
       .lowered = true},
      {.name = "1024 descriptors, 16 jobs: room enough",
       .soft = 1024,
       .hard = 1024,
       .jobs = 16,
       .lowered = false},
      // The soft limit is raised as far as the hard one allows.
      {.name = "64 descriptors up to 4096, 32 jobs",
       .soft = 64,
       .hard = 4096,
       .jobs = 32,
       .lowered = false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"scan", "--jobs", std::to_string(c.jobs)};
    if (c.catalog) {
      args.insert(args.end(), {"--catalog", dir.Join("catalog-" + std::to_string(++n))});
    }
    if (c.files_from) {
      args.insert(args.end(), {"--files-from", list});
    } else {
      args.push_back(tree);
    }
    RunOptions options;
    options.open_files_limit = RunOptions::OpenFilesLimit{.soft = c.soft, .hard = c.hard};
    // A watchdog only: hundreds of workers under a sanitizer on 2 cores.
    options.timeout = std::chrono::minutes(10);
    RunResult r = ::reelsift::testing::RunTool(args, options);
    EXPECT_EQ(::reelsift::testing::HowItEnded(r), "exit 0") << r.err.substr(0, 2000);
    std::map<std::string, ParsedRecord> records = RecordsByPath(r.out);
    EXPECT_EQ(records.size(), paths.size());
    size_t described = 0;
    for (const std::string& p : paths) {
      auto found = records.find(p);
      if (found != records.end() && found->second.stage.empty()) ++described;
    }
    EXPECT_EQ(described, paths.size()) << r.err.substr(0, 2000);
    std::optional<unsigned> lowered = LoweredTo(r.err, c.jobs);
    EXPECT_EQ(lowered.has_value(), c.lowered) << r.err.substr(0, 2000);
    if (lowered) {
      EXPECT_GE(*lowered, 1u);
      EXPECT_LT(*lowered, c.jobs);
    }
  }
}

}  // namespace
}  // namespace reelsift::cli::test
