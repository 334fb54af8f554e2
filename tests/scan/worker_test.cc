// One input described as a worker does it, in this process: FFmpeg's
// diagnostics first, then what reached standard error, bounded together.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern "C" {
#include <libavutil/log.h>
}

#include "reelsift/ffmpeg/log_capture.h"
#include "reelsift/scan/inputs.h"
#include "reelsift/scan/worker.h"
#include "tests/support/fixture_path.h"
#include "tests/support/temp_dir.h"

namespace reelsift::scan {
namespace {

namespace fs = std::filesystem;
using ::reelsift::testing::FixturePath;
using ::reelsift::testing::TempDir;

std::vector<std::string> Diagnostics(const Answer& answer) {
  nlohmann::json j = nlohmann::json::parse(answer.Line);
  if (!j.contains("diagnostics")) return {};
  return j["diagnostics"].get<std::vector<std::string>>();
}

TEST(DescribeTaskTest, DiagnosticsAreFFmpegsThenStandardErrorsBoundedTogether) {
  ffmpeg::CaptureLog(kMaxDiagnostics, kMaxDiagnosticBytes);
  {
    base::Result<StandardErrorCapture> capture = StandardErrorCapture::Start();
    ASSERT_TRUE(capture.ok()) << capture.error().Text();
    const Task truncated{.Path = FixturePath("truncated.mp4"), .Size = std::nullopt};
    // Nothing written meanwhile: FFmpeg's lines alone.
    std::vector<std::string> own = Diagnostics(DescribeTask(truncated, &*capture));
    ASSERT_FALSE(own.empty());
    ASSERT_LT(own.size(), kMaxDiagnostics);

    std::string lines;
    for (int i = 0; i < 40; ++i) lines += "library says " + std::to_string(i) + "\n";
    ASSERT_EQ(write(STDERR_FILENO, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    Answer answer = DescribeTask(truncated, &*capture);
    EXPECT_EQ(answer.Stage, scan::FailureStage::kOpen);
    std::vector<std::string> both = Diagnostics(answer);
    ASSERT_EQ(both.size(), kMaxDiagnostics);
    EXPECT_EQ(std::vector<std::string>(both.begin(), both.begin() + own.size()), own);
    EXPECT_EQ(both[own.size()], "library says 0");
    EXPECT_EQ(both.back(), "library says " + std::to_string(kMaxDiagnostics - own.size() - 1));

    // The rest was dropped with that input, not kept for the next.
    EXPECT_EQ(Diagnostics(DescribeTask(
                  Task{.Path = FixturePath("h264_aac.mp4"), .Size = std::nullopt}, &*capture)),
              std::vector<std::string>{});
  }
  av_log_set_callback(av_log_default_callback);
}

TEST(AddressSpaceCapTest, LimitsFromOutsideAreNeverRaised) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  constexpr rlim_t kNone = RLIM_INFINITY;
  struct Case {
    const char* name;
    rlimit current;
    rlimit want;
  } cases[] = {
      {.name = "none set", .current = {kNone, kNone}, .want = {164 * kMiB, 164 * kMiB}},
      // ulimit -v below the cap: kept, or a non-root worker could not start.
      {.name = "lower hard limit",
       .current = {80 * kMiB, 80 * kMiB},
       .want = {80 * kMiB, 80 * kMiB}},
      // Above the cap: --max-memory still holds.
      {.name = "higher hard limit",
       .current = {64 * 1024 * kMiB, 64 * 1024 * kMiB},
       .want = {164 * kMiB, 164 * kMiB}},
      {.name = "lower soft limit only",
       .current = {100 * kMiB, kNone},
       .want = {100 * kMiB, 164 * kMiB}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rlimit got = AddressSpaceCap(100 * kMiB, 64, c.current);
    EXPECT_EQ(got.rlim_cur, c.want.rlim_cur);
    EXPECT_EQ(got.rlim_max, c.want.rlim_max);
  }
}

}  // namespace
}  // namespace reelsift::scan

namespace reelsift::scan {
namespace {

// The one input of `path` (a file named, or a directory holding one file)
// as the walk hands it to a worker.
Task TaskOf(const std::string& path) {
  base::Result<Inputs> inputs = Inputs::Open({path}, std::nullopt, '\n');
  EXPECT_TRUE(inputs.ok());
  Input input;
  EXPECT_EQ(*inputs->Next(input), Inputs::Step::kInput);
  EXPECT_FALSE(input.Failure);
  return input.Task;
}

// Read through the descriptor the walk holds, every fixture's record is the
// one its name gives, byte for byte: the same demuxer (chosen by the name's
// extension too), the same bytes read, seeks and frame facts.
TEST(DescribeTaskTest, HeldFileGivesTheRecordTheNameGives) {
  ffmpeg::CaptureLog(kMaxDiagnostics, kMaxDiagnosticBytes);
  for (const auto& entry : fs::directory_iterator(::reelsift::testing::TestDataDir())) {
    if (!entry.is_regular_file()) continue;
    const std::string path = entry.path().string();
    Task held = TaskOf(path);
    ASSERT_TRUE(held.Source) << path;
    for (bool keyframes : {false, true}) {
      SCOPED_TRACE(path + (keyframes ? " --keyframes" : ""));
      held.Frames = held.Keyframes = keyframes;
      Task named = held;
      named.Source.reset();
      EXPECT_EQ(DescribeTask(held, nullptr).Line, DescribeTask(named, nullptr).Line);
    }
  }
  av_log_set_callback(av_log_default_callback);
}

// A file replaced after the walk looked at it, before a worker opens it:
// the worker reads the file the walk saw (its size, its description), never
// what the name leads to by then, and opens no FIFO or device swapped in.
TEST(DescribeTaskTest, FileSwappedAfterTheWalkSawItIsTheFileTheWalkSaw) {
  ffmpeg::CaptureLog(kMaxDiagnostics, kMaxDiagnosticBytes);
  struct Case {
    const char* name;
    std::function<void(const std::string& file, const TempDir& dir)> swap;
  };
  const Case cases[] = {
      {"another file renamed over it",
       [](const std::string& file, const TempDir& dir) {
         fs::copy_file(FixturePath("three_streams.mkv"), dir.Join("other.mkv"));
         fs::rename(dir.Join("other.mkv"), file);
       }},
      {"a link to /dev/zero",
       [](const std::string& file, const TempDir&) {
         fs::remove(file);
         fs::create_symlink("/dev/zero", file);
       }},
      {"a FIFO nobody writes",
       [](const std::string& file, const TempDir&) {
         fs::remove(file);
         ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
       }},
  };
  for (const Case& c : cases) {
    for (bool walked : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (walked ? ", walked" : ", named"));
      TempDir dir;
      const std::string file = dir.Join("a.mp4");
      fs::copy_file(FixturePath("h264_aac.mp4"), file);
      const Task task = TaskOf(walked ? dir.path() : file);
      ASSERT_EQ(task.Path, file);
      const Answer before = DescribeTask(task, nullptr);
      ASSERT_EQ(before.Stage, std::nullopt) << before.Line;
      c.swap(file, dir);
      const Answer after = DescribeTask(task, nullptr);
      EXPECT_EQ(after.Stage, std::nullopt);
      EXPECT_EQ(after.Line, before.Line);
    }
  }
  av_log_set_callback(av_log_default_callback);
}

}  // namespace
}  // namespace reelsift::scan
