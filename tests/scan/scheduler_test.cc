// The scan's policy on its own: a fake runner stands for the workers and a
// fake clock for time, so the timeout rules are checked to the millisecond
// without a process or a wait.

#include "reelsift/scan/scheduler.h"

#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reelsift/base/system_error.h"
#include "reelsift/scan/failures.h"

namespace reelsift::scan {
namespace {

using std::chrono::milliseconds;
using Clock = Scheduler::Clock;

class FakeRunner final : public WorkerRunner {
 public:
  base::Result<WorkerId> StartWorker() override {
    if (start_errno) return base::SystemError::FromErrno("socketpair", "worker", start_errno);
    started.push_back(next);
    return next++;
  }
  bool SendTask(WorkerId id, const Task& task) override {
    if (refuse) return false;
    if (refusals > 0) {
      --refusals;
      return false;
    }
    sent[id].push_back(task.Path);
    tasks[id].push_back(task);
    return true;
  }
  void KillWorker(WorkerId id) override { killed.push_back(id); }

  WorkerId next = 1;
  bool refuse = false;
  int refusals = 0;     // the next this many sends fail
  int start_errno = 0;  // starts fail with it while set
  std::vector<WorkerId> started;
  std::map<WorkerId, std::vector<std::string>> sent;
  std::map<WorkerId, std::vector<Task>> tasks;  // as sent
  std::vector<WorkerId> killed;
};

struct Taken {
  std::string line;
  std::optional<scan::FailureStage> stage;
  bool from_engine;
  bool after_crash;
};

class FakeSink final : public RecordSink {
 public:
  base::Error Take(const Record& record, const ScanTally&) override {
    taken.push_back({std::string(record.Line), record.Stage, record.FromEngine, record.AfterCrash});
    return fail;
  }
  std::vector<Taken> taken;
  base::Error fail;
};

class SchedulerTest : public ::testing::Test {
 protected:
  // The expected text "no result within 1 s" depends on this value.
  static constexpr milliseconds kTimeout{1000};

  static EngineOptions Options(unsigned jobs) {
    EngineOptions options;
    options.Jobs = jobs;
    options.Timeout = kTimeout;
    return options;
  }
  void Make(unsigned jobs) {
    scheduler_ =
        std::make_unique<Scheduler>(Options(jobs), runner_, sink_, [this] { return now_; });
  }
  void Find(const std::string& path, bool first_frame = false) {
    Input input;
    input.Task.Path = path;
    input.Task.FirstFrame = first_frame;
    scheduler_->Found(std::move(input));
    Feed(*scheduler_);
  }
  // Feeds, each worker started meanwhile becoming ready at once.
  void Feed(Scheduler& s) {
    s.Feed();
    while (readied_ < runner_.started.size()) {
      s.Ready(runner_.started[readied_++]);
      s.Feed();
    }
  }
  void At(Clock::duration t) {
    now_ = Clock::time_point{} + t;
    scheduler_->CheckDeadlines();
  }
  Answer Described(const std::string& path) {
    return Answer{.Stage = std::nullopt, .Line = "{\"path\":\"" + path + "\"}\n"};
  }

