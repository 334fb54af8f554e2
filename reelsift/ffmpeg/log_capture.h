#ifndef REELSIFT_FFMPEG_LOG_CAPTURE_H_
#define REELSIFT_FFMPEG_LOG_CAPTURE_H_

#include <cstddef>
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

}  // namespace reelsift::ffmpeg

#endif  // REELSIFT_FFMPEG_LOG_CAPTURE_H_
