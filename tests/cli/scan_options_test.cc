// The scan command's options: values and paths as given, and the default
// worker count.

#include "reelsift/cli/scan_options.h"

#include <sched.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace reelsift::cli {
namespace {

TEST(ScanOptionsTest, ValuesAndPathsAsGiven) {
  // Unnamed fields are the defaults; Jobs 0 stands for the CPUs, filled in
  // by the command.
  struct Case {
    std::vector<std::string_view> words;
    unsigned jobs = 0;
    int64_t timeout_ms = 30'000;
    uint64_t max_memory_mib = 2048;
    std::optional<std::string> files_from = std::nullopt;
    bool nul = false;
    bool frames = false;
    stream::VerifyLevel verify = stream::VerifyLevel::kNone;
    unsigned decode_threads = 1;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {.words = {"a"}, .paths = {"a"}},
      {.words = {"--jobs", "3", "a", "--timeout", "2.5", "b"},
       .jobs = 3,
       .timeout_ms = 2'500,
       .paths = {"a", "b"}},
      {.words = {"--timeout=0.001", "--max-memory=64", "a"},
       .timeout_ms = 1,
       .max_memory_mib = 64,
       .paths = {"a"}},
      {.words = {"-0", "--files-from", "-"}, .files_from = "-", .nul = true, .paths = {}},
      {.words = {"--files-from=list", "-"}, .files_from = "list", .paths = {"-"}},
      // After "--" every word is a path, options included.
      {.words = {"--", "--jobs", "-0", "--"}, .paths = {"--jobs", "-0", "--"}},
      {.words = {"--jobs", "1024", "x"}, .jobs = 1024, .paths = {"x"}},
      {.words = {"--timeout", "86400", "x"}, .timeout_ms = 86'400'000, .paths = {"x"}},
      // Exponents as a program that prints seconds writes them.
      {.words = {"--timeout", "1e-3", "x"}, .timeout_ms = 1, .paths = {"x"}},
      {.words = {"--timeout=2.5E+1", "x"}, .timeout_ms = 25'000, .paths = {"x"}},
      {.words = {"a", "--frames", "b"}, .frames = true, .paths = {"a", "b"}},
      {.words = {"--", "--frames"}, .paths = {"--frames"}},
      // The structural check rests on the packet pass: it brings the frames.
      {.words = {"--verify", "a"},
       .frames = true,
       .verify = stream::VerifyLevel::kStructure,
       .paths = {"a"}},
      {.words = {"a", "--verify=structure"},
       .frames = true,
       .verify = stream::VerifyLevel::kStructure,
       .paths = {"a"}},
      {.words = {"--verify=payload", "a"},
       .frames = true,
       .verify = stream::VerifyLevel::kPayload,
       .paths = {"a"}},
      {.words = {"--verify=decode", "--decode-threads=4", "a"},
       .frames = true,
       .verify = stream::VerifyLevel::kDecode,
       .decode_threads = 4,
       .paths = {"a"}},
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
    EXPECT_EQ(o->Frames, c.frames);
    EXPECT_EQ(o->Verify, c.verify);
    EXPECT_EQ(o->DecodeThreads, c.decode_threads);
    EXPECT_EQ(o->Paths, c.paths);
  }
}

// The default worker count is the CPUs this process may run on (taskset,
// a container's cpuset), not all the machine has.
TEST(ScanOptionsTest, UsableCpusCountsTheAffinityMask) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  const int count = CPU_COUNT(&all);
  EXPECT_EQ(UsableCpus(), static_cast<unsigned>(count));
  // On a thread of its own, whose narrowed mask goes with it.
  std::thread([&] {
    for (int wanted : {1, 2}) {
      if (wanted > count) break;
      SCOPED_TRACE(std::to_string(wanted) + " CPUs allowed");
      cpu_set_t some;
      CPU_ZERO(&some);
      for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < wanted; ++cpu) {
        if (!CPU_ISSET(cpu, &all)) continue;
        CPU_SET(cpu, &some);
        ++taken;
      }
      ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
      EXPECT_EQ(UsableCpus(), static_cast<unsigned>(wanted));
    }
  }).join();
}

}  // namespace
}  // namespace reelsift::cli
