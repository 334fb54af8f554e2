// FFmpeg's log as the bounded lines a record's diagnostics hold.

#include "reelsift/ffmpeg/log_capture.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

namespace reelsift::ffmpeg {
namespace {

void LogTo(void* context, int level, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  av_vlog(context, level, fmt, args);
  va_end(args);
}

// The callback is process-wide: the test puts FFmpeg's own back at the end.
TEST(LogCaptureTest, WarningsAndWorseBecomeBoundedLinesWithoutAddresses) {
  CaptureLog(3, 24);  // 3 lines of 24 bytes
  static const AVClass kDemuxer = [] {
    AVClass c{};
    c.class_name = "demuxer";
    c.item_name = av_default_item_name;
    c.version = LIBAVUTIL_VERSION_INT;
    return c;
  }();
  const AVClass* format_class = &kDemuxer;
  LogTo(nullptr, AV_LOG_INFO, "not kept\n");
  LogTo(nullptr, AV_LOG_DEBUG, "not kept\n");
  LogTo(&format_class, AV_LOG_WARNING, "one %s ", "part");
  LogTo(&format_class, AV_LOG_WARNING, "then the rest\n");
  LogTo(nullptr, AV_LOG_ERROR, "two\nthree\nfour\n");
  EXPECT_EQ(TakeLogLines(), (std::vector<std::string>{"[demuxer] one part then ", "two", "three"}));
  // Taken lines are gone; an unfinished line counts at the end.
  LogTo(nullptr, AV_LOG_FATAL, "last words");
  EXPECT_EQ(TakeLogLines(), std::vector<std::string>{"last words"});
  EXPECT_EQ(TakeLogLines(), std::vector<std::string>{});
  av_log_set_callback(av_log_default_callback);
}

TEST(LogCaptureTest, EachThreadTakesTheLinesItLogged) {
  CaptureLog(4, 64);
  LogTo(nullptr, AV_LOG_ERROR, "main's\n");
  std::vector<std::string> other;
  std::thread([&other] {
    LogTo(nullptr, AV_LOG_ERROR, "the other's\n");
    other = TakeLogLines();
  }).join();
  EXPECT_EQ(other, std::vector<std::string>{"the other's"});
  EXPECT_EQ(TakeLogLines(), std::vector<std::string>{"main's"});
  av_log_set_callback(av_log_default_callback);
}

// A decoder's faults it only logs: error level and worse from the watched
// object, on the watching thread, while the watch lives.
TEST(LogCaptureTest, ErrorsTheWatchedObjectLogsAreCounted) {
  CaptureLog(8, 64);
  static const AVClass kDecoder = [] {
    AVClass c{};
    c.class_name = "decoder";
    c.item_name = av_default_item_name;
    c.version = LIBAVUTIL_VERSION_INT;
    return c;
  }();
  // Two objects of the class, as FFmpeg's contexts start with their class.
  const AVClass* decoder = &kDecoder;
  const AVClass* other = &kDecoder;
  int64_t count = 0;
  int64_t inner = 0;
  {
    const LogErrorWatch watch(&decoder, count);
    LogTo(&decoder, AV_LOG_ERROR, "invalid new backstep -1\n");
    LogTo(&decoder, AV_LOG_FATAL, "worse\n");
    LogTo(&decoder, AV_LOG_WARNING, "a warning is no fault\n");
    LogTo(&other, AV_LOG_ERROR, "another object's\n");
    LogTo(&decoder, AV_LOG_ERROR, "Missing RPU VDR sequence info?\n");  // metadata only
    std::thread([&decoder] { LogTo(&decoder, AV_LOG_ERROR, "another thread's\n"); }).join();
    {
      const LogErrorWatch nested(&other, inner);
      LogTo(&other, AV_LOG_ERROR, "the inner one's\n");
    }
    LogTo(&decoder, AV_LOG_ERROR, "the outer one's again\n");
  }
  LogTo(&decoder, AV_LOG_ERROR, "after the watch\n");
  EXPECT_EQ(count, 3);
  EXPECT_EQ(inner, 1);
  TakeLogLines();
  av_log_set_callback(av_log_default_callback);
}

}  // namespace
}  // namespace reelsift::ffmpeg
