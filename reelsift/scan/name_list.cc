#include "reelsift/scan/name_list.h"

#include <fcntl.h>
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
  if (path == "-") return NameList(STDIN_FILENO, false, "standard input", separator);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::SystemError::FromErrno("open", path, errno);
  return NameList(fd, true, path, separator);
}

NameList::NameList(int fd, bool owned, std::string name, char separator) noexcept
    : fd_(fd), owned_(owned), name_(std::move(name)), separator_(separator) {}

NameList::NameList(NameList&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      owned_(std::exchange(other.owned_, false)),
      name_(std::move(other.name_)),
      separator_(other.separator_),
      ended_(other.ended_),
      buffer_(std::move(other.buffer_)),
      head_(other.head_),
      scanned_(other.scanned_) {}

NameList& NameList::operator=(NameList&& other) noexcept {
  if (this != &other) {
    if (owned_) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    owned_ = std::exchange(other.owned_, false);
    name_ = std::move(other.name_);
    separator_ = other.separator_;
    ended_ = other.ended_;
    buffer_ = std::move(other.buffer_);
    head_ = other.head_;
    scanned_ = other.scanned_;
  }
  return *this;
}

NameList::~NameList() {
  if (owned_) ::close(fd_);
}

std::optional<std::string> NameList::Next() {
  while (true) {
    size_t at = buffer_.find(separator_, std::max(head_, scanned_));
    if (at == std::string::npos) {
      scanned_ = buffer_.size();
      break;
    }
    size_t start = std::exchange(head_, at + 1);
    if (at > start) return buffer_.substr(start, at - start);
  }
  return std::nullopt;
}

base::Error NameList::Fill() {
  if (ended_) return {};
  // Only the unsplit tail is kept, so the buffer holds one name and one read.
  char chunk[kReadSize];
  while (true) {
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::SystemError::FromErrno("read", name_, errno);
    // Names already handed out leave the buffer once per read.
    buffer_.erase(0, head_);
    scanned_ -= std::min(scanned_, head_);
    head_ = 0;
    if (n == 0) {
      // A last name without its separator ends at the end of the list.
      ended_ = true;
      buffer_ += separator_;
      return {};
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return {};
  }
}

}  // namespace reelsift::scan
