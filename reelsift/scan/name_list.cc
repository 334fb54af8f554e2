#include "reelsift/scan/name_list.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "reelsift/base/system_error.h"

namespace reelsift::scan {
namespace {

constexpr size_t kReadSize = 64 * 1024;

}  // namespace

base::Result<NameList> NameList::Open(const std::string& path, char separator) {
  if (path == "-") return NameList(STDIN_FILENO, base::Descriptor(), "standard input", separator);
  // Non-blocking, so that a FIFO without a writer yet does not hold up the
  // open; Fill() reads only what poll says is there.
  base::Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return base::SystemError::FromErrno("open", path, errno);
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return base::SystemError::FromErrno("open", path, errno);
  if (S_ISDIR(st.st_mode)) return base::SystemError::FromErrno("open", path, EISDIR);
  const int raw = fd.Get();
  return NameList(raw, std::move(fd), path, separator);
}

NameList::NameList(int fd, base::Descriptor owned, std::string name, char separator)
    : fd_(fd), owned_(std::move(owned)), name_(std::move(name)), separator_(separator) {
  // The most the buffer ever holds: a name's bound and one more byte, one
  // read, and the separator that ends the last name.
  buffer_.reserve(kMaxNameBytes + 1 + kReadSize + 1);
}

std::optional<std::string> NameList::Next() {
  while (head_ < buffer_.size()) {
    size_t at = buffer_.find(separator_, std::max(head_, scanned_));
    if (skipping_) {
      if (at == std::string::npos) {
        head_ = scanned_ = buffer_.size();
        break;
      }
      head_ = at + 1;
      skipping_ = false;
      continue;
    }
    if (at == std::string::npos) {
      scanned_ = buffer_.size();
      if (buffer_.size() - head_ <= kMaxNameBytes) break;
      // Longer than any name before its separator is even in sight.
      std::string cut = buffer_.substr(head_, kMaxNameBytes + 1);
      head_ = scanned_ = buffer_.size();
      skipping_ = true;
      return cut;
    }
    size_t start = std::exchange(head_, at + 1);
    if (at > start) return buffer_.substr(start, std::min(at - start, kMaxNameBytes + 1));
  }
  starved_ = true;
  return std::nullopt;
}

base::Error NameList::Fill() {
  if (ended_ || !starved_) return {};
  pollfd ready{fd_, POLLIN, 0};
  int n_ready = 0;
  do {
    n_ready = ::poll(&ready, 1, 0);
  } while (n_ready < 0 && errno == EINTR);
  if (n_ready < 0) return base::SystemError::FromErrno("poll", name_, errno);
  if (n_ready == 0) return {};
  // Names already handed out leave the buffer before each read, so it
  // holds the unsplit tail (at most a name's bound) and one read.
  buffer_.erase(0, head_);
  scanned_ -= std::min(scanned_, head_);
  head_ = 0;
  const size_t held = buffer_.size();
  buffer_.resize(held + kReadSize);
  ssize_t n = 0;
  do {
    n = ::read(fd_, buffer_.data() + held, kReadSize);
  } while (n < 0 && errno == EINTR);
  const int errnum = errno;
  buffer_.resize(held + static_cast<size_t>(std::max<ssize_t>(n, 0)));
  if (n < 0) {
    if (errnum == EAGAIN || errnum == EWOULDBLOCK) return {};
    return base::SystemError::FromErrno("read", name_, errnum);
  }
  starved_ = false;
  if (n == 0) {
    // A last name without its separator ends at the end of the list.
    ended_ = true;
    buffer_ += separator_;
  }
  return {};
}

}  // namespace reelsift::scan
