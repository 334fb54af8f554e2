#ifndef REELSIFT_BASE_FILE_H_
#define REELSIFT_BASE_FILE_H_

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "reelsift/base/byte_source.h"
#include "reelsift/base/descriptor.h"
#include "reelsift/base/result.h"

namespace reelsift::base {

// Which file a path or descriptor refers to, for telling whether two names
// are the same file.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

// The file behind `path`, or nothing when it cannot be looked up.
std::optional<FileId> FileIdOfPath(const std::string& path);

// An open file descriptor, owned: move-only, closed by Close() or the
// destructor. As a ByteSource it reads from the current position and can
// seek when the descriptor can (a regular file, not a pipe or terminal).
// Errors carry the platform's text, "open PATH: no such file or directory".
// Not thread-safe: one thread at a time per object.
class File final : public ByteSource {
 public:
  // Opens an existing file for reading only.
  static Result<File> OpenRead(std::string path);

  // Opens for writing only, creating the file with mode 0666 less the umask
  // when missing. Does not truncate: see Truncate(). A FIFO blocks here until
  // it has a reader, as it does for any writer.
  static Result<File> OpenWrite(std::string path);

  File(File&& other) noexcept = default;
  File& operator=(File&& other) noexcept = default;
  ~File() override = default;

  ReadResult Read(std::span<std::byte> buf) override;
  bool CanSeek() const noexcept override { return seekable_; }
  Result<int64_t> Seek(int64_t offset, Whence whence) override;
  Result<int64_t> Size() override;
  std::string_view Name() const noexcept override { return path_; }

  // Writes all of `data`, continuing after partial writes and interruptions.
  // When `written` is given, it is set to how many bytes of `data` reached
  // the file, on failure too.
  Error WriteAll(std::span<const std::byte> data, size_t* written = nullptr);

  // Whether the file is a character device (a terminal, /dev/null).
  bool IsCharacterDevice() const;

  // Cuts a regular file to length 0 and moves to its start; other kinds of
  // file are left as they are.
  Error Truncate();

  std::optional<FileId> Id() const;

  // Closes the descriptor; safe to call again. Its result is not reported.
  void Close() noexcept;

  int Fd() const noexcept { return fd_.Get(); }
  const std::string& Path() const noexcept { return path_; }

 private:
  File(int fd, std::string path) noexcept;

  Descriptor fd_;
  bool seekable_ = false;
  std::string path_;
};

}  // namespace reelsift::base

#endif  // REELSIFT_BASE_FILE_H_
