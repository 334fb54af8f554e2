// Worker starts through the engine, with the test build of the worker
// program whose workers misbehave as the environment says
// (tests/support/worker_faults.h): how many start, and what a start that
// dies, hangs or comes from another build costs.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "reelsift/base/descriptor.h"
#include "reelsift/scan/engine.h"
#include "reelsift/scan/inputs.h"
#include "reelsift/scan/protocol.h"
#include "tests/support/file_contents.h"
#include "tests/support/fixture_path.h"
#include "tests/support/temp_dir.h"

#ifndef REELSIFT_FAULTS_WORKER
#error "REELSIFT_FAULTS_WORKER must name the worker program of the test build"
#endif

namespace reelsift::scan {
namespace {

using ::reelsift::testing::FixturePath;
using ::reelsift::testing::TempDir;

class Collect final : public RecordSink {
 public:
  base::Error Take(const Record& record, const ScanTally&) override {
    lines.emplace_back(record.Line);
    return {};
  }
  std::vector<std::string> lines;
};

struct Faults {
  std::string starts;  // REELSIFT_TEST_WORKER_STARTS
  std::string identity;
  std::string launcher{};  // REELSIFT_TEST_LAUNCHER
};

struct Outcome {
  ScanSummary summary;
  std::vector<std::string> lines;
  size_t launches = 0;
};

class EngineStartTest : public ::testing::Test {
 protected:
  Outcome Scan(const std::vector<std::string>& paths, unsigned jobs, const Faults& faults,
               const ScanControl& control = {}) {
    const std::string log = dir_.Join("starts-" + std::to_string(++runs_));
    setenv("REELSIFT_TEST_WORKER_LOG", log.c_str(), 1);
    setenv("REELSIFT_TEST_WORKER_STARTS", faults.starts.c_str(), 1);
    setenv("REELSIFT_TEST_IDENTITY", faults.identity.c_str(), 1);
    setenv("REELSIFT_TEST_LAUNCHER", faults.launcher.c_str(), 1);
    Outcome outcome;
    base::Result<Inputs> inputs = Inputs::Open(paths, std::nullopt, '\n');
    EXPECT_TRUE(inputs.ok());
    Collect sink;
    outcome.summary = scan::Run(*inputs,
                                {.Jobs = jobs,
                                 .Timeout = std::chrono::milliseconds(60'000),
                                 .MaxMemoryMiB = 2048,
                                 .WorkerProgram = REELSIFT_FAULTS_WORKER},
                                sink, control);
    for (const char* name : {"REELSIFT_TEST_WORKER_LOG", "REELSIFT_TEST_WORKER_STARTS",
                             "REELSIFT_TEST_IDENTITY", "REELSIFT_TEST_LAUNCHER"}) {
      unsetenv(name);
    }
    outcome.lines = std::move(sink.lines);
    std::optional<std::string> started = ::reelsift::testing::ReadFile(log);
    if (started)
      outcome.launches = static_cast<size_t>(std::count(started->begin(), started->end(), '\n'));
    return outcome;
  }

  static std::vector<std::string> Samples(size_t n) {
    return std::vector<std::string>(n, FixturePath("h264_aac.mp4"));
  }

  std::string NextLog() const { return dir_.Join("starts-" + std::to_string(runs_ + 1)); }

  TempDir dir_;
  int runs_ = 0;
};

TEST_F(EngineStartTest, WorkersStartOnlyForInputsThatWaitForThem) {
  struct Case {
    size_t inputs;
    unsigned jobs;
    size_t at_most;
  } cases[] = {{.inputs = 1, .jobs = 16, .at_most = 1},
               {.inputs = 3, .jobs = 16, .at_most = 3},
               {.inputs = 12, .jobs = 2, .at_most = 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.inputs) + " inputs at --jobs " + std::to_string(c.jobs));
    Outcome o = Scan(Samples(c.inputs), c.jobs, {});
    EXPECT_FALSE(o.summary.Failure) << o.summary.Failure.Text();
    EXPECT_EQ(o.summary.Tally.described, c.inputs);
    EXPECT_GE(o.launches, 1u);
    EXPECT_LE(o.launches, c.at_most);
  }
}

TEST_F(EngineStartTest, WorkerThatDiesOrHangsWhileStartingCostsNoInput) {
  struct Case {
    const char* starts;
    unsigned jobs;
  } cases[] = {
      // The first worker killed as it starts, with none other started yet.
      {.starts = "kill,ok", .jobs = 1},
      {.starts = "kill,ok", .jobs = 3},
      // Stopped as it starts: the others describe everything, and the scan
      // ends without waiting for it.
      {.starts = "stop,ok", .jobs = 2},
      {.starts = "ok,stop,kill,ok", .jobs = 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.starts) + " at --jobs " + std::to_string(c.jobs));
    Outcome o = Scan(Samples(8), c.jobs, {.starts = c.starts, .identity = ""});
    EXPECT_FALSE(o.summary.Failure) << o.summary.Failure.Text();
    EXPECT_EQ(o.summary.Tally.described, 8u);
    EXPECT_EQ(o.lines.size(), 8u);
  }
}

TEST_F(EngineStartTest, NoWorkerThatCanStartFailsTheScanWithTheReason) {
  Outcome o = Scan(Samples(2), 2, {.starts = "kill", .identity = ""});
  ASSERT_TRUE(o.summary.Failure);
  EXPECT_EQ(o.summary.Failure.Text(), "Failed to start a worker: start " REELSIFT_FAULTS_WORKER
                                      ": worker ended before it was ready");
  EXPECT_TRUE(o.lines.empty());
}

TEST_F(EngineStartTest, WorkerProgramOfAnotherBuildIsRefusedBeforeAnyTask) {
  Outcome o = Scan(Samples(2), 2, {.starts = "", .identity = "reelsift 0.0.1, protocol 0"});
  ASSERT_TRUE(o.summary.Failure);
  const std::string text = o.summary.Failure.Text();
  EXPECT_TRUE(
      text.starts_with("Failed to start a worker: the worker program " REELSIFT_FAULTS_WORKER
                       " is reelsift 0.0.1, protocol 0, but "))
      << text;
  // The build that refuses it is this program's, named as its file.
  std::error_code ec;
  const std::string self = std::filesystem::canonical("/proc/self/exe", ec).string();
  EXPECT_TRUE(text.ends_with(", but " + self + " is " + BuildIdentity())) << text;
  EXPECT_TRUE(o.lines.empty());  // no task went to its workers
}

// A worker program that cannot be this build's launcher fails the scan at
// once, with the reason and within the launcher's start limit: one of an
// older build (no launcher in it: it refuses the command line) is another
// build, not a worker that could not set itself up; one that hangs is not
// tried again and again.
TEST_F(EngineStartTest, WorkerProgramThatCannotBeTheLauncherFailsTheScanWithinTheStartLimit) {
  struct Case {
    std::string launcher;
    std::string failure;  // how the scan's failure starts
  };
  const Case cases[] = {
      {.launcher = "older",
       .failure = "Failed to start a worker: the worker program " REELSIFT_FAULTS_WORKER
                  " is another build than "},
      {.launcher = "hang",
       .failure =
           "Failed to start a worker: start " REELSIFT_FAULTS_WORKER ": not ready within 15 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.launcher);
    Outcome o = Scan(Samples(2), 2, {.starts = "", .identity = "", .launcher = c.launcher});
    ASSERT_TRUE(o.summary.Failure);
    const std::string text = o.summary.Failure.Text();
    EXPECT_TRUE(text.starts_with(c.failure)) << text;
    EXPECT_TRUE(o.lines.empty());
    // The start limit is 15 s, against a worker's 20: the bound is above
    // both, below three launchers' 45 s.
    EXPECT_LT(o.summary.Elapsed, std::chrono::seconds(30));
  }
}

// A worker that crashes in the first frame's decode (a decoder bug of
// one FFmpeg version, made here by a worker that kills itself on such a
// task) costs the input only that pass: it is described again without it,
// as a plain scan describes it, and its record says which pass crashed.
TEST_F(EngineStartTest, CrashInTheFirstFramePassCostsOnlyThatPass) {
  const std::vector<std::string> paths = {FixturePath("hdr10_hevc.mp4"),
                                          FixturePath("h264_aac.mp4")};
  auto scan = [&](const char* tasks, bool first_frame) {
    setenv("REELSIFT_TEST_WORKER_TASKS", tasks, 1);
    base::Result<Inputs> inputs =
        Inputs::Open(paths, std::nullopt, '\n', {.Exclude = {}, .FirstFrame = first_frame});
    EXPECT_TRUE(inputs.ok());
    Collect sink;
    ScanSummary summary = scan::Run(*inputs,
                                    {.Jobs = 1,
                                     .Timeout = std::chrono::milliseconds(60'000),
                                     .MaxMemoryMiB = 2048,
                                     .WorkerProgram = REELSIFT_FAULTS_WORKER},
                                    sink, {});
    unsetenv("REELSIFT_TEST_WORKER_TASKS");
    EXPECT_FALSE(summary.Failure) << summary.Failure.Text();
    return std::make_pair(summary.Tally, sink.lines);
  };
  auto [plain_tally, plain] = scan("", false);
  ASSERT_EQ(plain.size(), 2u);
  ASSERT_EQ(plain_tally.described, 2u);
  auto [tally, lines] = scan("kill-first-frame", true);
  EXPECT_EQ(tally.described, 2u);
  EXPECT_EQ(tally.crashed, 0u);
  ASSERT_EQ(lines.size(), 2u);
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    std::string want = plain[i];
    want.insert(want.rfind(",\"schema_version\""), ",\"crashed_pass\":\"first_frame\"");
    EXPECT_EQ(lines[i], want);
  }
  // A crash without the pass too is the crash's record, as before.
  auto [crashed_tally, crashed] = scan("kill", true);
  EXPECT_EQ(crashed_tally.crashed, 2u);
  ASSERT_EQ(crashed.size(), 2u);
  for (const std::string& line : crashed) {
    EXPECT_NE(line.find("\"stage\":\"crash\""), std::string::npos) << line;
    EXPECT_EQ(line.find("crashed_pass"), std::string::npos) << line;
  }
}

// The records the engine makes for an input no check reached (a timeout,
// a crash, a walk failure) still carry a "verify", which says so and why.
TEST_F(EngineStartTest, RecordsNoCheckReachedSayVerifyUnchecked) {
  // Held open by the test for reading and writing and never written: a
  // worker reading it waits for ever.
  const std::string fifo = dir_.Join("silent.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  base::Descriptor held(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(held);
  struct Case {
    const char* name;
    std::string path;
    const char* tasks;  // REELSIFT_TEST_WORKER_TASKS
    const char* stage;
  };
  const Case cases[] = {
      {.name = "timeout", .path = fifo, .tasks = "", .stage = "timeout"},
      {.name = "crash", .path = FixturePath("h264_aac.mp4"), .tasks = "kill", .stage = "crash"},
      {.name = "walk", .path = dir_.Join("missing.mp4"), .tasks = "", .stage = "walk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("REELSIFT_TEST_WORKER_TASKS", c.tasks, 1);
    base::Result<Inputs> inputs =
        Inputs::Open({c.path}, std::nullopt, '\n',
                     {.Exclude = {}, .Frames = true, .Verify = stream::VerifyLevel::kPayload});
    ASSERT_TRUE(inputs.ok());
    Collect sink;
    // The FIFO's wait is made by construction: any timeout is reached.
    ScanSummary summary = scan::Run(*inputs,
                                    {.Jobs = 1,
                                     .Timeout = std::chrono::milliseconds(500),
                                     .MaxMemoryMiB = 2048,
                                     .WorkerProgram = REELSIFT_FAULTS_WORKER},
                                    sink, {});
    unsetenv("REELSIFT_TEST_WORKER_TASKS");
    EXPECT_FALSE(summary.Failure) << summary.Failure.Text();
    ASSERT_EQ(sink.lines.size(), 1u);
    nlohmann::json record = nlohmann::json::parse(sink.lines[0], nullptr, false);
    ASSERT_TRUE(record.is_object()) << sink.lines[0];
    EXPECT_EQ(record["error"]["stage"], c.stage) << sink.lines[0];
    EXPECT_EQ(record["verify"],
              (nlohmann::json{{"level", "payload"},
                              {"verdict", "unchecked"},
                              {"evidence", nlohmann::json::array()},
                              {"reason", c.stage}}))
        << sink.lines[0];
  }
}

void Wake(int) {}

// Every worker stops itself as it starts: a stop is still served at once,
// long before a start deadline would replace them, and no input went to a
// worker that never became ready.
TEST_F(EngineStartTest, StopDuringAHungStartIsServedAtOnce) {
  // SIGUSR1 reaches this thread only inside the engine's wait, as the
  // tool's stop signals do.
  struct sigaction wake {
  }, old_action{};
  wake.sa_handler = Wake;
  ASSERT_EQ(sigaction(SIGUSR1, &wake, &old_action), 0);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &old_mask), 0);
  sigset_t wait_mask = old_mask;
  sigdelset(&wait_mask, SIGUSR1);

  std::atomic<int> stop{0};
  const pthread_t scanning = pthread_self();
  const std::string log = NextLog();
  std::thread stopper([&] {
    for (int i = 0; i < 2000; ++i) {
      std::optional<std::string> started = ::reelsift::testing::ReadFile(log);
      if (started && std::count(started->begin(), started->end(), '\n') == 2) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop = SIGTERM;
    pthread_kill(scanning, SIGUSR1);
  });
  ScanControl control;
  control.WaitMask = &wait_mask;
  control.StopRequested = [&] { return stop.load(); };
  Outcome o = Scan(Samples(4), 2, {.starts = "stop", .identity = ""}, control);
  stopper.join();
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGUSR1, &old_action, nullptr);

  EXPECT_EQ(o.summary.Stopped, SIGTERM);
  EXPECT_FALSE(o.summary.Failure) << o.summary.Failure.Text();
  EXPECT_TRUE(o.lines.empty());
  EXPECT_EQ(o.launches, 2u);  // none replaced: no deadline came
}

}  // namespace
}  // namespace reelsift::scan
