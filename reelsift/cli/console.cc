/*
 * Writes text straight to descriptors with write(2) and remembers the first failure on standard
 * output for the rest of the process.
 */
#include "reelsift/cli/console.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "reelsift/base/out_of_memory.h"
#include "reelsift/base/system_error.h"

namespace reelsift::cli {
namespace {

base::Error stdout_error;

}  // namespace

int WriteAll(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A non-blocking descriptor inherited from the caller: wait until
        // it takes more.
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
      }
      return errno;
    }
    // A partial write leaves the rest for the next round: when 3 of 10 bytes were taken, the loop
    // goes on with 7.
    text.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

void WriteOut(std::string_view text) noexcept {
  if (stdout_error) return;
  if (int errnum = WriteAll(STDOUT_FILENO, text)) {
    try {
      stdout_error = base::SystemError::FromErrno("write", "standard output", errnum);
    } catch (...) {
      // Building the error may allocate and throw, and nothing may leave a noexcept function.
      base::DieOutOfMemory();
    }
  }
}

void WriteErr(std::string_view text) noexcept { (void)WriteAll(STDERR_FILENO, text); }

const base::Error& StandardOutputError() noexcept { return stdout_error; }

}  // namespace reelsift::cli