  Clock::time_point now_{};
  // Must go back to 0 when runner_ is replaced, or Feed would take the new runner's first workers
  // for ones already made ready.
  size_t readied_ = 0;  // of runner_.started
  FakeRunner runner_;
  FakeSink sink_;
  // Declared last so that it is destroyed first, while the runner and sink it works with still
  // exist.
  std::unique_ptr<Scheduler> scheduler_;
};

TEST_F(SchedulerTest, AWorkerHoldsTwoTasksAndMoreWorkersStartUpToJobs) {
  Make(2);
  for (const char* p : {"a", "b", "c", "d"}) {
    EXPECT_TRUE(scheduler_->WantsInput()) << p;
    Find(p);
  }
  // Idle workers first, a new one while fewer than --jobs run, then queues.
  EXPECT_EQ(runner_.started, (std::vector<WorkerId>{1, 2}));
  EXPECT_EQ(runner_.sent[1], (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(runner_.sent[2], (std::vector<std::string>{"b", "d"}));
  // Two workers with two tasks each hold all four inputs, so there is no room until an answer
  // frees a place.
  EXPECT_FALSE(scheduler_->WantsInput());
  scheduler_->Answered(1, Described("a"));
  EXPECT_TRUE(scheduler_->WantsInput());
  EXPECT_EQ(scheduler_->Tally().described, 1u);
}

TEST_F(SchedulerTest, TimeoutKillsTheWorkerAndHandsTheNextTaskToAnother) {
  Make(1);
  Find("slow");
  Find("next");
  At(kTimeout - milliseconds(1));
  EXPECT_TRUE(runner_.killed.empty());
  At(kTimeout);
  // The deadline itself counts as expired: nothing happens at 999 ms, the kill comes at 1000 ms.
  EXPECT_EQ(runner_.killed, std::vector<WorkerId>{1});
  // The timeout record comes with the kill, without waiting for the worker's end.
  ASSERT_EQ(sink_.taken.size(), 1u);
  EXPECT_EQ(sink_.taken[0].stage, scan::FailureStage::kTimeout);
  EXPECT_TRUE(sink_.taken[0].from_engine);
  EXPECT_NE(sink_.taken[0].line.find("\"slow\""), std::string::npos);
  EXPECT_NE(sink_.taken[0].line.find("no result within 1 s"), std::string::npos);
  // The killed worker's later end changes nothing.
  scheduler_->Ended(1, SIGKILL);
  Feed(*scheduler_);
  // "next" had already been sent to worker 1, so it has to be sent again, to the replacement.
  EXPECT_EQ(runner_.sent[2], std::vector<std::string>{"next"});
  EXPECT_EQ(scheduler_->Tally().timed_out, 1u);
  EXPECT_EQ(sink_.taken.size(), 1u);
}

TEST_F(SchedulerTest, QueuedInputGetsItsOwnFullTimeout) {
  Make(1);
  Find("first");
  Find("second");  // waits in the worker's socket meanwhile
  At(milliseconds(900));
  // The second input's time starts here, when it becomes the running one, and not when it was sent
  // at 0 ms: 900 + 1000 gives the deadline of 1900 ms checked below.
  scheduler_->Answered(1, Described("first"));
  // What was left of the first input's budget (100 ms) is long gone.
  At(milliseconds(1500));
  At(milliseconds(1899));
  EXPECT_TRUE(runner_.killed.empty());
  EXPECT_EQ(scheduler_->NextDeadline(), Clock::time_point{} + milliseconds(1900));
  At(milliseconds(1900));
  EXPECT_EQ(runner_.killed, std::vector<WorkerId>{1});
  ASSERT_EQ(sink_.taken.size(), 2u);
  EXPECT_NE(sink_.taken[1].line.find("\"second\""), std::string::npos);
}

TEST_F(SchedulerTest, PausedTimeDoesNotCountAgainstAnyInput) {
  Make(2);
  Find("a");
  Find("b");
  At(milliseconds(600));
  // The output blocked, or the process stopped, for far longer than the
  // timeout.
  scheduler_->Pause(milliseconds(5000));
  At(milliseconds(5599));
  EXPECT_TRUE(runner_.killed.empty());
  // Both inputs started at 0 ms and were due at 1000 ms; the pause of 5000 ms moves that to 6000
  // ms.
  EXPECT_EQ(scheduler_->NextDeadline(), Clock::time_point{} + milliseconds(6000));
  At(milliseconds(6000));
  EXPECT_EQ(runner_.killed.size(), 2u);
}

TEST_F(SchedulerTest, TimeSpentInTheSinkIsPaused) {
  // The sink takes 3 s for a record (a blocking write); the other worker's
  // input must not be charged for it.
  class SlowSink final : public RecordSink {
   public:
    // Holds the fixture's clock by reference, so the time spent in Take is seen by the scheduler's
    // own clock function.
    explicit SlowSink(Clock::time_point& now) : now_(now) {}
    base::Error Take(const Record&, const ScanTally&) override {
      now_ += milliseconds(3000);
      return {};
    }
    Clock::time_point& now_;
  } slow(now_);
  Scheduler s(Options(2), runner_, slow, [this] { return now_; });
  for (const char* p : {"a", "b"}) {
    Input input;
    input.Task.Path = p;
    s.Found(std::move(input));
    Feed(s);
  }
  now_ += milliseconds(500);
  // The clock goes from 500 to 3500 ms inside this call. Worker 2's input is still charged only
  // 500 ms, so the check that follows kills nothing; another 500 ms brings it to its full 1000 ms.
  s.Answered(1, Described("a"));
  s.CheckDeadlines();
  EXPECT_TRUE(runner_.killed.empty());
  now_ += milliseconds(500);
  s.CheckDeadlines();
  EXPECT_EQ(runner_.killed, std::vector<WorkerId>{2});
}

TEST_F(SchedulerTest, WorkerEndGivesItsRecordAndRequeuesWhatItHeld) {
  struct Case {
    std::string name;
    // A raw wait status: a signal number stands in the low bits, an exit code one byte higher, so
    // exit code 3 is 3 << 8.
    int status;
    scan::FailureStage stage;
    std::string message;
  };
  const Case cases[] = {
      {.name = "signal",
       .status = SIGSEGV,
       .stage = scan::FailureStage::kCrash,
       .message = "worker ended by signal 11 (segmentation fault)"},
      {.name = "exit",
       .status = 3 << 8,
       .stage = scan::FailureStage::kCrash,
       .message = "worker exited with status 3"},
      {.name = "out of memory",
       .status = kWorkerOutOfMemoryExit << 8,
       .stage = scan::FailureStage::kMemory,
       .message = "out of memory: over the cap of 2048 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh runner numbers its workers from 1 again, which the ids used below rely on.
    runner_ = FakeRunner();
    readied_ = 0;
    sink_.taken.clear();
    Make(1);
    Find("a");
    Find("b");
    scheduler_->Closed(1);
    scheduler_->Ended(1, c.status);
    ASSERT_EQ(sink_.taken.size(), 1u);
    EXPECT_EQ(sink_.taken[0].stage, c.stage);
    EXPECT_NE(sink_.taken[0].line.find(c.message), std::string::npos) << sink_.taken[0].line;
    Feed(*scheduler_);
    // Only "a", the running task, is charged with the worker's end; "b" was merely queued and goes
    // to the replacement.
    EXPECT_EQ(runner_.sent[2], std::vector<std::string>{"b"});
  }
}

// A worker lost with its launcher did nothing wrong: all it held goes out
// again. One that had ended on its own before its launcher stopped
// answering (and was replaced) still crashed on its input: that input gets
// its record rather than going round again.
TEST_F(SchedulerTest, WorkerEndNotReportedByAHungLauncherIsACrashNotARetry) {
  struct Case {
    std::string name;
    WorkerEvent end;
    std::vector<std::string> crashed;  // inputs with a crash record
    std::vector<std::string> resent;   // handed to the next worker
  };
  const Case cases[] = {
      {.name = "lost with its launcher",
       .end = {.What = WorkerEvent::Kind::kEnded, .Id = 1, .WaitStatus = SIGKILL, .Lost = true},
       .crashed = {},
       .resent = {"a", "b"}},
      {.name = "ended itself, its launcher hung",
       .end = {.What = WorkerEvent::Kind::kEnded, .Id = 1, .Unreported = true},
       .crashed = {"a"},
       .resent = {"b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runner_ = FakeRunner();
    readied_ = 0;
    sink_.taken.clear();
    Make(1);
    Find("a");
    Find("b");
    scheduler_->Take({.What = WorkerEvent::Kind::kClosed, .Id = 1});
    scheduler_->Take(c.end);
    std::vector<std::string> crashed;
    for (const Taken& t : sink_.taken) {
      EXPECT_EQ(t.stage, scan::FailureStage::kCrash) << t.line;
      EXPECT_NE(t.line.find("worker ended while its launcher did not answer"), std::string::npos)
          << t.line;
      crashed.push_back(t.line.find("\"a\"") != std::string::npos ? "a" : t.line);
    }
    EXPECT_EQ(crashed, c.crashed);
    Feed(*scheduler_);
    EXPECT_EQ(runner_.sent[2], c.resent);
  }
}

TEST_F(SchedulerTest, CrashOnAnOptionalPassRunsTheInputAgainWithoutIt) {
  // A decoder that crashes on the first frame must not cost the header
  // facts: only a crash, and only of a task that asked for the pass, is
  // run again; the record of the second run is a worker's, marked.
  struct Case {
    std::string name;
    bool first_frame;
    int status;  // the first worker's end; 0 for its timeout
    bool again;
    scan::FailureStage stage =
        scan::FailureStage::kCrash;  // of the first run's record, when not again
  };
  const Case cases[] = {
      {.name = "signal", .first_frame = true, .status = SIGSEGV, .again = true},
      {.name = "killed", .first_frame = true, .status = SIGKILL, .again = true},
      {.name = "odd exit", .first_frame = true, .status = 1 << 8, .again = true},
      {.name = "no optional pass",
       .first_frame = false,
       .status = SIGSEGV,
       .again = false,
       .stage = scan::FailureStage::kCrash},
      {.name = "out of memory",
       .first_frame = true,
       .status = kWorkerOutOfMemoryExit << 8,
       .again = false,
       .stage = scan::FailureStage::kMemory},
      {.name = "timeout",
       .first_frame = true,
       .status = 0,
       .again = false,
       .stage = scan::FailureStage::kTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runner_ = FakeRunner();
    readied_ = 0;
    sink_.taken.clear();
    now_ = {};
    Make(1);
    Find("a", c.first_frame);
    Find("b", c.first_frame);
    if (c.status == 0) {
      At(kTimeout);
    } else {
      scheduler_->Ended(1, c.status);
    }
    Feed(*scheduler_);
    if (!c.again) {
      ASSERT_EQ(sink_.taken.size(), 1u);
      EXPECT_EQ(sink_.taken[0].stage, c.stage);
      EXPECT_EQ(runner_.sent[2], std::vector<std::string>{"b"});
      continue;
    }
    EXPECT_TRUE(sink_.taken.empty());
    // Again first, then what the worker held behind it, as it was.
    ASSERT_EQ(runner_.tasks[2].size(), 2u);
    const Task& again = runner_.tasks[2][0];
    EXPECT_EQ(again.Path, "a");
    EXPECT_FALSE(again.FirstFrame);
    EXPECT_TRUE(again.FirstFrameCrashed);
    const Task& behind = runner_.tasks[2][1];
    EXPECT_EQ(behind.Path, "b");
    EXPECT_TRUE(behind.FirstFrame);
    EXPECT_FALSE(behind.FirstFrameCrashed);
    scheduler_->Answered(2, Described("a"));
    scheduler_->Answered(2, Described("b"));
    ASSERT_EQ(sink_.taken.size(), 2u);
    EXPECT_EQ(sink_.taken[0].line, Described("a").Line);
    EXPECT_EQ(sink_.taken[0].stage, std::nullopt);
    EXPECT_FALSE(sink_.taken[0].from_engine);
    EXPECT_TRUE(sink_.taken[0].after_crash);
    EXPECT_FALSE(sink_.taken[1].after_crash);
    EXPECT_EQ(scheduler_->Tally().described, 2u);
    EXPECT_EQ(scheduler_->Tally().crashed, 0u);
    EXPECT_TRUE(scheduler_->Idle());
  }
}

TEST_F(SchedulerTest, CrashWithoutTheOptionalPassTooIsTheCrashRecord) {
  Make(1);
  Find("a", true);
  scheduler_->Ended(1, SIGSEGV);
  Feed(*scheduler_);
  ASSERT_EQ(runner_.sent[2], std::vector<std::string>{"a"});
  scheduler_->Ended(2, SIGSEGV);
  Feed(*scheduler_);
  ASSERT_EQ(sink_.taken.size(), 1u);
  EXPECT_EQ(sink_.taken[0].stage, scan::FailureStage::kCrash);
  EXPECT_TRUE(sink_.taken[0].from_engine);
  EXPECT_NE(sink_.taken[0].line.find("\"path\":\"a\""), std::string::npos);
  EXPECT_NE(sink_.taken[0].line.find("worker ended by signal 11"), std::string::npos);
  EXPECT_EQ(sink_.taken[0].line.find("crashed_pass"), std::string::npos);
  EXPECT_EQ(runner_.started.size(), 2u);
  EXPECT_TRUE(scheduler_->Idle());
  EXPECT_EQ(scheduler_->Tally().crashed, 1u);
}

TEST_F(SchedulerTest, AnswerBeforeTheEndCountsAndTheEndOfAnIdleWorkerIsNoRecord) {
  Make(1);
  Find("a");
  scheduler_->Answered(1, Described("a"));
  scheduler_->Closed(1);
  scheduler_->Ended(1, 0);
  ASSERT_EQ(sink_.taken.size(), 1u);
  EXPECT_EQ(sink_.taken[0].stage, std::nullopt);
  EXPECT_TRUE(scheduler_->Idle());
}

TEST_F(SchedulerTest, WorkerThatClosesButLingersIsKilledAfterItsGrace) {
  Make(1);
  Find("a");
  At(milliseconds(100));
  scheduler_->Closed(1);
  // The grace runs from the moment of closing, 100 ms, not from the start of the input.
  At(milliseconds(100) + Scheduler::kLinger - milliseconds(1));
  EXPECT_TRUE(runner_.killed.empty());
  At(milliseconds(100) + Scheduler::kLinger);
  EXPECT_EQ(runner_.killed, std::vector<WorkerId>{1});
  // Its input is not a timeout: it gets how the worker ended.
  EXPECT_TRUE(sink_.taken.empty());
  // The record has to wait for this call, since only the end brings the status that says how the
  // worker died.
  scheduler_->Ended(1, SIGKILL);
  ASSERT_EQ(sink_.taken.size(), 1u);
  EXPECT_EQ(sink_.taken[0].stage, scan::FailureStage::kCrash);
}

TEST_F(SchedulerTest, NameTooLargeForAFrameGetsItsOwnRecordAndTheScanGoesOn) {
  Make(1);
  Find(std::string(kMaxFramePayload, 'x'));
  Find("after");
  ASSERT_EQ(sink_.taken.size(), 1u);
  EXPECT_EQ(sink_.taken[0].stage, scan::FailureStage::kWalk);
  EXPECT_NE(sink_.taken[0].line.find("file name too long"), std::string::npos);
  // The oversized name never reached the worker, and it did not cost the worker its place either.
  EXPECT_EQ(runner_.sent[1], std::vector<std::string>{"after"});
  EXPECT_FALSE(scheduler_->Failure());
}

TEST_F(SchedulerTest, WorkersThatEndAsTheyStartFailTheScan) {
  Make(2);
  runner_.refuse = true;
  Find("a");
  // Each ends at once and is reaped; its replacement ends likewise.
  for (int round = 0; round < 20 && !scheduler_->Failure(); ++round) {
    // The list keeps workers reaped in earlier rounds, so Ended must put up with an id that has
    // already ended. It must not start a worker itself either, as that would grow the list during
    // the loop; replacements come from Feed.
    for (WorkerId id : runner_.started) scheduler_->Ended(id, 0);
    Feed(*scheduler_);
  }
  ASSERT_TRUE(scheduler_->Failure());
  EXPECT_TRUE(sink_.taken.empty());  // "a" was never taken, so it has no record
  EXPECT_EQ(scheduler_->Failure().Text(), "Failed to start a worker: workers end as they start");
}

TEST_F(SchedulerTest, SinkFailureEndsTheScanAndNothingMoreIsEmitted) {
  Make(1);
  sink_.fail = base::Error::Make<base::TextError>("Failed to write a record: full");
  Find("a");
  Find("b");
  scheduler_->Answered(1, Described("a"));
  EXPECT_EQ(scheduler_->Failure().Text(), "Failed to write a record: full");
  // The scan has already failed, so this answer must not reach the sink: taken stays at the one
  // record whose write failed.
  scheduler_->Answered(1, Described("b"));
  EXPECT_EQ(sink_.taken.size(), 1u);
}

TEST_F(SchedulerTest, QueuingASecondTaskLeavesTheRunningTasksDeadline) {
  Make(1);
  Find("first");
  At(milliseconds(600));
  Find("second");  // queued behind the running one
  At(kTimeout - milliseconds(1));
  EXPECT_TRUE(runner_.killed.empty());
  // "second" arrived at 600 ms; had it restarted the clock, the deadline would read 1600 ms
  // instead of 1000.
  EXPECT_EQ(scheduler_->NextDeadline(), Clock::time_point{} + kTimeout);
  At(kTimeout);
  EXPECT_EQ(runner_.killed, std::vector<WorkerId>{1});
  ASSERT_EQ(sink_.taken.size(), 1u);
  EXPECT_NE(sink_.taken[0].line.find("\"first\""), std::string::npos);
}

TEST_F(SchedulerTest, SendFailuresCountOnlyInARow) {
  Make(1);
  // Each refused send closes its worker; its end comes, and another starts.
  auto find_through_refusals = [&](const std::string& path, int refusals) {
    runner_.refusals = refusals;
    Find(path);
    // Reading sent with [] adds an empty list for a worker that accepted nothing, so the test is
    // for an empty list, not a missing entry. The cap on rounds keeps a stuck scheduler from
    // hanging the test.
    for (int round = 0;
         round < 40 && runner_.sent[runner_.started.back()].empty() && !scheduler_->Failure();
         ++round) {
      for (WorkerId id : runner_.started) scheduler_->Ended(id, 0);
      Feed(*scheduler_);
    }
  };
  // Twice just under the limit, with a task taken between: no failure.
  find_through_refusals("a", 15);
  ASSERT_FALSE(scheduler_->Failure()) << scheduler_->Failure().Text();
  WorkerId taker = runner_.started.back();
  EXPECT_EQ(runner_.sent[taker], std::vector<std::string>{"a"});
  scheduler_->Answered(taker, Described("a"));
  find_through_refusals("b", 15);
  EXPECT_FALSE(scheduler_->Failure()) << scheduler_->Failure().Text();
  EXPECT_EQ(scheduler_->Tally().described, 1u);
}

TEST_F(SchedulerTest, StartThatFailsOrHangsCostsNoInput) {
  Make(1);
  Input input;
  input.Task.Path = "a";
  // Found and Feed are called directly because the fixture's Find would make the worker ready at
  // once.
  scheduler_->Found(std::move(input));
  scheduler_->Feed();
  ASSERT_EQ(runner_.started, std::vector<WorkerId>{1});
  EXPECT_TRUE(runner_.sent.empty());  // nothing before it is ready
  scheduler_->StartFailed(1, "worker ended before it was ready", false);
  scheduler_->Feed();
  ASSERT_EQ(runner_.started, (std::vector<WorkerId>{1, 2}));
  // The replacement hangs: it is killed at its start deadline, and a third
  // one takes the input.
  At(Scheduler::kStartWithin - milliseconds(1));
  EXPECT_TRUE(runner_.killed.empty());
  At(Scheduler::kStartWithin);
  EXPECT_EQ(runner_.killed, std::vector<WorkerId>{2});
  // Passes over workers 1 and 2, which never became ready, so that Feed readies only worker 3.
  readied_ = 2;
  Feed(*scheduler_);
  EXPECT_EQ(runner_.sent[3], std::vector<std::string>{"a"});
  EXPECT_TRUE(sink_.taken.empty());
  EXPECT_FALSE(scheduler_->Failure());
}

// Its pidfd reaches the parent after its ready frame, and may not fit: a
// worker given up on once it held tasks hands them all out again.
TEST_F(SchedulerTest, StartGivenUpOnAfterTheWorkerWasReadyCostsNoInput) {
  Make(1);
  Find("a");
  Find("b");
  ASSERT_EQ(runner_.sent[1], (std::vector<std::string>{"a", "b"}));
  scheduler_->StartFailed(1, "its pidfd: too many open files", false);
  Feed(*scheduler_);
  EXPECT_EQ(runner_.sent[2], (std::vector<std::string>{"a", "b"}));
  scheduler_->Answered(2, Described("a"));
  scheduler_->Answered(2, Described("b"));
  ASSERT_EQ(sink_.taken.size(), 2u);
  EXPECT_EQ(sink_.taken[0].line, Described("a").Line);
  EXPECT_EQ(sink_.taken[1].line, Described("b").Line);
  EXPECT_TRUE(scheduler_->Idle());
  EXPECT_FALSE(scheduler_->Failure());
}

TEST_F(SchedulerTest, StartsThatAllFailEndTheScanWithTheReason) {
  struct Case {
    const char* name;
    bool fatal;
    // A fatal reason ends the scan at the first failure; otherwise it takes eight in a row with no
    // worker becoming ready between them.
    int failures;  // until the scan fails
  } cases[] = {{.name = "another build", .fatal = true, .failures = 1},
               {.name = "ends as it starts", .fatal = false, .failures = 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runner_ = FakeRunner();
    Make(2);
    Input input;
    input.Task.Path = "a";
    scheduler_->Found(std::move(input));
    scheduler_->Feed();
    int failures = 0;
    while (!scheduler_->Failure() && failures < 20) {
      // Feed starts a replacement after each failure, so the last id is a worker that has not
      // failed yet.
      scheduler_->StartFailed(runner_.started.back(), "why", c.fatal);
      ++failures;
      scheduler_->Feed();
    }
    EXPECT_EQ(failures, c.failures);
    EXPECT_EQ(scheduler_->Failure().Text(), "Failed to start a worker: why");
    EXPECT_TRUE(sink_.taken.empty());
  }
}

// Out of descriptors for another worker's socket, the scan goes on with the
// workers it has, asks for no input for the workers it cannot start, and
// starts more once a worker did something (its answer closed descriptors);
// with no worker at all, that is the scan's failure.
TEST_F(SchedulerTest, StartOutOfDescriptorsMeansFewerWorkersForNow) {
  Make(4);
  Find("a");
  ASSERT_EQ(runner_.started, std::vector<WorkerId>{1});
  runner_.start_errno = EMFILE;
  Find("b");
  EXPECT_FALSE(scheduler_->Failure()) << scheduler_->Failure().Text();
  EXPECT_EQ(runner_.sent[1], (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(scheduler_->WantsInput());
  runner_.start_errno = 0;
  scheduler_->Take({.What = WorkerEvent::Kind::kAnswered, .Id = 1, .Reply = Described("a")});
  EXPECT_TRUE(scheduler_->WantsInput());
  Find("c");
  EXPECT_EQ(runner_.started, (std::vector<WorkerId>{1, 2}));
  EXPECT_EQ(runner_.sent[2], std::vector<std::string>{"c"});

  runner_ = FakeRunner();
  runner_.start_errno = EMFILE;
  readied_ = 0;
  Make(4);
  Find("a");
  EXPECT_EQ(scheduler_->Failure().Text(),
            "Failed to start a worker: socketpair worker: too many open files");
}

}  // namespace
}  // namespace reelsift::scan
