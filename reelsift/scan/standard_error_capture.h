#ifndef REELSIFT_SCAN_STANDARD_ERROR_CAPTURE_H_
#define REELSIFT_SCAN_STANDARD_ERROR_CAPTURE_H_

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "reelsift/base/descriptor.h"
#include "reelsift/base/result.h"

namespace reelsift::scan {

// Takes over the process's standard error (descriptor 2), for a scan
// worker: whatever writes to it (a library that prints its own errors, such
// as libxml2 under FFmpeg's DASH demuxer) writes into a pipe that the
// process itself drains with TakeLines. The pipe's write end does not block,
// so a flood fills the pipe and loses only the excess; memory stays bounded
// whatever is written. Move-only; the original standard error comes back at
// destruction.
class StandardErrorCapture {
 public:
  // Fails with the system's text, leaving descriptor 2 as it was.
  [[nodiscard]] static base::Result<StandardErrorCapture> Start();

  StandardErrorCapture(StandardErrorCapture&& other) noexcept = default;
  StandardErrorCapture& operator=(StandardErrorCapture&&) = delete;
  StandardErrorCapture(const StandardErrorCapture&) = delete;
  StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;
  ~StandardErrorCapture();

  // What was written since the last call, as lines without their line
  // feeds (an unfinished last line counts, empty lines do not): at most
  // `max_lines` lines of at most `max_line_bytes` bytes. The rest is read
  // and dropped, so nothing is left for the next call.
  std::vector<std::string> TakeLines(size_t max_lines, size_t max_line_bytes);

  // The standard error from before Start (close-on-exec), for messages
  // about the process itself; -1 when there was none.
  int Original() const noexcept { return original_.Get(); }

 private:
  StandardErrorCapture(base::Descriptor read_end, base::Descriptor original) noexcept
      : read_end_(std::move(read_end)), original_(std::move(original)) {}

  base::Descriptor read_end_;
  base::Descriptor original_;
};

}  // namespace reelsift::scan

#endif  // REELSIFT_SCAN_STANDARD_ERROR_CAPTURE_H_
