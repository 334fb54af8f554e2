/*
 * Gathers small writes in a fixed buffer and hands them to a file in larger pieces, counting the
 * bytes the file took.
 */
#include "reelsift/cli/buffered_output.h"

#include <cstring>

namespace reelsift::cli {

BufferedOutput::BufferedOutput(base::File& file, size_t capacity)
    : file_(file), buffer_(capacity) {}

base::Error BufferedOutput::Write(std::span<const std::byte> data) {
  // used_ stays within the buffer, so the subtraction cannot wrap: with capacity 10 and 6 used, 4
  // bytes still fit and 5 flush first.
  if (data.size() > buffer_.size() - used_) {
    if (base::Error err = Flush()) return err;
    if (data.size() >= buffer_.size()) return WriteThrough(data);
  }
  std::memcpy(buffer_.data() + used_, data.data(), data.size());
  used_ += data.size();
  return {};
}

base::Error BufferedOutput::Flush() {
  if (used_ == 0) return {};
  base::Error err = WriteThrough(std::span(buffer_).first(used_));
  // Reset even after a failed write, so a later Flush does not send the same bytes twice.
  used_ = 0;
  return err;
}

base::Error BufferedOutput::WriteThrough(std::span<const std::byte> data) {
  size_t written = 0;
  base::Error err = file_.WriteAll(data, &written);
  delivered_ += static_cast<int64_t>(written);
  return err;
}

}  // namespace reelsift::cli
