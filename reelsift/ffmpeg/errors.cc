/*
 * Turns negative FFmpeg statuses into error values, whose text uses the integer formatting here.
 */
#include "reelsift/ffmpeg/errors.h"

#include <utility>

namespace reelsift::ffmpeg {

std::string uitoa(uint64_t value) {
  if (value == 0) return "0";
  char buf[20];  // holds 18446744073709551615
  char* pos = buf + sizeof buf;
  // Digits come out lowest first, so the buffer fills backwards from its end: 42 stores '2', then
  // '4' before it.
  while (value > 0) {
    *--pos = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return std::string(pos, buf + sizeof buf);
}

std::string itoa(int64_t value) {
  // Negated as unsigned, because negating the most negative int64_t would overflow.
  if (value < 0) return "-" + uitoa(0 - static_cast<uint64_t>(value));
  return uitoa(static_cast<uint64_t>(value));
}

std::string FFmpegError::Text() const {
  return op_ + ": " + message_ + " (code: " + itoa(code_) + ")";
}

Error NewFFmpegError(int64_t code, std::string message, std::string op) {
  return Error::Make<FFmpegError>(code, std::move(message), std::move(op));
}

Error CheckStatus(int status, const char* message, const char* op) {
  if (status >= 0) return {};
  return NewFFmpegError(status, message, op);
}

}  // namespace reelsift::ffmpeg
