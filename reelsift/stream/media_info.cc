/*
 * Copies an opened input's container values and per-stream codec parameters into a shared,
 * read-only record. NewMediaInfo converts the container times, then appends one DescribeStream
 * result per stream, so entry order follows the input.
 */
#include "reelsift/stream/media_info.h"

#include "reelsift/stream/names.h"

namespace reelsift::stream {
namespace {

StreamInfo DescribeStream(const ffmpeg::Stream& stream) {
  StreamInfo info;
  info.Index = stream.Index();
  info.Type = stream.Type();
  info.TimeBase = stream.TimeBase();
  auto par = stream.CodecParameters();
  // Without codec parameters only index, type and time base are set, and the codec names stay
  // empty rather than "unknown".
  if (!par) return info;
  info.CodecName = codecIDToName(par->CodecID());
  info.CodecLongName = codecIDToLongName(par->CodecID());
  info.BitRate = par->BitRate();
  info.FrameSize = par->FrameSize();
  if (info.Type == ffmpeg::CodecTypeVideo) {
    info.Width = par->Width();
    info.Height = par->Height();
    // Format is read for video only: FFmpeg keeps a sample format there for audio, whose 0 would
    // read as "yuv420p".
    info.PixelFormat = pixelFormatToString(par->Format());
  } else if (info.Type == ffmpeg::CodecTypeAudio) {
    info.SampleRate = par->SampleRate();
    info.Channels = par->Channels();
    info.ChannelLayout = channelLayoutToString(par->ChannelLayout());
  }
  return info;
}

}  // namespace

TimeSpan TimeSpanFromMicroseconds(int64_t us) noexcept {
  // Unsigned arithmetic keeps overflow defined; 1,500,000 us gives 1,500,000,000 ns.
  return static_cast<TimeSpan>(static_cast<uint64_t>(us) * 1000u);
}

std::shared_ptr<const MediaInfo> NewMediaInfo(const ffmpeg::FormatContext* fc) {
  if (!fc) return nullptr;
  auto info = std::make_shared<MediaInfo>();
  info->Duration = TimeSpanFromMicroseconds(fc->Duration());
  info->StartTime = TimeSpanFromMicroseconds(fc->StartTime());
  info->BitRate = fc->BitRate();
  for (const ffmpeg::Stream& stream : fc->Streams()) {
    info->Streams.push_back(DescribeStream(stream));
  }
  return info;
}

}  // namespace reelsift::stream
