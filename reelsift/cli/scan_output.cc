#include "reelsift/cli/scan_output.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "reelsift/base/system_error.h"

namespace reelsift::cli {
ScanOutput::ScanOutput(ProgressLine& progress) : progress_(progress) {
  if (::isatty(STDERR_FILENO) == 1) {
    progress_fd_.Reset(::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (progress_fd_) progress_.DrawOn(progress_fd_.Get());
  }
  struct stat out {};
  if (::fstat(STDOUT_FILENO, &out) != 0) return;  // the first write reports it
  regular_ = S_ISREG(out.st_mode);
  socket_ = S_ISSOCK(out.st_mode);
  pipe_ = S_ISFIFO(out.st_mode);
  bool tty = ::isatty(STDOUT_FILENO) == 1;
  struct stat err {};
  terminal_ = tty && ::isatty(STDERR_FILENO) == 1 && ::fstat(STDERR_FILENO, &err) == 0 &&
              err.st_rdev == out.st_rdev;
  if (S_ISFIFO(out.st_mode) || tty) {
    // A new open file description, so O_NONBLOCK is the scan's own and not
    // the shell's or a sibling's. Without /proc the caller's is used as it
    // is, and a stalled reader then holds the scan up.
    own_.Reset(::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (own_) fd_ = own_.Get();
  }
}

// The live line goes back to standard error before its descriptor closes.
ScanOutput::~ScanOutput() {
  if (progress_fd_) progress_.DrawOn(-1);
}

base::Error ScanOutput::Take(const scan::Record& record, const scan::ScanTally& tally) {
  kept_.append(record.Line);
  base::Error e = Flush();
  if (!e) progress_.Update(tally, ProgressLine::Clock::now());
  return e;
}

scan::SinkWait ScanOutput::Waiting() const {
  return {.Fd = fd_, .Blocked = written_ < kept_.size(), .WakeAt = progress_.NextDue()};
}

base::Error ScanOutput::AfterWait(short revents, const scan::ScanTally& tally) {
  // The reader went away: the scan need not wait for its next record to
  // find out.
  if (revents & (POLLERR | POLLHUP)) return WriteFailure(EPIPE);
  if (written_ < kept_.size()) {
    if (base::Error e = Flush()) return e;
  }
  progress_.Update(tally, ProgressLine::Clock::now());
  return {};
}

base::Error ScanOutput::Flush() {
  if (terminal_ && written_ < kept_.size()) progress_.Clear();
  while (written_ < kept_.size()) {
    const char* data = kept_.data() + written_;
    size_t size = kept_.size() - written_;
    if (pipe_ && (written_ == 0 || kept_[written_ - 1] == '\n')) {
      // One line at a time: a write of up to PIPE_BUF bytes is never split.
      size_t end = kept_.find('\n', written_);
      size_t line = (end == std::string::npos ? kept_.size() : end + 1) - written_;
      if (line <= PIPE_BUF) size = line;
    }
    ssize_t n =
        socket_ ? ::send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL) : ::write(fd_, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {};  // on POLLOUT
    if (n < 0) return WriteFailure(errno);
    written_ += static_cast<size_t>(n);
  }
  kept_.clear();
  written_ = 0;
  return {};
}

base::Error ScanOutput::WriteFailure(int errnum) {
  if (regular_ && written_ > 0) {
    // Part of a line went out: take it back, so the file holds whole lines.
    size_t whole = kept_.rfind('\n', written_ - 1);
    size_t partial = whole == std::string::npos ? written_ : written_ - whole - 1;
    off_t end = ::lseek(fd_, 0, SEEK_CUR);
    if (partial > 0 && end >= static_cast<off_t>(partial)) {
      if (::ftruncate(fd_, end - static_cast<off_t>(partial)) == 0) {
        // An O_APPEND descriptor writes at the end whatever the offset; a
        // plain one would leave a hole after the cut.
        (void)::lseek(fd_, end - static_cast<off_t>(partial), SEEK_SET);
      }
    }
  }
  kept_.clear();
  written_ = 0;
  return base::Error::Make<base::TextError>(
      "Failed to write a record: " +
      base::SystemError::FromErrno("write", "standard output", errnum).Text());
}

}  // namespace reelsift::cli
