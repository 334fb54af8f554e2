/*
 * Reads fields of FFmpeg's stream structures through borrowed pointers, widening them to 64 bits.
 * A null pointer is answered with a fixed neutral value instead of being followed.
 */
#include "reelsift/ffmpeg/stream.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include "reelsift/ffmpeg/version_compat.h"

namespace reelsift::ffmpeg {

int64_t CodecParameters::CodecID() const noexcept {
  // AVCodecID is unsigned in spirit: widen without sign.
  return ptr_ ? static_cast<int64_t>(static_cast<uint32_t>(ptr_->codec_id)) : 0;
}
int64_t CodecParameters::BitRate() const noexcept { return ptr_ ? ptr_->bit_rate : 0; }
int64_t CodecParameters::FrameSize() const noexcept { return ptr_ ? ptr_->frame_size : 0; }
int64_t CodecParameters::Width() const noexcept { return ptr_ ? ptr_->width : 0; }
int64_t CodecParameters::Height() const noexcept { return ptr_ ? ptr_->height : 0; }
// A pixel or sample format, depending on the codec type. Absent is -1 because 0 is a real format
// in both enumerations.
int64_t CodecParameters::Format() const noexcept { return ptr_ ? ptr_->format : -1; }
int64_t CodecParameters::SampleRate() const noexcept { return ptr_ ? ptr_->sample_rate : 0; }
int64_t CodecParameters::Channels() const noexcept {
  return ptr_ ? compat::ChannelCount(*ptr_) : 0;
}
uint64_t CodecParameters::ChannelLayout() const noexcept {
  return ptr_ ? compat::ChannelMask(*ptr_) : 0;
}

int64_t Stream::Index() const noexcept { return ptr_ ? ptr_->index : -1; }

// An absent stream answers the same 0 as a video stream; Index tells them apart.
CodecType Stream::Type() const noexcept {
  // FFmpeg creates codecpar with the stream, so it is never null here.
  return ptr_ ? static_cast<CodecType>(ptr_->codecpar->codec_type) : CodecTypeVideo;
}

Rational Stream::TimeBase() const noexcept {
  if (!ptr_) return {};
  return {ptr_->time_base.num, ptr_->time_base.den};
}

std::optional<CodecParameters> Stream::CodecParameters() const noexcept {
  if (!ptr_) return std::nullopt;
  // The view borrows codecpar, so it may outlive this Stream but not the format context.
  return CodecParametersFromC(ptr_->codecpar);
}

}  // namespace reelsift::ffmpeg
