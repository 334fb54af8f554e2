#ifndef REELSIFT_STREAM_STREAM_END_H_
#define REELSIFT_STREAM_STREAM_END_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace reelsift::stream {

// Ogg: what the pages at the end of the file say. Every page header gives
// the page's own length, and the last page of a finished stream carries
// the end-of-stream flag; the demuxer drops a cut page without a word.
struct OggEnd {
  // The last page that starts in the file reaches past its end: where it
  // starts and how many of its bytes are missing.
  std::optional<int64_t> PartialPageAt;
  std::optional<int64_t> PartialPageMissing;
  // The last whole page does not carry the end-of-stream flag.
  bool NoEndOfStream = false;
};

// MPEG audio's VBR header (Xing/Info, which LAME and FFmpeg write, or
// VBRI): the frames of the whole stream, as its writer counted them.
struct Mp3Totals {
  std::optional<int64_t> Frames;
};

// What the local file's own bytes say of its end, where FFmpeg is silent.
struct StreamEnd {
  int64_t FileSize = 0;
  std::optional<OggEnd> Ogg;  // the file starts with an Ogg page
  // The file starts with MPEG-TS packets (sync bytes 188 bytes apart, or
  // 192 with M2TS's prefix): the packet size.
  std::optional<int> TransportPacketSize;
  std::optional<Mp3Totals> Mp3;
};

// Reads the head and the tail of the local file `path` (a few small
// reads); `mp3` asks for the VBR header. None when it cannot be read.
[[nodiscard]] std::optional<StreamEnd> ReadStreamEnd(const std::string& path, bool mp3);

// The zero bytes the local file `path` ends in, counted back from its end
// up to a bound (reads stop at the first non-zero byte): `Bounded` when
// the run goes on past the bound. None when it cannot be read.
struct TrailingZeros {
  int64_t FileSize = 0;
  int64_t Zeros = 0;
  bool Bounded = false;
};
[[nodiscard]] std::optional<TrailingZeros> ReadTrailingZeros(const std::string& path);

// The length in bytes of the MPEG audio frame (layer I, II or III, MPEG-1,
// 2 or 2.5) whose 4-byte header starts `bytes`; none for no valid header
// or the free bit rate, whose frames do not say their length.
[[nodiscard]] std::optional<int> MpegAudioFrameLength(std::span<const uint8_t> bytes);

// The frame headers of raw audio elementary streams whose frames say
// their own length: ADTS AAC (frame_length), AC-3 (fscod and frmsizecod)
// and E-AC-3 (frmsiz) alike, DTS core in its 16-bit big-endian form
// (FSIZE).
enum class RawAudioFrames { kAdts, kAc3, kDtsCore };

// Where in `bytes` (a packet of one or more such frames) the frame starts
// that reaches past their end: a cut inside it, or inside its header after
// the sync word. None where every frame is whole, or at bytes that start
// no frame of the kind.
[[nodiscard]] std::optional<int64_t> FrameRunningPastEnd(RawAudioFrames kind,
                                                         std::span<const uint8_t> bytes);

}  // namespace reelsift::stream

#endif  // REELSIFT_STREAM_STREAM_END_H_
