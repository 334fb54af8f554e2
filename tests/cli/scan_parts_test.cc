// The scan's parts that need no worker: the frames between parent and worker, FFmpeg's log as
// record lines, and the texts of the engine's own failures.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reelsift/cli/scan_options.h"
#include "reelsift/scan/failures.h"
#include "reelsift/scan/protocol.h"

namespace reelsift::cli {
namespace {

using scan::Answer;
using scan::DecodeAnswer;
using scan::DecodeTask;
using scan::EncodeAnswer;
using scan::EncodeTask;
using scan::Frame;
using scan::kWorkerOutOfMemoryExit;
using scan::TakeFrame;
using scan::Task;
using scan::TimeoutFailure;
using scan::WorkerEndFailure;

TEST(ScanProtocolTest, FramesComeOutWholeWhateverPiecesArrive) {
  const Task tasks[] = {
      {"a.mp4", true, 12434},
      {"", true, std::nullopt},
      {"http://host/x.ts", false, std::nullopt},
      {std::string("nul\0and\xff", 8), true, uint64_t{1} << 40},
      {std::string(100'000, 'p'), true, 0},
  };
  std::string stream;
  for (const Task& t : tasks) stream += Frame(EncodeTask(t));
  // Fed one byte at a time, each frame appears once, when complete.
  std::string buffer;
  std::vector<Task> got;
  bool broken = false;
  for (char c : stream) {
    buffer += c;
    while (std::optional<std::string> payload = TakeFrame(buffer, broken)) {
      std::optional<Task> t = DecodeTask(*payload);
      ASSERT_TRUE(t);
      got.push_back(*t);
    }
  }
  EXPECT_FALSE(broken);
  EXPECT_EQ(buffer, "");
  ASSERT_EQ(got.size(), std::size(tasks));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].Path, tasks[i].Path);
    EXPECT_EQ(got[i].LocalOnly, tasks[i].LocalOnly);
    EXPECT_EQ(got[i].Size, tasks[i].Size);
  }
  std::optional<Answer> answer =
      DecodeAnswer(EncodeAnswer({stream::FailureStage::kOpen, "{\"a\":\"\\u0000\"}\n"}));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Stage, stream::FailureStage::kOpen);
  EXPECT_EQ(answer->Line, "{\"a\":\"\\u0000\"}\n");
  // A length past the limit is a broken stream, not a wait for 4 GB.
  std::string huge = "\xff\xff\xff\xff";
  EXPECT_FALSE(TakeFrame(huge, broken));
  EXPECT_TRUE(broken);
}

TEST(ScanOptionsTest, ValuesAndPathsAsGiven) {
  struct Case {
    std::vector<std::string_view> words;
    unsigned jobs;
    int64_t timeout_ms;
    uint64_t max_memory_mib;
    std::optional<std::string> files_from;
    bool nul;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      // Defaults; Jobs 0 stands for the CPUs, filled in by the command.
      {{"a"}, 0, 30'000, 2048, std::nullopt, false, {"a"}},
      {{"--jobs", "3", "a", "--timeout", "2.5", "b"},
       3,
       2'500,
       2048,
       std::nullopt,
       false,
       {"a", "b"}},
      {{"--timeout=0.001", "--max-memory=64", "a"}, 0, 1, 64, std::nullopt, false, {"a"}},
      {{"-0", "--files-from", "-"}, 0, 30'000, 2048, "-", true, {}},
      {{"--files-from=list", "-"}, 0, 30'000, 2048, "list", false, {"-"}},
      // After "--" every word is a path, options included.
      {{"--", "--jobs", "-0", "--"}, 0, 30'000, 2048, std::nullopt, false, {"--jobs", "-0", "--"}},
      {{"--jobs", "1024", "x"}, 1024, 30'000, 2048, std::nullopt, false, {"x"}},
      {{"--timeout", "86400", "x"}, 0, 86'400'000, 2048, std::nullopt, false, {"x"}},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (std::string_view w : c.words) trace += std::string(w) + " ";
    SCOPED_TRACE(trace);
    base::Result<ScanOptions> o = ParseScanOptions(c.words);
    ASSERT_TRUE(o.ok()) << o.error().Text();
    EXPECT_EQ(o->Jobs, c.jobs);
    EXPECT_EQ(o->TimeoutMs, c.timeout_ms);
    EXPECT_EQ(o->MaxMemoryMiB, c.max_memory_mib);
    EXPECT_EQ(o->FilesFrom, c.files_from);
    EXPECT_EQ(o->NulSeparated, c.nul);
    EXPECT_EQ(o->Paths, c.paths);
  }
  EXPECT_GE(UsableCpus(), 1u);
}

TEST(ScanFailureTest, EngineFailuresSayWhatEndedTheInput) {
  struct Case {
    int wait_status;
    std::string stage;
    std::string message;
  };
  // Wait statuses as waitpid encodes them.
  const Case cases[] = {
      {SIGSEGV, "crash", "worker ended by signal 11 (segmentation fault)"},
      {SIGKILL, "crash", "worker ended by signal 9 (killed)"},
      {SIGABRT, "crash", "worker ended by signal 6 (aborted)"},
      {kWorkerOutOfMemoryExit << 8, "memory", "out of memory: over the cap of 64 MiB"},
      {1 << 8, "crash", "worker exited with status 1"},
      {0, "crash", "worker exited with status 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    stream::ScanFailure f = WorkerEndFailure(c.wait_status, 64);
    EXPECT_EQ(stream::StageName(f.Stage), c.stage);
    EXPECT_EQ(f.Code, std::nullopt);
    EXPECT_EQ(f.Message, c.message);
  }
  EXPECT_EQ(TimeoutFailure(30'000).Message, "no result within 30 s");
  EXPECT_EQ(TimeoutFailure(250).Message, "no result within 0.25 s");
  EXPECT_EQ(TimeoutFailure(1'500).Message, "no result within 1.5 s");
}

}  // namespace
}  // namespace reelsift::cli
