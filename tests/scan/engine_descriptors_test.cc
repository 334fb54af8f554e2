// The engine where descriptors run out: the workers it runs fit the
// open-files limit, and descriptors taken by someone else while it runs
// (a host's other threads) cost no input.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reelsift/base/descriptor.h"
#include "reelsift/base/open_descriptors.h"
#include "reelsift/scan/descriptor_budget.h"
#include "reelsift/scan/engine.h"
#include "reelsift/scan/inputs.h"
#include "tests/support/fixture_path.h"
#include "tests/support/temp_dir.h"

#ifndef REELSIFT_WORKER
#error "REELSIFT_WORKER must name the worker program"
#endif

namespace reelsift::scan {
namespace {

namespace fs = std::filesystem;
using ::reelsift::testing::FixturePath;
using ::reelsift::testing::TempDir;

// `directories` directories of `files` hard links to one small fixture.
std::vector<std::string> MakeTree(const std::string& root, int directories, int files) {
  std::vector<std::string> paths;
  for (int d = 0; d < directories; ++d) {
    const std::string dir = root + "/" + std::to_string(10 + d);
    fs::create_directories(dir);
    for (int f = 0; f < files; ++f) {
      const std::string path = dir + "/" + std::to_string(10 + f) + ".mkv";
      std::error_code ec;
      fs::create_hard_link(FixturePath("attachment.mkv"), path, ec);
      if (ec) fs::copy_file(FixturePath("attachment.mkv"), path);
      paths.push_back(path);
    }
  }
  return paths;
}

// Keeps the records; from its first record to its `release`th it holds
// every descriptor the process had left at the first.
class GreedySink final : public RecordSink {
 public:
  explicit GreedySink(size_t release) : release_(release) {}
  base::Error Take(const Record& record, const ScanTally&) override {
    paths.emplace_back(record.Path);
    if (record.Stage) failures.emplace_back(record.Line);
    if (paths.size() == 1) {
      while (true) {
        base::Descriptor fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!fd) break;
        held_.push_back(std::move(fd));
      }
      took = held_.size();
    }
    if (paths.size() == release_) held_.clear();
    return {};
  }
  std::vector<std::string> paths;
  std::vector<std::string> failures;
  size_t took = 0;

 private:
  size_t release_;
  std::vector<base::Descriptor> held_;
};

// Lowers the soft open-files limit for the test's length.
class OpenFilesLimit {
 public:
  explicit OpenFilesLimit(rlim_t soft) {
    ok_ = ::getrlimit(RLIMIT_NOFILE, &before_) == 0;
    rlimit low = before_;
    low.rlim_cur = soft;
    ok_ = ok_ && ::setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  ~OpenFilesLimit() {
    if (ok_) ::setrlimit(RLIMIT_NOFILE, &before_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit before_{};
  bool ok_ = false;
};

// A soft limit that leaves room for `jobs` workers beside what is open now.
rlim_t RoomFor(unsigned jobs) {
  return static_cast<rlim_t>(base::OpenDescriptors().size() + DescriptorsForJobs(jobs));
}

TEST(EngineDescriptorsTest, DescriptorsTakenWhileTheScanRunsCostNoInput) {
  TempDir dir;
  const std::vector<std::string> paths = MakeTree(dir.Join("tree"), 10, 20);
  EngineOptions options{.Jobs = 4, .WorkerProgram = REELSIFT_WORKER};
  base::Result<Inputs> inputs = Inputs::Open({dir.Join("tree")}, std::nullopt, '\n');
  ASSERT_TRUE(inputs.ok());
  GreedySink sink(20);
  ScanSummary summary;
  {
    // Room for the four workers, and no more.
    OpenFilesLimit limit(RoomFor(4));
    ASSERT_TRUE(limit.ok());
    summary = scan::Run(*inputs, options, sink, {});
  }
  EXPECT_FALSE(summary.Failure) << summary.Failure.Text();
  EXPECT_EQ(summary.Jobs, 4u);
  EXPECT_GT(sink.took, 0u);
  EXPECT_EQ(sink.failures, std::vector<std::string>{});
  std::set<std::string> seen(sink.paths.begin(), sink.paths.end());
  EXPECT_EQ(seen.size(), sink.paths.size()) << "a path recorded twice";
  EXPECT_EQ(seen, std::set<std::string>(paths.begin(), paths.end()));
}

// The workers are lowered to what the limit leaves room for, and the caller
// is told before the first record.
TEST(EngineDescriptorsTest, WorkersAreLoweredToFitTheLimitAndTheCallerIsTold) {
  TempDir dir;
  const std::vector<std::string> paths = MakeTree(dir.Join("tree"), 2, 20);
  base::Result<Inputs> inputs = Inputs::Open({dir.Join("tree")}, std::nullopt, '\n');
  ASSERT_TRUE(inputs.ok());
  GreedySink sink(0);
  std::vector<std::string> notices;
  size_t records_before_notice = 0;
  ScanControl control;
  control.Notice = [&](const std::string& text) {
    notices.push_back(text);
    records_before_notice = sink.paths.size();
  };
  ScanSummary summary;
  {
    OpenFilesLimit limit(RoomFor(3));
    ASSERT_TRUE(limit.ok());
    summary = scan::Run(*inputs, EngineOptions{.Jobs = 64, .WorkerProgram = REELSIFT_WORKER}, sink,
                        control);
  }
  EXPECT_FALSE(summary.Failure) << summary.Failure.Text();
  EXPECT_EQ(summary.Jobs, 3u);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(notices[0].starts_with("jobs lowered from 64 to 3 to fit the open-files limit ("))
      << notices[0];
  EXPECT_EQ(records_before_notice, 0u);
  EXPECT_EQ(sink.failures, std::vector<std::string>{});
  EXPECT_EQ(sink.paths.size(), paths.size());
}

}  // namespace
}  // namespace reelsift::scan
