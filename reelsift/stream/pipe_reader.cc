/*
 * Wraps a byte source in an FFmpeg I/O context and attaches it to a demuxer input, with the URL
 * copied from the source's name.
 */
#include "reelsift/stream/pipe_reader.h"

namespace reelsift::stream {

pipeReader::pipeReader(base::ByteSource& source)
    : io_(ffmpeg::IOContextFromSource(source)),
      url_(source.Name().empty() ? "pipe:0" : std::string(source.Name())) {}

base::Error pipeReader::AttachTo(ffmpeg::FormatContext& input) const { return input.AttachIO(io_); }

std::unique_ptr<pipeReader> newPipeReader(base::ByteSource& source) {
  return std::make_unique<pipeReader>(source);
}

}  // namespace reelsift::stream
