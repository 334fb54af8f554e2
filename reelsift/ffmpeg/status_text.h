#ifndef REELSIFT_FFMPEG_STATUS_TEXT_H_
#define REELSIFT_FFMPEG_STATUS_TEXT_H_

#include <cstdint>
#include <string>

namespace reelsift::ffmpeg {

// FFmpeg's own text for a negative status (av_strerror), such as "No such
// file or directory" or "Invalid data found when processing input".
std::string StatusText(int64_t status);

// Whether `status` is FFmpeg's out-of-memory status, AVERROR(ENOMEM).
bool IsOutOfMemoryStatus(int64_t status) noexcept;

}  // namespace reelsift::ffmpeg

#endif  // REELSIFT_FFMPEG_STATUS_TEXT_H_
