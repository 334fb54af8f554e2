#ifndef REELSIFT_CLI_BUFFERED_OUTPUT_H_
#define REELSIFT_CLI_BUFFERED_OUTPUT_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "reelsift/base/error.h"
#include "reelsift/base/file.h"

namespace reelsift::cli {

// Collects small writes into large ones for `file`. The first failed write is
// reported by the Write or Flush that made it; bytes accepted before it have
// reached the file. Flush before relying on the file's content: the
// destructor does not flush. Delivered() tells how many bytes reached the
// file, the part of a failed write that did included.
class BufferedOutput {
 public:
  explicit BufferedOutput(base::File& file, size_t capacity = 1 << 20);

  base::Error Write(std::span<const std::byte> data);
  base::Error Flush();

  int64_t Delivered() const noexcept { return delivered_; }

 private:
  base::Error WriteThrough(std::span<const std::byte> data);

  base::File& file_;
  std::vector<std::byte> buffer_;
  size_t used_ = 0;
  int64_t delivered_ = 0;
};

}  // namespace reelsift::cli

#endif  // REELSIFT_CLI_BUFFERED_OUTPUT_H_
