// One input described as a worker does it, in this process: FFmpeg's
// diagnostics first, then what reached standard error, bounded together.

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern "C" {
#include <libavutil/log.h>
}

#include "reelsift/ffmpeg/log_capture.h"
#include "reelsift/scan/worker.h"
#include "tests/support/fixture_path.h"

namespace reelsift::scan {
namespace {

using ::reelsift::testing::FixturePath;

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
