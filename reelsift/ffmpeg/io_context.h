#ifndef REELSIFT_FFMPEG_IO_CONTEXT_H_
#define REELSIFT_FFMPEG_IO_CONTEXT_H_

#include <memory>
#include <optional>

#include "reelsift/base/byte_source.h"
#include "reelsift/base/error.h"

extern "C" {
struct AVIOContext;
}

namespace reelsift::ffmpeg {

// An FFmpeg I/O context whose bytes come from a caller's ByteSource, so a
// demuxer can read it like a file. Owns the AVIOContext and its buffer, not
// the source, which must outlive this object. Move-only; Free() (also run by
// the destructor) releases everything and may be called again.
//
// A source that can seek gets a seek callback (and so can hold an index at
// its end); one that cannot is read strictly forward, like a pipe.
class IOContext {
 public:
  // Absent. Defined where Bridge is complete: the unique_ptr member's
  // destructor is needed by every constructor.
  IOContext() noexcept;
  IOContext(IOContext&&) noexcept;
  IOContext& operator=(IOContext&&) noexcept;
  IOContext(const IOContext&) = delete;
  IOContext& operator=(const IOContext&) = delete;
  ~IOContext();

  // The first failure the source reported other than end of input, or
  // success. A demuxer only sees such a failure as an I/O status; this is
  // what to tell the user instead.
  base::Error SourceError() const noexcept;

  // What has been read through it (AVIOContext.bytes_read); none when absent.
  std::optional<int64_t> BytesRead() const noexcept;

  void Free() noexcept;

  AVIOContext* CPtr() const noexcept { return ptr_; }

 private:
  struct Bridge;
  friend IOContext IOContextFromSource(base::ByteSource& source);

  std::unique_ptr<Bridge> bridge_;
  AVIOContext* ptr_ = nullptr;
};

// An I/O context reading `source`. Allocation failure ends the program.
IOContext IOContextFromSource(base::ByteSource& source);

}  // namespace reelsift::ffmpeg

#endif  // REELSIFT_FFMPEG_IO_CONTEXT_H_
