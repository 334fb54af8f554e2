#include "reelsift/ffmpeg/stream.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <optional>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/pixfmt.h>
#include <libavutil/samplefmt.h>
}

#include "reelsift/ffmpeg/format_context.h"
#include "tests/support/fixture_path.h"

namespace reelsift::ffmpeg {
namespace {

using ::reelsift::testing::FixturePath;

TEST(StreamTest, NullStreamAnswersNeutralValues) {
  Stream s = StreamFromC(nullptr);
  EXPECT_EQ(s.CPtr(), nullptr);
  EXPECT_EQ(s.Index(), -1);
  EXPECT_EQ(s.Type(), CodecTypeVideo);
  EXPECT_EQ(s.TimeBase(), (Rational{0, 0}));
  EXPECT_FALSE(s.CodecParameters().has_value());
}

TEST(CodecParametersTest, NullParametersAnswerNeutralValues) {
  CodecParameters p = CodecParametersFromC(nullptr);
  EXPECT_EQ(p.CodecID(), 0);
  EXPECT_EQ(p.BitRate(), 0);
  EXPECT_EQ(p.FrameSize(), 0);
  EXPECT_EQ(p.Width(), 0);
  EXPECT_EQ(p.Height(), 0);
  EXPECT_EQ(p.Format(), -1);
  EXPECT_EQ(p.SampleRate(), 0);
  EXPECT_EQ(p.Channels(), 0);
  EXPECT_EQ(p.ChannelLayout(), 0u);
}

// Gives `par` a native-order layout, in ch_layout and, where this FFmpeg
// still has them, in the old channels/channel_layout fields too, as FFmpeg's
// own demuxers leave them after probing.
void SetLayout(AVCodecParameters& par, uint64_t mask) {
  ASSERT_EQ(av_channel_layout_from_mask(&par.ch_layout, mask), 0);
#if FF_API_OLD_CHANNEL_LAYOUT
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  par.channels = par.ch_layout.nb_channels;
  par.channel_layout = mask;
#pragma GCC diagnostic pop
#endif
}

// A context holding one stream built by hand, for values no fixture has.
class HandBuiltStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(ctx_.CPtr(), nullptr);
    raw_ = avformat_new_stream(ctx_.CPtr(), nullptr);
    ASSERT_NE(raw_, nullptr);
  }

  FormatContext ctx_ = AllocFormatContext();
  AVStream* raw_ = nullptr;
};

TEST_F(HandBuiltStreamTest, FieldsAreCopiedOutWidened) {
  raw_->time_base = AVRational{1, 90000};
  AVCodecParameters& par = *raw_->codecpar;
  par.codec_type = AVMEDIA_TYPE_AUDIO;
  par.codec_id = AV_CODEC_ID_AAC;
  par.bit_rate = int64_t{5} << 32;  // does not fit 32 bits
  par.frame_size = 1024;
  par.sample_rate = 48000;
  par.format = AV_SAMPLE_FMT_FLTP;
  // 22.2 uses channels above bit 31 (AV_CH_LOW_FREQUENCY_2 is bit 35).
  SetLayout(par, AV_CH_LAYOUT_22POINT2);

  Stream s = StreamFromC(raw_);
  EXPECT_EQ(s.Index(), 0);
  EXPECT_EQ(s.Type(), CodecTypeAudio);
  EXPECT_EQ(s.TimeBase(), (Rational{1, 90000}));

  std::optional<CodecParameters> p = s.CodecParameters();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->CPtr(), raw_->codecpar);
  EXPECT_EQ(p->CodecID(), AV_CODEC_ID_AAC);
  EXPECT_EQ(p->BitRate(), int64_t{5} << 32);
  EXPECT_EQ(p->FrameSize(), 1024);
  EXPECT_EQ(p->SampleRate(), 48000);
  EXPECT_EQ(p->Format(), AV_SAMPLE_FMT_FLTP);
  EXPECT_EQ(p->Channels(), 24);
  EXPECT_EQ(p->ChannelLayout(), AV_CH_LAYOUT_22POINT2);
}

