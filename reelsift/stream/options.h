#ifndef REELSIFT_STREAM_OPTIONS_H_
#define REELSIFT_STREAM_OPTIONS_H_

#include <cstdint>
#include <string>

#include "reelsift/base/byte_source.h"
#include "reelsift/base/error.h"
#include "reelsift/ffmpeg/stream.h"

namespace reelsift::stream {

namespace detail {
inline constinit const base::FixedError kNoInput{"no input specified"};
}  // namespace detail

// Options carry neither an input URL nor a byte source. Shared value,
// recognised by identity.
constinit inline const base::Error ErrNoInput{detail::kNoInput};

// What a stream reader opens, filled by the caller and passed by value. Zero
// values everywhere is the starting point. Only the input fields and
// BufferSize are used today; the codec, picture and sound fields are carried
// for transcoding callers and consulted by nothing.
struct TranscodeOptions {
  // A path or any URL FFmpeg opens. Takes precedence over InputIO.
  std::string InputURL;
  // A byte source to demux when InputURL is empty. Not owned: it must
  // outlive the reader, which never closes it.
  base::ByteSource* InputIO = nullptr;

  std::string OutputFormat;
  std::string VideoCodec;
  std::string AudioCodec;
  int64_t VideoWidth = 0;
  int64_t VideoHeight = 0;
  int64_t VideoBitRate = 0;
  ffmpeg::Rational FrameRate;
  std::string PixelFormat;
  std::string VideoFilter;
  int64_t AudioBitRate = 0;
  int64_t AudioSampleRate = 0;
  int64_t AudioChannels = 0;
  std::string AudioFilter;
  // Set to 4096 by Validate when not positive.
  int64_t BufferSize = 0;

  // ErrNoInput when there is nothing to open (the record is then left
  // alone); otherwise fills in the defaults.
  base::Error Validate();
};

}  // namespace reelsift::stream

#endif  // REELSIFT_STREAM_OPTIONS_H_
