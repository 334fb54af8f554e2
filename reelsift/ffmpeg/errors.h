#ifndef REELSIFT_FFMPEG_ERRORS_H_
#define REELSIFT_FFMPEG_ERRORS_H_

#include <cstdint>
#include <string>

#include "reelsift/base/error.h"

namespace reelsift::ffmpeg {

using base::Error;

// A failed FFmpeg call: which binding operation failed (`Op`), a fixed
// description (`Message`) and FFmpeg's negative status (`Code`). Its text is
// "Op: Message (code: Code)", e.g. "OpenInput: failed to open input (code: -2)".
// Immutable once built; recognise it with `err.As<FFmpegError>()`.
class FFmpegError final : public base::ErrorBase {
 public:
  FFmpegError(int64_t code, std::string message, std::string op)
      : code_(code), message_(std::move(message)), op_(std::move(op)) {}

  std::string Text() const override;

  int64_t Code() const noexcept { return code_; }
  const std::string& Message() const noexcept { return message_; }
  const std::string& Op() const noexcept { return op_; }

 private:
  int64_t code_;
  std::string message_;
  std::string op_;
};

// A new FFmpegError record as an error value.
Error NewFFmpegError(int64_t code, std::string message, std::string op);

// The error of a negative FFmpeg status, or success for zero and above.
Error CheckStatus(int status, const char* message, const char* op);

namespace detail {
inline constinit const base::FixedError kInvalidInput{"invalid input"};
}  // namespace detail

// An operation needed an FFmpeg object that the handle does not hold. (An
// allocation that fails ends the program instead.) One shared value,
// recognised by identity.
constinit inline const Error ErrInvalidInput{detail::kInvalidInput};

// Decimal text of a 64-bit value, the most negative value included.
std::string itoa(int64_t value);
std::string uitoa(uint64_t value);

}  // namespace reelsift::ffmpeg

#endif  // REELSIFT_FFMPEG_ERRORS_H_
