// The messages between the scan's parent and its workers: tasks and answers
// framed, taken apart again whatever pieces the socket delivers.

#include "reelsift/scan/protocol.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace reelsift::scan {
namespace {

TEST(ScanProtocolTest, FramesComeOutWholeWhateverPiecesArrive) {
  const Task tasks[] = {
      {.Path = "a.mp4", .LocalOnly = true, .Size = 12434},
      {.Path = "", .LocalOnly = true, .Size = std::nullopt},
      {.Path = "http://host/x.ts", .LocalOnly = false, .Size = std::nullopt},
      {.Path = std::string("nul\0and\xff", 8), .LocalOnly = true, .Size = uint64_t{1} << 40},
      {.Path = std::string(100'000, 'p'), .LocalOnly = true, .Size = 0},
      {.Path = "b.mkv", .LocalOnly = true, .Size = 7, .Frames = true},
      {.Path = "rtmp://h/x", .LocalOnly = false, .Size = std::nullopt, .Frames = true},
      {.Path = "c.ts",
       .LocalOnly = true,
       .Size = 9,
       .Frames = true,
       .Keyframes = true,
       .Verify = stream::VerifyLevel::kStructure},
      {.Path = "d.flac", .LocalOnly = true, .Size = 1, .Verify = stream::VerifyLevel::kPayload},
      {.Path = "e.mkv",
       .LocalOnly = true,
       .Size = 2,
       .Verify = stream::VerifyLevel::kDecode,
       .DecodeThreads = 255},
      {.Path = "f.mp4", .LocalOnly = true, .Size = 3, .FirstFrame = true},
      {.Path = "g.mkv",
       .LocalOnly = true,
       .Size = 4,
       .Verify = stream::VerifyLevel::kDecode,
       .DecodeThreads = 3,
       .FirstFrame = true},
      // Handed out again after its first frame's decode crashed a worker.
      {.Path = "h.mp4", .LocalOnly = true, .Size = 5, .FirstFrameCrashed = true},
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
    EXPECT_EQ(got[i].Frames, tasks[i].Frames);
    EXPECT_EQ(got[i].Keyframes, tasks[i].Keyframes);
    EXPECT_EQ(got[i].Verify, tasks[i].Verify);
    EXPECT_EQ(got[i].DecodeThreads, tasks[i].DecodeThreads);
    EXPECT_EQ(got[i].FirstFrame, tasks[i].FirstFrame);
    EXPECT_EQ(got[i].FirstFrameCrashed, tasks[i].FirstFrameCrashed);
  }
  // A length past the limit is a broken stream, not a wait for 4 GB.
  std::string huge = "\xff\xff\xff\xff";
  EXPECT_FALSE(TakeFrame(huge, broken));
  EXPECT_TRUE(broken);
}

// The line must come back byte for byte, and an absent stage as absent, not as some first stage.
// The NUL case holds the six characters of a JSON escape, not a zero byte.
TEST(ScanProtocolTest, AnswersKeepTheirStageAndLine) {
  const struct {
    const char* what;
    std::optional<scan::FailureStage> stage;
    std::string line;
  } cases[] = {
      {.what = "described", .stage = std::nullopt, .line = "{\"path\":\"a\"}\n"},
      {.what = "open failure with a NUL escape",
       .stage = scan::FailureStage::kOpen,
       .line = "{\"a\":\"\\u0000\"}\n"},
      {.what = "the last stage", .stage = scan::FailureStage::kWalk, .line = "{}\n"},
      {.what = "an empty line", .stage = scan::FailureStage::kProbe, .line = ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<Answer> answer = DecodeAnswer(EncodeAnswer({c.stage, c.line}));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Stage, c.stage);
    EXPECT_EQ(answer->Line, c.line);
  }
  // A stage byte past the known ones, or no byte at all, is no answer.
  EXPECT_FALSE(DecodeAnswer(std::string(1, '\x7f') + "{}\n"));
  // Not the same as the empty line above: that answer still has its stage byte in front.
  EXPECT_FALSE(DecodeAnswer(""));
}

}  // namespace
}  // namespace reelsift::scan
