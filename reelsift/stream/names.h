#ifndef REELSIFT_STREAM_NAMES_H_
#define REELSIFT_STREAM_NAMES_H_

#include <cstdint>
#include <string_view>

// Fixed names for FFmpeg's numeric identifiers, as the media description
// reports them. The tables are deliberately small: values they do not know
// get a fall-back ("unknown", "Unknown codec") rather than FFmpeg's own
// descriptor names, so the texts stay the same across FFmpeg releases.
// Each returns a text with static storage duration.

namespace reelsift::stream {

// Short codec name of an AVCodecID, e.g. "h264"; "unknown" otherwise.
std::string_view codecIDToName(int64_t codec_id) noexcept;

// Long codec name of an AVCodecID; "Unknown codec" otherwise.
std::string_view codecIDToLongName(int64_t codec_id) noexcept;

// Name of an AVPixelFormat, e.g. "yuv420p"; "unknown" otherwise.
std::string_view pixelFormatToString(int64_t pixel_format) noexcept;

// Name of a whole native-order channel mask, e.g. 0x3 "stereo"; a mask that
// matches no known layout exactly gives "unknown".
std::string_view channelLayoutToString(uint64_t mask) noexcept;

}  // namespace reelsift::stream

#endif  // REELSIFT_STREAM_NAMES_H_
