#ifndef REELSIFT_STREAM_PIPE_READER_H_
#define REELSIFT_STREAM_PIPE_READER_H_

#include <memory>
#include <string>

#include "reelsift/base/byte_source.h"
#include "reelsift/base/error.h"
#include "reelsift/ffmpeg/format_context.h"
#include "reelsift/ffmpeg/io_context.h"

namespace reelsift::stream {

// Bridges a caller's byte source to the demuxer: owns the FFmpeg I/O context
// that reads from the source, never the source itself. Internal to the
// stream reader.
class pipeReader {
 public:
  explicit pipeReader(base::ByteSource& source);

  // Makes `input` read from the source; call before opening it.
  base::Error AttachTo(ffmpeg::FormatContext& input) const;

  // What the demuxer is told it opens: the source's name when it has one
  // (so probing can use its extension), else "pipe:0".
  const std::string& URL() const noexcept { return url_; }

  // The source's own first failure, or success.
  base::Error Error() const noexcept { return io_.SourceError(); }

  // What the demuxer has read through it so far.
  std::optional<int64_t> BytesRead() const noexcept { return io_.BytesRead(); }

  // Releases the I/O context. Only after the input that read from it has
  // been freed. Safe to call again.
  void Close() noexcept { io_.Free(); }

 private:
  ffmpeg::IOContext io_;
  std::string url_;
};

std::unique_ptr<pipeReader> newPipeReader(base::ByteSource& source);

}  // namespace reelsift::stream

#endif  // REELSIFT_STREAM_PIPE_READER_H_