TEST_F(HandBuiltStreamTest, NegativeFieldsKeepTheirSign) {
  raw_->time_base = AVRational{INT_MIN, INT_MAX};
  AVCodecParameters& par = *raw_->codecpar;
  par.codec_type = AVMEDIA_TYPE_VIDEO;
  par.format = AV_PIX_FMT_NONE;
  par.width = -1;
  par.height = INT_MIN;
  par.frame_size = -3;
  par.sample_rate = -4;

  Stream s = StreamFromC(raw_);
  EXPECT_EQ(s.TimeBase(), (Rational{INT_MIN, INT_MAX}));
  CodecParameters p = CodecParametersFromC(raw_->codecpar);
  EXPECT_EQ(p.Format(), -1);
  EXPECT_EQ(p.Width(), -1);
  EXPECT_EQ(p.Height(), INT_MIN);
  EXPECT_EQ(p.FrameSize(), -3);
  EXPECT_EQ(p.SampleRate(), -4);
}

TEST_F(HandBuiltStreamTest, MediaTypesPassThroughAsNumbers) {
  const struct {
    AVMediaType type;
    CodecType expected;
  } cases[] = {
      {AVMEDIA_TYPE_UNKNOWN, -1}, {AVMEDIA_TYPE_VIDEO, 0},    {AVMEDIA_TYPE_AUDIO, 1},
      {AVMEDIA_TYPE_DATA, 2},     {AVMEDIA_TYPE_SUBTITLE, 3}, {AVMEDIA_TYPE_ATTACHMENT, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    raw_->codecpar->codec_type = c.type;
    EXPECT_EQ(StreamFromC(raw_).Type(), c.expected);
  }
}

// What FFmpeg reports for one stream of a fixture after probing.
struct StreamCase {
  const char* file;
  int index;
  CodecType type;
  int64_t codec_id;
  Rational time_base;
  int64_t format;
  int64_t width = 0;
  int64_t height = 0;
  int64_t sample_rate = 0;
  int64_t channels = 0;
  uint64_t layout = 0;
  int64_t frame_size = 0;
};

void ExpectStream(const Stream& s, const StreamCase& c) {
  EXPECT_EQ(s.Index(), c.index);
  EXPECT_EQ(s.Type(), c.type);
  EXPECT_EQ(s.TimeBase(), c.time_base);
  std::optional<CodecParameters> p = s.CodecParameters();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->CodecID(), c.codec_id);
  EXPECT_EQ(p->Format(), c.format);
  EXPECT_EQ(p->Width(), c.width);
  EXPECT_EQ(p->Height(), c.height);
  EXPECT_EQ(p->SampleRate(), c.sample_rate);
  EXPECT_EQ(p->Channels(), c.channels);
  EXPECT_EQ(p->ChannelLayout(), c.layout);
  EXPECT_EQ(p->FrameSize(), c.frame_size);
}

