#ifndef REELSIFT_STREAM_OPTIONS_H_
#define REELSIFT_STREAM_OPTIONS_H_

#include <chrono>
#include <cstdint>
#include <functional>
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
// values everywhere is the starting point, except for NetworkTimeout. Only
// the input fields, NetworkTimeout, Interrupt and BufferSize are used today;
// the codec, picture and sound fields are carried for transcoding callers
// and consulted by nothing.
struct TranscodeOptions {
  // A path or any URL FFmpeg opens. Takes precedence over InputIO.
  std::string InputURL;
  // A byte source to demux when InputURL is empty. Not owned: it must
  // outlive the reader, which never closes it.
  base::ByteSource* InputIO = nullptr;

  // How long a network input (an InputURL whose protocol is not file: or
  // pipe:, such as http: or tcp:) may stay silent during one read before the
  // open, the probe or the read fails with FFmpeg's timeout status,
  // AVERROR(ETIMEDOUT). Zero or less: wait for ever. Local files, pipes and
  // byte sources never time out.
  std::chrono::microseconds NetworkTimeout = std::chrono::seconds(30);

  // When set, asked now and then while the input is being opened or read,
  // blocked reads included; once it answers true, the operation under way
  // fails with AVERROR_EXIT and so does every later one that reads. Called
  // on the thread doing the operation; it must not use the reader.
  std::function<bool()> Interrupt;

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
