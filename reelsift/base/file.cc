/*
 * Wraps POSIX calls on one owned descriptor as a byte source and a writer. The two open functions
 * turn a failed open into an error; otherwise the constructor takes the descriptor and probes once
 * whether it can seek. Reads, seeks and writes share the kernel's file offset, so each moves where
 * the next one starts. Failures returned as errors carry the operation, the path and errno.
 */
#include "reelsift/base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "reelsift/base/system_error.h"

namespace reelsift::base {
namespace {

std::optional<FileId> IdOfStat(const struct stat& st) { return FileId{st.st_dev, st.st_ino}; }

}  // namespace

std::optional<FileId> FileIdOfPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return IdOfStat(st);
}

Result<File> File::OpenRead(std::string path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SystemError::FromErrno("open", std::move(path), errno);
  return File(fd, std::move(path));
}

Result<File> File::OpenWrite(std::string path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return SystemError::FromErrno("open", std::move(path), errno);
  return File(fd, std::move(path));
}

File::File(int fd, std::string path) noexcept : fd_(fd), path_(std::move(path)) {
  // Seeking by 0 from the current position moves nothing but fails on a pipe, so the result alone
  // tells whether seeking works.
  seekable_ = ::lseek(fd_.Get(), 0, SEEK_CUR) >= 0;
}

void File::Close() noexcept { fd_.Reset(); }

ReadResult File::Read(std::span<std::byte> buf) {
  // A read of length zero returns 0, which would pass for end of file below.
  if (buf.empty()) return {};
  for (;;) {
    ssize_t n = ::read(fd_.Get(), buf.data(), buf.size());
    if (n > 0) return {n, {}};
    if (n == 0) return {0, ErrEOF};
    // A signal that arrives before any data is no failure, so the read is tried again.
    if (errno != EINTR) return {0, SystemError::FromErrno("read", path_, errno)};
  }
}

Result<int64_t> File::Seek(int64_t offset, Whence whence) {
  int how = whence == Whence::kSet ? SEEK_SET : whence == Whence::kCurrent ? SEEK_CUR : SEEK_END;
  off_t pos = ::lseek(fd_.Get(), offset, how);
  if (pos < 0) return SystemError::FromErrno("seek", path_, errno);
  return static_cast<int64_t>(pos);
}

Result<int64_t> File::Size() {
  struct stat st {};
  if (::fstat(fd_.Get(), &st) != 0) return SystemError::FromErrno("stat", path_, errno);
  return static_cast<int64_t>(st.st_size);
}

Error File::WriteAll(std::span<const std::byte> data, size_t* written) {
  size_t done = 0;
  Error err;
  while (done < data.size()) {
    ssize_t n = ::write(fd_.Get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = SystemError::FromErrno("write", path_, errno);
      break;
    }
    // With 10 bytes and a write that takes 4, the next round offers the 6 from offset 4.
    done += static_cast<size_t>(n);
  }
  if (written) *written = done;
  return err;
}

bool File::IsCharacterDevice() const {
  struct stat st {};
  return ::fstat(fd_.Get(), &st) == 0 && S_ISCHR(st.st_mode);
}

Error File::Truncate() {
  // Like O_TRUNC, this leaves devices and pipes (/dev/null, /dev/full) alone.
  struct stat st {};
  if (::fstat(fd_.Get(), &st) != 0) return SystemError::FromErrno("stat", path_, errno);
  if (!S_ISREG(st.st_mode)) return {};
  if (::ftruncate(fd_.Get(), 0) != 0) return SystemError::FromErrno("truncate", path_, errno);
  // ftruncate leaves the offset alone; from offset 100 the next write would leave 100 zero bytes
  // in front.
  if (::lseek(fd_.Get(), 0, SEEK_SET) < 0) return SystemError::FromErrno("seek", path_, errno);
  return {};
}

std::optional<FileId> File::Id() const {
  struct stat st {};
  if (::fstat(fd_.Get(), &st) != 0) return std::nullopt;
  return IdOfStat(st);
}

}  // namespace reelsift::base
