#ifndef REELSIFT_FFMPEG_LOG_CAPTURE_H_
#define REELSIFT_FFMPEG_LOG_CAPTURE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace reelsift::ffmpeg {

// Takes over FFmpeg's log for the whole process: messages of warning level
// and worse are collected as lines, "[demuxer] message" (no addresses, so
// the same input gives the same lines in any process), and nothing is
// written to standard error. At most `max_lines` lines of at most
// `max_line_bytes` bytes are kept until the next TakeLogLines; the rest is
// dropped. FFmpeg's log callback is global, so this is for a process whose
// FFmpeg log nobody else reads, such as a scan worker. Thread-safe: each
// thread's messages are collected apart, so inputs opened on different
// threads at once each get their own lines.
void CaptureLog(size_t max_lines, size_t max_line_bytes);

// The lines this thread collected since its last call, an unfinished last
// line included.
std::vector<std::string> TakeLogLines();

// Counts the messages of error level and worse that `avcl` (an FFmpeg
// object, such as a codec context) logs on this thread while it lives: the
// faults a decoder only logs and gets past. Watches on one thread nest;
// the innermost one counts. Messages logged on other threads (a decoder's
// frame threads, whose contexts are copies) are not seen.
class LogErrorWatch {
 public:
  explicit LogErrorWatch(const void* avcl, int64_t& count) noexcept;
  ~LogErrorWatch();
  LogErrorWatch(const LogErrorWatch&) = delete;
  LogErrorWatch& operator=(const LogErrorWatch&) = delete;

 private:
  const void* avcl_;
  int64_t* count_;
  LogErrorWatch* outer_;
  friend void CountLoggedError(const void* avcl, int level, const char* fmt) noexcept;
};

// Makes LogErrorWatch count in a process that does not CaptureLog: FFmpeg's
// log then still goes where it would (standard error), through a callback
// that counts first. Without a call to either, nothing is counted.
void CountLogErrors();

}  // namespace reelsift::ffmpeg

#endif  // REELSIFT_FFMPEG_LOG_CAPTURE_H_
