#include "reelsift/ffmpeg/status_text.h"

#include <cerrno>
#include <limits>

extern "C" {
#include <libavutil/error.h>
}

namespace reelsift::ffmpeg {

std::string StatusText(int64_t status) {
  if (status < std::numeric_limits<int>::min() || status > std::numeric_limits<int>::max()) {
    return "Error number " + std::to_string(status) + " occurred";
  }
  char text[AV_ERROR_MAX_STRING_SIZE * 2] = {};
  // av_strerror always writes a text, a generic one for unknown statuses.
  av_strerror(static_cast<int>(status), text, sizeof text);
  return text;
}

bool IsOutOfMemoryStatus(int64_t status) noexcept { return status == AVERROR(ENOMEM); }

}  // namespace reelsift::ffmpeg
