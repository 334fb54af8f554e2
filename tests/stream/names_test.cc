/*
 * Checks the name lookups for codecs, pixel formats and channel layouts against tables of FFmpeg
 * constants and the exact text each should give. Each test walks its table, calls the lookup once
 * per row (twice for codecs, for the short and the long name) and compares strings. The tables mix
 * known values with values that have no name, which must give "unknown" or "Unknown codec" rather
 * than a near match. The tests share nothing but kHighWord.
 */
#include "reelsift/stream/names.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/channel_layout.h>
#include <libavutil/pixfmt.h>
}

namespace reelsift::stream {
namespace {

// A value just above 32 bits: a lookup that narrows its argument would see
// the low word and answer a known name.
constexpr int64_t kHighWord = int64_t{1} << 32;

// The id is 64 bits wide and not an AVCodecID, so that a row can hold values no enum constant has,
// such as -1, INT64_MIN or kHighWord plus a real id, and hand them to the lookups unchanged.
struct CodecCase {
  int64_t id;
  std::string_view name;
  std::string_view long_name;
};

// Short and long names are compared apart because a codec can have one without the other: MJPEG
// has a short name but the fall-back long one, while MP2 falls back in both.
TEST(NamesTest, CodecNames) {
  const CodecCase cases[] = {
      {AV_CODEC_ID_MPEG1VIDEO, "mpeg1video", "MPEG-1 video"},
      {AV_CODEC_ID_MPEG2VIDEO, "mpeg2video", "MPEG-2 video"},
      {AV_CODEC_ID_MPEG4, "mpeg4", "MPEG-4 part 2"},
      // Short name only: the long name is the fall-back.
      {AV_CODEC_ID_MJPEG, "mjpeg", "Unknown codec"},
      {AV_CODEC_ID_JPEG2000, "jpeg2000", "Unknown codec"},
      {AV_CODEC_ID_H264, "h264", "H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10"},
      {AV_CODEC_ID_HEVC, "hevc", "H.265 / HEVC"},
      {AV_CODEC_ID_VP8, "vp8", "On2 VP8"},
      {AV_CODEC_ID_VP9, "vp9", "Google VP9"},
      {AV_CODEC_ID_THEORA, "theora", "Theora"},
      {AV_CODEC_ID_AAC, "aac", "AAC (Advanced Audio Coding)"},
      {AV_CODEC_ID_MP3, "mp3", "MP3 (MPEG audio layer 3)"},
      {AV_CODEC_ID_AC3, "ac3", "ATSC A/52A (AC-3)"},
      // FFmpeg's name, not "dts".
      {AV_CODEC_ID_DTS, "dca", "DCA (DTS Coherent Acoustics)"},
      {AV_CODEC_ID_OPUS, "opus", "Opus"},
      {AV_CODEC_ID_VORBIS, "vorbis", "Vorbis"},
      {AV_CODEC_ID_FLAC, "flac", "FLAC (Free Lossless Audio Codec)"},
      // Outside the table.
      {AV_CODEC_ID_NONE, "unknown", "Unknown codec"},
      {AV_CODEC_ID_AV1, "unknown", "Unknown codec"},
      {AV_CODEC_ID_SUBRIP, "unknown", "Unknown codec"},
      {AV_CODEC_ID_MP2, "unknown", "Unknown codec"},
      {AV_CODEC_ID_PCM_S16LE, "unknown", "Unknown codec"},
      {-1, "unknown", "Unknown codec"},
      {kHighWord + AV_CODEC_ID_H264, "unknown", "Unknown codec"},
      {INT64_MIN, "unknown", "Unknown codec"},
  };
  for (const CodecCase& c : cases) {
    // Names the row in a failure. The checks below are EXPECT, so a wrong row does not stop the
    // rest of the table.
    SCOPED_TRACE(testing::Message() << "codec id " << c.id);
    EXPECT_EQ(codecIDToName(c.id), c.name);
    EXPECT_EQ(codecIDToLongName(c.id), c.long_name);
  }
}

TEST(NamesTest, PixelFormatNames) {
  const struct {
    // The low 32 bits of kHighWord + AV_PIX_FMT_YUV420P are YUV420P's own value. Held in 64 bits
    // here, the sum must give "unknown" and not "yuv420p".
    int64_t format;
    std::string_view name;
  } cases[] = {
      {AV_PIX_FMT_YUV420P, "yuv420p"},
      {AV_PIX_FMT_YUYV422, "yuyv422"},
      {AV_PIX_FMT_YUV422P, "yuv422p"},
      {AV_PIX_FMT_YUV444P, "yuv444p"},
      {AV_PIX_FMT_YUV410P, "yuv410p"},
      {AV_PIX_FMT_YUV411P, "yuv411p"},
      {AV_PIX_FMT_GRAY8, "gray"},
      {AV_PIX_FMT_YUV420P16LE, "yuv420p16le"},
      {AV_PIX_FMT_YUV420P16BE, "yuv420p16be"},
      {AV_PIX_FMT_YUV422P16LE, "yuv422p16le"},
      {AV_PIX_FMT_YUV422P16BE, "yuv422p16be"},
      {AV_PIX_FMT_YUV420P10LE, "yuv420p10le"},
      {AV_PIX_FMT_YUV420P10BE, "yuv420p10be"},
      {AV_PIX_FMT_RGB24, "rgb24"},
      {AV_PIX_FMT_BGR24, "bgr24"},
      {AV_PIX_FMT_RGB0, "rgb0"},
      {AV_PIX_FMT_BGR0, "bgr0"},
      // Outside the table, FFmpeg's "unset" and the JPEG-range twins included.
      {AV_PIX_FMT_NONE, "unknown"},
      {AV_PIX_FMT_YUVJ420P, "unknown"},
      {AV_PIX_FMT_NV12, "unknown"},
      {AV_PIX_FMT_RGBA, "unknown"},
      {AV_PIX_FMT_NB, "unknown"},
      {kHighWord + AV_PIX_FMT_YUV420P, "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "pixel format " << c.format);
    EXPECT_EQ(pixelFormatToString(c.format), c.name);
  }
}

TEST(NamesTest, ChannelLayoutNames) {
  const struct {
    // One bit per speaker. 0x3F is front left, right and centre, low frequency, back left and
    // right: 5.1. 0x3E lacks front left and 0x7F has one speaker more, so neither is named, and
    // with the back pair moved to the sides (0x60F) there is no match either.
    uint64_t mask;
    std::string_view name;
  } cases[] = {
      {0x4, "mono"},
      {0x3, "stereo"},
      {0xB, "2.1"},
      {0x7, "3.0"},
      {0xF, "3.1"},
      {0x107, "4.0"},
      {0x37, "5.0"},
      {0x3F, "5.1"},
      {0x63F, "7.1"},
      {0x607, "5.0(side)"},
      // The masks are FFmpeg's own.
      {AV_CH_LAYOUT_5POINT1_BACK, "5.1"},
      {AV_CH_LAYOUT_5POINT0, "5.0(side)"},
      {AV_CH_LAYOUT_7POINT1, "7.1"},
      // No row: 5.1 with side channels, the quads, nothing at all.
      {AV_CH_LAYOUT_5POINT1, "unknown"},
      {0x60F, "unknown"},
      {AV_CH_LAYOUT_QUAD, "unknown"},
      {AV_CH_LAYOUT_2_2, "unknown"},
      {0, "unknown"},
      // Only an exact match counts: one channel more or less is no layout.
      {0x1, "unknown"},
      {0x3 | AV_CH_LOW_FREQUENCY_2, "unknown"},
      {0x3E, "unknown"},
      {0x7F, "unknown"},
      {0x3 | (uint64_t{1} << 32), "unknown"},
      {0x3 | (uint64_t{1} << 63), "unknown"},
      {~uint64_t{0}, "unknown"},
  };
  for (const auto& c : cases) {
    // std::hex acts on this row's Message alone, as a new one is made each time round.
    SCOPED_TRACE(testing::Message() << "mask 0x" << std::hex << c.mask);
    EXPECT_EQ(channelLayoutToString(c.mask), c.name);
  }
}

}  // namespace
}  // namespace reelsift::stream
