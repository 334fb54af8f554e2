#include "reelsift/scan/standard_error_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "reelsift/base/system_error.h"

namespace reelsift::scan {

base::Result<StandardErrorCapture> StandardErrorCapture::Start() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    return base::SystemError::FromErrno("pipe2", "standard error", errno);
  }
  base::Descriptor read_end(ends[0]);
  base::Descriptor write_end(ends[1]);
  // A closed descriptor 2 has nothing to keep.
  base::Descriptor original(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
  if (!original && errno != EBADF) {
    return base::SystemError::FromErrno("fcntl", "standard error", errno);
  }
  // Anything buffered belongs to the old standard error.
  std::fflush(stderr);
  if (::dup2(write_end.Get(), STDERR_FILENO) < 0) {
    return base::SystemError::FromErrno("dup2", "standard error", errno);
  }
  return StandardErrorCapture(std::move(read_end), std::move(original));
}

StandardErrorCapture::~StandardErrorCapture() {
  if (!read_end_) return;
  std::fflush(stderr);
  if (original_) {
    // Best effort on the way out: nothing is left to report a failure to.
    (void)::dup2(original_.Get(), STDERR_FILENO);
  } else {
    ::close(STDERR_FILENO);
  }
}

std::vector<std::string> StandardErrorCapture::TakeLines(size_t max_lines, size_t max_line_bytes) {
  std::vector<std::string> lines;
  std::string line;
  bool in_line = false;
  auto end_line = [&] {
    if (in_line && !line.empty() && lines.size() < max_lines) lines.push_back(std::move(line));
    line.clear();
    in_line = false;
  };
  char chunk[4096];
  while (true) {
    ssize_t n = ::read(read_end_.Get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // drained (EAGAIN), or nothing more can come
    std::string_view text(chunk, static_cast<size_t>(n));
    while (!text.empty()) {
      size_t feed = text.find('\n');
      std::string_view part = text.substr(0, feed);
      in_line = true;
      if (lines.size() < max_lines && line.size() < max_line_bytes) {
        line.append(part.substr(0, max_line_bytes - line.size()));
      }
      if (feed == std::string_view::npos) break;
      end_line();
      text.remove_prefix(feed + 1);
    }
  }
  end_line();
  // A write that found the pipe full set the stream's error flag; the next
  // input's messages must still get through.
  std::clearerr(stderr);
  return lines;
}

}  // namespace reelsift::scan
