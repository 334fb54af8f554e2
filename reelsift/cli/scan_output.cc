#include "reelsift/cli/scan_output.h"

#include <unistd.h>

#include <cerrno>

#include "reelsift/base/system_error.h"

namespace reelsift::cli {

base::Error WriteRecordLine(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::SystemError::FromErrno("write", "standard output", errno);
    line.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace reelsift::cli
