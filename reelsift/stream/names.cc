/*
 * Maps FFmpeg's codec, pixel-format and channel-mask numbers to fixed texts through four
 * independent switches that share no state. Each returns a view of a string literal, so callers
 * may keep it without copying. Values with no case, negative ones included, reach the default and
 * still give a printable text.
 */
#include "reelsift/stream/names.h"

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/channel_layout.h>
#include <libavutil/pixfmt.h>
}

namespace reelsift::stream {

// Takes a plain integer, so a number outside FFmpeg's enum is harmless and gives "unknown". A
// codec added here needs its own case in codecIDToLongName too, as neither switch consults the
// other.
std::string_view codecIDToName(int64_t codec_id) noexcept {
  switch (codec_id) {
    case AV_CODEC_ID_MPEG1VIDEO: return "mpeg1video";
    case AV_CODEC_ID_MPEG2VIDEO: return "mpeg2video";
    case AV_CODEC_ID_MPEG4: return "mpeg4";
    case AV_CODEC_ID_MJPEG: return "mjpeg";
    case AV_CODEC_ID_JPEG2000: return "jpeg2000";
    case AV_CODEC_ID_H264: return "h264";
    case AV_CODEC_ID_HEVC: return "hevc";
    case AV_CODEC_ID_VP8: return "vp8";
    case AV_CODEC_ID_VP9: return "vp9";
    case AV_CODEC_ID_THEORA: return "theora";
    case AV_CODEC_ID_AAC: return "aac";
    case AV_CODEC_ID_MP3: return "mp3";
    case AV_CODEC_ID_AC3: return "ac3";
    case AV_CODEC_ID_DTS: return "dca";  // FFmpeg's name for DTS
    case AV_CODEC_ID_OPUS: return "opus";
    case AV_CODEC_ID_VORBIS: return "vorbis";
    case AV_CODEC_ID_FLAC: return "flac";
    default: return "unknown";
  }
}

// A known short name doesn't imply a long one: AV_CODEC_ID_MJPEG gives "mjpeg" from codecIDToName
// but "Unknown codec" here.
std::string_view codecIDToLongName(int64_t codec_id) noexcept {
  // MJPEG and JPEG 2000 have short names only.
  switch (codec_id) {
    case AV_CODEC_ID_MPEG1VIDEO: return "MPEG-1 video";
    case AV_CODEC_ID_MPEG2VIDEO: return "MPEG-2 video";
    case AV_CODEC_ID_MPEG4: return "MPEG-4 part 2";
    case AV_CODEC_ID_H264: return "H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10";
    case AV_CODEC_ID_HEVC: return "H.265 / HEVC";
    case AV_CODEC_ID_VP8: return "On2 VP8";
    case AV_CODEC_ID_VP9: return "Google VP9";
    case AV_CODEC_ID_THEORA: return "Theora";
    case AV_CODEC_ID_AAC: return "AAC (Advanced Audio Coding)";
    case AV_CODEC_ID_MP3: return "MP3 (MPEG audio layer 3)";
    case AV_CODEC_ID_AC3: return "ATSC A/52A (AC-3)";
    case AV_CODEC_ID_DTS: return "DCA (DTS Coherent Acoustics)";
    case AV_CODEC_ID_OPUS: return "Opus";
    case AV_CODEC_ID_VORBIS: return "Vorbis";
    case AV_CODEC_ID_FLAC: return "FLAC (Free Lossless Audio Codec)";
    default: return "Unknown codec";
  }
}

// Byte order is part of the format, so the LE and BE variants have separate cases and texts.
// FFmpeg's AV_PIX_FMT_NONE, -1, matches no case and gives "unknown".
std::string_view pixelFormatToString(int64_t pixel_format) noexcept {
  switch (pixel_format) {
    case AV_PIX_FMT_YUV420P: return "yuv420p";
    case AV_PIX_FMT_YUYV422: return "yuyv422";
    case AV_PIX_FMT_YUV422P: return "yuv422p";
    case AV_PIX_FMT_YUV444P: return "yuv444p";
    case AV_PIX_FMT_YUV410P: return "yuv410p";
    case AV_PIX_FMT_YUV411P: return "yuv411p";
    case AV_PIX_FMT_GRAY8: return "gray";
    case AV_PIX_FMT_YUV420P16LE: return "yuv420p16le";
    case AV_PIX_FMT_YUV420P16BE: return "yuv420p16be";
    case AV_PIX_FMT_YUV422P16LE: return "yuv422p16le";
    case AV_PIX_FMT_YUV422P16BE: return "yuv422p16be";
    case AV_PIX_FMT_YUV420P10LE: return "yuv420p10le";
    case AV_PIX_FMT_YUV420P10BE: return "yuv420p10be";
    case AV_PIX_FMT_RGB24: return "rgb24";
    case AV_PIX_FMT_BGR24: return "bgr24";
    case AV_PIX_FMT_RGB0: return "rgb0";
    case AV_PIX_FMT_BGR0: return "bgr0";
    default: return "unknown";
  }
}

// Compares the whole mask, not the number of channels, so speaker positions matter. Five channels
// with a back pair, 0x37, give "5.0", while the same count with a side pair, 0x607, gives
// "5.0(side)". A zero mask, FFmpeg's value for an unspecified layout, gives "unknown".
std::string_view channelLayoutToString(uint64_t mask) noexcept {
  switch (mask) {
    case AV_CH_LAYOUT_MONO: return "mono";
    case AV_CH_LAYOUT_STEREO: return "stereo";
    case AV_CH_LAYOUT_2POINT1: return "2.1";
    case AV_CH_LAYOUT_SURROUND: return "3.0";
    case AV_CH_LAYOUT_3POINT1: return "3.1";
    case AV_CH_LAYOUT_4POINT0: return "4.0";
    case AV_CH_LAYOUT_5POINT0_BACK: return "5.0";
    case AV_CH_LAYOUT_5POINT1_BACK: return "5.1";
    case AV_CH_LAYOUT_7POINT1: return "7.1";
    case AV_CH_LAYOUT_5POINT0: return "5.0(side)";
    default: return "unknown";  // 5.1 with side channels and quad included
  }
}

}  // namespace reelsift::stream
