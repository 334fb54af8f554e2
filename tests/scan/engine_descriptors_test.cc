// The engine where descriptors run out: the workers it runs fit the
// open-files limit, and descriptors taken by someone else while it runs
// (a host's other threads) cost no input.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reelsift/base/descriptor.h"
#include "reelsift/base/open_descriptors.h"
#include "reelsift/scan/descriptor_budget.h"
#include "reelsift/scan/engine.h"
#include "reelsift/scan/inputs.h"
#include "tests/support/file_contents.h"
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

// `chains` directories, each a chain of `depth` levels, each level one
// small file and the next level: every other input of the walk needs a
// directory opened (and a descriptor) first.
std::vector<std::string> MakeChains(const std::string& root, int chains, int depth) {
  std::vector<std::string> paths;
  for (int c = 0; c < chains; ++c) {
    std::string dir = root + "/" + std::to_string(10 + c);
    for (int level = 0; level < depth; ++level) {
      fs::create_directories(dir);
      const std::string path = dir + "/a.mkv";
      std::error_code ec;
      fs::create_hard_link(FixturePath("attachment.mkv"), path, ec);
      if (ec) fs::copy_file(FixturePath("attachment.mkv"), path);
      paths.push_back(path);
      dir += "/z";
    }
  }
  return paths;
}

// Keeps the records. At its first record it takes every descriptor the
// process has left, as a host's other threads might (the one the answered
// input's descriptor freed among them); a few waits later it closes them
// all and lets the held input's bytes through (`release`). Without
// `release` it only keeps the records.
class GreedySink final : public RecordSink {
 public:
  explicit GreedySink(std::function<void()> release = {}) : release_(std::move(release)) {}
  base::Error Take(const Record& record, const ScanTally&) override {
    paths.emplace_back(record.Path);
    if (record.Stage) failures.emplace_back(record.Line);
    if (release_ && paths.size() == 1) {
      while (true) {
        base::Descriptor fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!fd) break;
        held_.push_back(std::move(fd));
      }
      took = held_.size();
    }
    return {};
  }
  SinkWait Waiting() const override {
    if (held_.empty()) return {};
    return {.WakeAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(20)};
  }
  base::Error AfterWait(short, const ScanTally&) override {
    if (!held_.empty() && ++waits_ == kWaitsHeld) {
      held_.clear();
      release_();
    }
    return {};
  }
  std::vector<std::string> paths;
  std::vector<std::string> failures;
  size_t took = 0;

 private:
  static constexpr int kWaitsHeld = 5;
  std::function<void()> release_;
  std::vector<base::Descriptor> held_;
  int waits_ = 0;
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
  constexpr int kDepth = 6;
  const std::vector<std::string> chains = MakeChains(dir.Join("tree"), 6, kDepth);
  // The first input, a FIFO the test holds open and writes only once the
  // sink has let its descriptors go: a worker holds it throughout, so the
  // walk, out of descriptors, always has an input's descriptor to wait for.
  const std::string fifo = dir.Join("held.mkv");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  base::Descriptor writer(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(writer);
  const std::string media = *::reelsift::testing::ReadFile(FixturePath("attachment.mkv"));
  ASSERT_LT(media.size(), 60'000u);  // a pipe takes it whole
  std::vector<std::string> paths = chains;
  paths.push_back(fifo);
  EngineOptions options{
      .Jobs = 2, .Timeout = std::chrono::milliseconds(600'000), .WorkerProgram = REELSIFT_WORKER};
  base::Result<Inputs> inputs = Inputs::Open({fifo, dir.Join("tree")}, std::nullopt, '\n');
  ASSERT_TRUE(inputs.ok());
  GreedySink sink([&] {
    ASSERT_EQ(::write(writer.Get(), media.data(), media.size()),
              static_cast<ssize_t>(media.size()));
    writer.Reset();
  });
  ScanSummary summary;
  {
    // Room for the two workers and the chain's levels, and no more.
    OpenFilesLimit limit(RoomFor(2) + kDepth + 2);
    ASSERT_TRUE(limit.ok());
    summary = scan::Run(*inputs, options, sink, {});
  }
  EXPECT_FALSE(summary.Failure) << summary.Failure.Text();
  EXPECT_EQ(summary.Jobs, 2u);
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
  GreedySink sink;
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