TEST(FixtureStreamTest, AccessorsMatchWhatFFmpegProbed) {
  constexpr auto kVideo = CodecTypeVideo;
  constexpr auto kAudio = CodecTypeAudio;
  constexpr int64_t kNone = -1;  // AV_PIX_FMT_NONE / AV_SAMPLE_FMT_NONE
  const StreamCase cases[] = {
      {"h264_aac.mp4", 0, kVideo, AV_CODEC_ID_H264, {1, 12800}, AV_PIX_FMT_YUV420P, 64, 48},
      {"h264_aac.mp4",
       1,
       kAudio,
       AV_CODEC_ID_AAC,
       {1, 44100},
       AV_SAMPLE_FMT_FLTP,
       0,
       0,
       44100,
       2,
       AV_CH_LAYOUT_STEREO,
       1024},
      {"three_streams.mkv", 2, CodecTypeSubtitle, AV_CODEC_ID_SUBRIP, {1, 1000}, kNone},
      {"mpeg2_mp2.ts", 0, kVideo, AV_CODEC_ID_MPEG2VIDEO, {1, 90000}, AV_PIX_FMT_YUV420P, 64, 48},
      {"mpeg2_mp2.ts",
       1,
       kAudio,
       AV_CODEC_ID_MP2,
       {1, 90000},
       AV_SAMPLE_FMT_FLTP,
       0,
       0,
       44100,
       2,
       AV_CH_LAYOUT_STEREO,
       1152},
      {"mjpeg.avi", 0, kVideo, AV_CODEC_ID_MJPEG, {1, 25}, AV_PIX_FMT_YUVJ420P, 64, 48},
      {"vp9.webm", 0, kVideo, AV_CODEC_ID_VP9, {1, 1000}, AV_PIX_FMT_YUV420P, 64, 48},
      {"data_stream.mp4", 1, AVMEDIA_TYPE_DATA, AV_CODEC_ID_NONE, {1, 12800}, kNone},
      {"attachment.mkv", 1, AVMEDIA_TYPE_ATTACHMENT, AV_CODEC_ID_NONE, {1, 90000}, kNone},
      // A channel count without a mask: the layout order is unspecified.
      {"audio_mono.wav",
       0,
       kAudio,
       AV_CODEC_ID_PCM_S16LE,
       {1, 8000},
       AV_SAMPLE_FMT_S16,
       0,
       0,
       8000,
       1,
       0},
      {"audio_51_back.m4a",
       0,
       kAudio,
       AV_CODEC_ID_AAC,
       {1, 48000},
       AV_SAMPLE_FMT_FLTP,
       0,
       0,
       48000,
       6,
       AV_CH_LAYOUT_5POINT1_BACK,
       1024},
      {"audio_51_side.flac",
       0,
       kAudio,
       AV_CODEC_ID_FLAC,
       {1, 16000},
       AV_SAMPLE_FMT_S16,
       0,
       0,
       16000,
       6,
       AV_CH_LAYOUT_5POINT1},
      {"audio_71.flac",
       0,
       kAudio,
       AV_CODEC_ID_FLAC,
       {1, 16000},
       AV_SAMPLE_FMT_S16,
       0,
       0,
       16000,
       8,
       AV_CH_LAYOUT_7POINT1},
      {"audio_quad.flac",
       0,
       kAudio,
       AV_CODEC_ID_FLAC,
       {1, 16000},
       AV_SAMPLE_FMT_S16,
       0,
       0,
       16000,
       4,
       AV_CH_LAYOUT_QUAD},
      {"audio_stereo.mp3",
       0,
       kAudio,
       AV_CODEC_ID_MP3,
       {1, 14112000},
       AV_SAMPLE_FMT_FLTP,
       0,
       0,
       44100,
       2,
       AV_CH_LAYOUT_STEREO,
       1152},
      {"audio_opus.ogg",
       0,
       kAudio,
       AV_CODEC_ID_OPUS,
       {1, 48000},
       AV_SAMPLE_FMT_FLTP,
       0,
       0,
       48000,
       2,
       AV_CH_LAYOUT_STEREO},
      {"audio_vorbis.ogg",
       0,
       kAudio,
       AV_CODEC_ID_VORBIS,
       {1, 44100},
       AV_SAMPLE_FMT_FLTP,
       0,
       0,
       44100,
       2,
       AV_CH_LAYOUT_STEREO},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.file << " stream " << c.index);
    FormatContext ctx = AllocFormatContext();
    ASSERT_FALSE(ctx.OpenInput(FixturePath(c.file)));
    ASSERT_FALSE(ctx.FindStreamInfo());
    std::vector<Stream> streams = ctx.Streams();
    ASSERT_LT(c.index, static_cast<int>(streams.size()));
    ExpectStream(streams[c.index], c);
  }
}

}  // namespace
}  // namespace reelsift::ffmpeg
