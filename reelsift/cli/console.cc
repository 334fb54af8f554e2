#include "reelsift/cli/console.h"

#include <unistd.h>

#include <cerrno>

namespace reelsift::cli {
namespace {

void WriteAll(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void WriteOut(std::string_view text) noexcept { WriteAll(STDOUT_FILENO, text); }
void WriteErr(std::string_view text) noexcept { WriteAll(STDERR_FILENO, text); }

}  // namespace reelsift::cli
