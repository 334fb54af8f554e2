/*
 * Runs whole scans through ScanRun with a real worker program and checks the records, the summary
 * and the ways a scan can end. A test starts a run, writes NUL-terminated names to one descriptor,
 * reads newline-ended records from another until it ends, then calls Join for the summary. Closing
 * the names says that no more will come. A FIFO nobody writes to holds workers up on demand, for
 * the tests of stopping and destruction.
 */
#include "reelsift/python/scan_run.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace reelsift::python {
namespace {

using namespace std::chrono_literals;

// The 60 s timeout is far above the sleeps used below, so a worker held on the FIFO is ended by
// the stop and not by its own time limit.
scan::EngineOptions Options(unsigned jobs) {
  return {
      .Jobs = jobs, .Timeout = 60s, .MaxMemoryMiB = 2048, .WorkerProgram = REELSIFT_TEST_WORKER};
}

// Writes `names` NUL-terminated (small enough for the pipe), then says
// that is all when `close` is set.
void Feed(ScanRun& run, const std::vector<std::string>& names, bool close) {
  std::string all;
  // The terminator is added as a char. A "\0" string literal would add nothing, because it reads
  // as an empty string.
  for (const std::string& n : names) all += n + '\0';
  // A single write with no retry, so a short write fails the test instead of leaving a name cut in
  // half.
  ASSERT_EQ(::write(run.NamesFd(), all.data(), all.size()), static_cast<ssize_t>(all.size()));
  if (close) run.CloseNames();
}

// Reads the records socket until its end or until `lines` lines are in.
std::vector<std::string> ReadLines(ScanRun& run, size_t lines = SIZE_MAX) {
  std::vector<std::string> out;
  std::string buffer;
  char chunk[4096];
  while (out.size() < lines) {
    ssize_t n = ::read(run.RecordsFd(), chunk, sizeof chunk);
    // End of stream and a read error both end the loop, and the caller gets the lines collected so
    // far.
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    // One read may hold several lines or end inside one: "a\nb" yields "a" and keeps "b" for the
    // next read. Every complete line of a chunk is taken, so the result can exceed `lines`.
    for (size_t feed; (feed = buffer.find('\n')) != std::string::npos;) {
      out.push_back(buffer.substr(0, feed));
      buffer.erase(0, feed + 1);
    }
  }
  return out;
}

class ScanRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time out of each other's
    // directory. mkfifo needs this too, as it fails on a path that exists.
    dir_ = std::filesystem::temp_directory_path() /
           ("scan_run_test." + std::to_string(::getpid()) + "." +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    fifo_ = (dir_ / "stalls.fifo").string();
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  // Opening a FIFO for reading blocks until someone opens it for writing, and no test here does.
  std::string fifo_;  // a worker opening it waits until stopped
};

TEST_F(ScanRunTest, RecordsComeOutAndTheSocketEnds) {
  auto run = ScanRun::Start(Options(2));
  ASSERT_TRUE(run.ok()) << run.error().Text();
  Feed(**run, {REELSIFT_TEST_SAMPLE, REELSIFT_TEST_SAMPLE, "/no/such/file"}, true);
  std::vector<std::string> lines = ReadLines(**run);
  ASSERT_EQ(lines.size(), 3u);
  // Counted over all lines rather than checked by position, so the test does not depend on the
  // order in which two workers finish.
  size_t described = 0;
  for (const std::string& line : lines) described += line.find("\"streams\":") != std::string::npos;
  EXPECT_EQ(described, 2u);
  const scan::ScanSummary& summary = (*run)->Join();
  EXPECT_FALSE(summary.Failure) << summary.Failure.Text();
  EXPECT_EQ(summary.Stopped, 0);
  EXPECT_EQ(summary.Tally.described, 2u);
  // A file that cannot be opened counts against the tally only; the scan itself has no Failure.
  EXPECT_EQ(summary.Tally.failed, 1u);
}

TEST_F(ScanRunTest, AStopFromAnotherThreadEndsAHungScan) {
  // Stopped while every worker waits on the FIFO, while the names are not
  // all in, and with a reader blocked on the records: all of it must end.
  for (bool close_names : {true, false}) {
    SCOPED_TRACE(close_names ? "names closed" : "names still open");
    auto run = ScanRun::Start(Options(2));
    ASSERT_TRUE(run.ok()) << run.error().Text();
    Feed(**run, {REELSIFT_TEST_SAMPLE, fifo_, fifo_}, close_names);
    // Waiting for the sample's record proves that the scan is under way before the stop is sent.
    std::vector<std::string> first = ReadLines(**run, 1);
    ASSERT_EQ(first.size(), 1u);
    // The delay lets both workers reach the FIFO and lets this thread block in the read below.
    std::thread stopper([&run] {
      std::this_thread::sleep_for(200ms);
      (*run)->Stop();
    });
    std::vector<std::string> rest = ReadLines(**run);
    // The thread holds a reference to run, so it must finish before run goes out of scope.
    stopper.join();
    EXPECT_TRUE(rest.empty());
    const scan::ScanSummary& summary = (*run)->Join();
    // A stop is reported in Stopped alone and does not count as a failure of the scan.
    EXPECT_NE(summary.Stopped, 0);
    EXPECT_FALSE(summary.Failure) << summary.Failure.Text();
  }
}

TEST_F(ScanRunTest, DestroyingARunningScanStopsIt) {
  auto run = ScanRun::Start(Options(1));
  ASSERT_TRUE(run.ok()) << run.error().Text();
  Feed(**run, {fifo_}, false);
  // Gives the worker time to open the FIFO, so that the destructor meets a busy scan with its
  // names still open.
  std::this_thread::sleep_for(100ms);
  run->reset();  // must return: the stop ends the worker stuck on the FIFO
  SUCCEED();
}

TEST_F(ScanRunTest, AMissingWorkerProgramIsTheScansFailure) {
  scan::EngineOptions options = Options(1);
  options.WorkerProgram = (dir_ / "no-such-worker").string();
  auto run = ScanRun::Start(options);
  // Start succeeds even though the program does not exist. The error appears only in the summary,
  // after a record stream that ends empty.
  ASSERT_TRUE(run.ok()) << run.error().Text();
  Feed(**run, {REELSIFT_TEST_SAMPLE}, true);
  EXPECT_TRUE(ReadLines(**run).empty());
  const scan::ScanSummary& summary = (*run)->Join();
  ASSERT_TRUE(summary.Failure);
  EXPECT_NE(summary.Failure.Text().find("no-such-worker"), std::string::npos)
      << summary.Failure.Text();
}

TEST_F(ScanRunTest, ACatalogServesTheRescanWithoutWorkersAndIsFreeOnceTheScanEnds) {
  const std::string catalog_file = (dir_ / "c.catalog").string();
  const std::vector<std::string> names = {REELSIFT_TEST_SAMPLE, "/no/such/file"};
  // The lambda returns a value, which rules out ASSERT macros, so each check is an EXPECT followed
  // by an explicit return.
  auto scan_once = [&](const scan::EngineOptions& options) {
    auto opened = catalog::Catalog::Open(catalog_file);
    EXPECT_TRUE(opened.ok()) << opened.error().Text();
    if (!opened.ok()) return std::vector<std::string>{};
    auto run = ScanRun::Start(options, {.Frames = false,
                                        .Keyframes = false,
                                        .Verify = {},
                                        .DecodeThreads = 1,
                                        .Catalog = std::move(*opened),
                                        .Roots = {}});
    EXPECT_TRUE(run.ok()) << run.error().Text();
    if (!run.ok()) return std::vector<std::string>{};
    Feed(**run, names, true);
    std::vector<std::string> lines = ReadLines(**run);
    const scan::ScanSummary& summary = (*run)->Join();
    EXPECT_FALSE(summary.Failure) << summary.Failure.Text();
    // The run still exists; its catalog does not.
    auto again = catalog::Catalog::Open(catalog_file);
    EXPECT_TRUE(again.ok()) << again.error().Text();
    // Sorted so that the two scans can be compared whatever order their records came in.
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  std::vector<std::string> first = scan_once(Options(1));
  ASSERT_EQ(first.size(), 2u);
  // No worker can start: the sample's record must come from the catalog.
  scan::EngineOptions no_workers = Options(1);
  no_workers.WorkerProgram = (dir_ / "no-such-worker").string();
  // A failed worker start would set summary.Failure, which scan_once checks, so both records, the
  // missing file's included, have to come out without one.
  EXPECT_EQ(scan_once(no_workers), first);
}

}  // namespace
}  // namespace reelsift::python
