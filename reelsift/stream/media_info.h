#ifndef REELSIFT_STREAM_MEDIA_INFO_H_
#define REELSIFT_STREAM_MEDIA_INFO_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "reelsift/ffmpeg/format_context.h"
#include "reelsift/ffmpeg/stream.h"

namespace reelsift::stream {

// A signed count of nanoseconds.
using TimeSpan = int64_t;

// FFmpeg's microsecond count (AV_TIME_BASE units) as a time span. The
// multiplication wraps, so AV_NOPTS_VALUE ("unknown") becomes 0.
TimeSpan TimeSpanFromMicroseconds(int64_t us) noexcept;

// What one stream holds. Fields that do not apply to the stream's type stay
// zero or empty: picture properties are filled for video only, sound
// properties for audio only. Texts are empty or one of the fixed names of
// reelsift/stream/names.h.
struct StreamInfo {
  int64_t Index = 0;
  ffmpeg::CodecType Type = 0;
  std::string CodecName;
  std::string CodecLongName;
  int64_t Width = 0;
  int64_t Height = 0;
  std::string PixelFormat;
  int64_t SampleRate = 0;
  int64_t Channels = 0;
  std::string ChannelLayout;
  int64_t FrameSize = 0;
  ffmpeg::Rational TimeBase;
  int64_t BitRate = 0;
};

// A snapshot of an opened input: container values and one entry per stream,
// in the input's stream order. Holds copies only, never FFmpeg objects, so
// it outlives the input. Immutable once built; safe to read from any thread.
struct MediaInfo {
  TimeSpan Duration = 0;
  TimeSpan StartTime = 0;
  int64_t BitRate = 0;
  std::string Format;      // not filled
  std::string FormatLong;  // not filled
  std::vector<StreamInfo> Streams;
};

// Describes an input that has been opened and probed. Null `fc` gives null;
// cannot fail otherwise. Must not run while another thread uses `fc`.
std::shared_ptr<const MediaInfo> NewMediaInfo(const ffmpeg::FormatContext* fc);

}  // namespace reelsift::stream

#endif  // REELSIFT_STREAM_MEDIA_INFO_H_
