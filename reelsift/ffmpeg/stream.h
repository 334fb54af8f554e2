#ifndef REELSIFT_FFMPEG_STREAM_H_
#define REELSIFT_FFMPEG_STREAM_H_

#include <cstdint>
#include <optional>

extern "C" {
struct AVStream;
struct AVCodecParameters;
}

namespace reelsift::ffmpeg {

// An AVRational widened to 64 bits.
struct Rational {
  int64_t num = 0;
  int64_t den = 0;
  friend bool operator==(const Rational&, const Rational&) = default;
};

// FFmpeg's AVMediaType, unchanged. Types without a name here (2 data,
// 4 attachment, -1 unknown) pass through as their numbers.
using CodecType = int64_t;
inline constexpr CodecType CodecTypeVideo = 0;
inline constexpr CodecType CodecTypeAudio = 1;
inline constexpr CodecType CodecTypeSubtitle = 3;

// A read-only view of a stream's AVCodecParameters. Does not own them: they
// die with the format context. Every accessor answers a neutral value when
// the view is over null.
class CodecParameters {
 public:
  explicit CodecParameters(const AVCodecParameters* ptr) noexcept : ptr_(ptr) {}

  int64_t CodecID() const noexcept;         // 0 (AV_CODEC_ID_NONE) when absent
  int64_t BitRate() const noexcept;         // 0 when absent
  int64_t FrameSize() const noexcept;       // 0 when absent
  int64_t Width() const noexcept;           // 0 when absent
  int64_t Height() const noexcept;          // 0 when absent
  int64_t Format() const noexcept;          // -1 (AV_PIX_FMT_NONE) when absent
  int64_t SampleRate() const noexcept;      // 0 when absent
  int64_t Channels() const noexcept;        // 0 when absent
  uint64_t ChannelLayout() const noexcept;  // native-order mask; 0 when absent or unset

  const AVCodecParameters* CPtr() const noexcept { return ptr_; }

 private:
  const AVCodecParameters* ptr_;
};

// A read-only view of one AVStream of an opened input. Does not own it and
// must not be used after the format context is freed.
class Stream {
 public:
  explicit Stream(const AVStream* ptr) noexcept : ptr_(ptr) {}

  int64_t Index() const noexcept;      // -1 when absent
  CodecType Type() const noexcept;     // 0 when absent
  Rational TimeBase() const noexcept;  // 0/0 when absent
  // The stream's codec parameters; nothing only when the stream is absent.
  std::optional<ffmpeg::CodecParameters> CodecParameters() const noexcept;

  const AVStream* CPtr() const noexcept { return ptr_; }

 private:
  const AVStream* ptr_;
};

inline Stream StreamFromC(const AVStream* ptr) noexcept { return Stream(ptr); }
inline CodecParameters CodecParametersFromC(const AVCodecParameters* ptr) noexcept {
  return CodecParameters(ptr);
}

}  // namespace reelsift::ffmpeg

#endif  // REELSIFT_FFMPEG_STREAM_H_
