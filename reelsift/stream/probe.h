#ifndef REELSIFT_STREAM_PROBE_H_
#define REELSIFT_STREAM_PROBE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "reelsift/base/result.h"
#include "reelsift/ffmpeg/format_context.h"
#include "reelsift/ffmpeg/stream.h"

namespace reelsift::stream {

// One stream of a probed input, named with FFmpeg's own functions (codec
// descriptors, pixel-format and channel-layout names). A value FFmpeg does
// not know is absent, never 0 or an empty text.
struct ProbedStream {
  int64_t Index = 0;
  // "video", "audio", "subtitle", "data", "attachment" or "unknown".
  std::string Type;
  std::optional<std::string> CodecName;
  std::optional<std::string> CodecLongName;
  std::optional<std::string> Profile;
  std::optional<int64_t> Width;
  std::optional<int64_t> Height;
  std::optional<std::string> PixelFormat;
  std::optional<ffmpeg::Rational> FrameRate;
  std::optional<ffmpeg::Rational> TimeBase;
  std::optional<int64_t> SampleRate;
  std::optional<int64_t> Channels;
  std::optional<std::string> ChannelLayout;
  std::optional<int64_t> BitRate;
  std::optional<std::string> Language;
  std::optional<std::string> Title;

  friend bool operator==(const ProbedStream&, const ProbedStream&) = default;
};

// The full description of an opened and probed input. Holds copies only, so
// it outlives the input.
struct Probe {
  std::string FormatName;
  std::string FormatLongName;
  std::optional<int64_t> DurationMicroseconds;
  std::optional<int64_t> StartTimeMicroseconds;
  std::optional<int64_t> BitRate;
  std::vector<ProbedStream> Streams;

  friend bool operator==(const Probe&, const Probe&) = default;
};

// How ProbeInput opens its input.
struct ProbeOptions {
  // When set, the demuxer may open local files only (protocol whitelist
  // "file"), so a playlist found on disk cannot make it reach the network.
  // The name is then a local path, taken literally: a colon in it names no
  // protocol.
  bool LocalOnly = false;
};

// Describes an input that has been opened and probed. Cannot fail.
Probe DescribeInput(const ffmpeg::FormatContext& fc);

// Opens `url` through ffmpeg::FormatContext, reads its stream information
// and describes it. Failures are FFmpegError records with Op "OpenInput" or
// "FindStreamInfo" and FFmpeg's status as Code; a name with a zero byte in
// it is refused (EINVAL, "OpenInput") rather than cut short. No network
// timeout is set: a caller that needs one bounds the whole probe (the scan
// engine's workers have deadlines).
[[nodiscard]] base::Result<Probe> ProbeInput(const std::string& url, const ProbeOptions& options);

}  // namespace reelsift::stream

#endif  // REELSIFT_STREAM_PROBE_H_
