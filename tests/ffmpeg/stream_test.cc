/*
 * Checks that the Stream and CodecParameters wrappers report what FFmpeg's C structs hold, widened
 * but otherwise unchanged. Input comes from three places: null pointers, a stream built by hand in
 * a fresh context, and fixture files that are opened and probed. The hand-built tests write to the
 * raw struct first, wrap it, then read it back through the accessors. Channel layouts go through
 * the compat_testing setters, which also fill the old channel fields where the FFmpeg release has
 * them. Fixture expectations sit in one table, and ExpectStream compares every field of each row.
 */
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
#include "tests/ffmpeg/version_compat_testing.h"
#include "tests/support/fixture_path.h"

namespace reelsift::ffmpeg {
namespace {

using ::reelsift::testing::FixturePath;
namespace compat_testing = ::reelsift::ffmpeg::compat::testing;

// Index -1 cannot be a real stream, since FFmpeg counts from 0. The type is no such sign:
// CodecTypeVideo is also what a real video stream answers, so the empty CodecParameters() or the
// null CPtr() has to tell the two apart. The time base has a zero denominator, so a caller must
// check it before dividing.
TEST(StreamTest, NullStreamAnswersNeutralValues) {
  Stream s = StreamFromC(nullptr);
  EXPECT_EQ(s.CPtr(), nullptr);
  EXPECT_EQ(s.Index(), -1);
  EXPECT_EQ(s.Type(), CodecTypeVideo);
  EXPECT_EQ(s.TimeBase(), (Rational{0, 0}));
  EXPECT_FALSE(s.CodecParameters().has_value());
}

// Format answers -1 and not 0, because 0 is a real format in both FFmpeg enums: AV_PIX_FMT_YUV420P
// for video and AV_SAMPLE_FMT_U8 for audio. For the codec id, 0 is AV_CODEC_ID_NONE.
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

// A context holding one stream built by hand, for values no fixture has.
class HandBuiltStreamTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so the tests use raw_ and raw_->codecpar
  // without checking them again.
  void SetUp() override {
    ASSERT_NE(ctx_.CPtr(), nullptr);
    // avformat_new_stream also allocates codecpar and numbers the stream by its place in the
    // context, so this first one gets index 0.
    raw_ = avformat_new_stream(ctx_.CPtr(), nullptr);
    ASSERT_NE(raw_, nullptr);
  }

  FormatContext ctx_ = AllocFormatContext();
  // Belongs to the context in ctx_, so it is valid only while that lives, and no test frees it.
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
  ASSERT_TRUE(compat_testing::SetNativeLayout(par, AV_CH_LAYOUT_22POINT2));

  Stream s = StreamFromC(raw_);
  EXPECT_EQ(s.Index(), 0);
  EXPECT_EQ(s.Type(), CodecTypeAudio);
  EXPECT_EQ(s.TimeBase(), (Rational{1, 90000}));

  std::optional<CodecParameters> p = s.CodecParameters();
  ASSERT_TRUE(p.has_value());
  // The same pointer comes back: the wrapper is a view of the stream's own parameters, not a copy
  // of the struct.
  EXPECT_EQ(p->CPtr(), raw_->codecpar);
  EXPECT_EQ(p->CodecID(), AV_CODEC_ID_AAC);
  // The low 32 bits of 5 << 32 are all zero, so a cut to 32 bits anywhere on the way would show up
  // here as 0.
  EXPECT_EQ(p->BitRate(), int64_t{5} << 32);
  EXPECT_EQ(p->FrameSize(), 1024);
  EXPECT_EQ(p->SampleRate(), 48000);
  EXPECT_EQ(p->Format(), AV_SAMPLE_FMT_FLTP);
  // 22.2 means 22 full-range channels and 2 low-frequency ones, 24 in all.
  EXPECT_EQ(p->Channels(), 24);
  EXPECT_EQ(p->ChannelLayout(), AV_CH_LAYOUT_22POINT2);
}

// Only a native-order layout has a mask. The other orders keep a channel map
// pointer, or the non-diegetic channels of an ambisonic layout, in the same
// union, and reading it as the mask gives a wrong layout.
TEST_F(HandBuiltStreamTest, OnlyNativeOrderLayoutsGiveAMask) {
  AVCodecParameters& par = *raw_->codecpar;
  par.codec_type = AVMEDIA_TYPE_AUDIO;
  const struct {
    const char* what;
    // Lambdas without captures convert to this plain function pointer. Those around setters that
    // return nothing answer true, so the loop can assert every case the same way.
    bool (*set)(AVCodecParameters&);
    int64_t channels;
    // 0 stands for "no mask", which is the answer expected for every order but the native one.
    uint64_t mask;
  } cases[] = {
      {"native 5.1",
       [](AVCodecParameters& p) {
         return compat_testing::SetNativeLayout(p, AV_CH_LAYOUT_5POINT1_BACK);
       },
       6, AV_CH_LAYOUT_5POINT1_BACK},
      {"custom order: right before left, then LFE",
       [](AVCodecParameters& p) {
         // A mask lists its channels in bit order, left before right, so this order cannot be
         // written as one.
         return compat_testing::SetCustomLayout(
             p, {AV_CHAN_FRONT_RIGHT, AV_CHAN_FRONT_LEFT, AV_CHAN_LOW_FREQUENCY});
       },
       3, 0},
      {"first-order ambisonic with stereo beside it",
       [](AVCodecParameters& p) {
         // Order 1 has (1 + 1) * (1 + 1) = 4 ambisonic channels, and stereo adds 2, giving 6. The
         // union really holds the stereo mask here, so an accessor that skipped the order check
         // would answer AV_CH_LAYOUT_STEREO instead of 0.
         compat_testing::SetAmbisonicLayout(p, 1, AV_CH_LAYOUT_STEREO);
         return true;
       },
       6, 0},
      {"unspecified order",
       [](AVCodecParameters& p) {
         // Two channels with no order must not be taken for stereo: the count is kept and the mask
         // stays 0.
         compat_testing::SetUnspecifiedLayout(p, 2);
         return true;
       },
       2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases reuse one struct. That works because each setter first uninitialises the previous
    // layout, which also frees the channel map of the custom case.
    ASSERT_TRUE(c.set(par));
    CodecParameters p = CodecParametersFromC(&par);
    EXPECT_EQ(p.Channels(), c.channels);
    EXPECT_EQ(p.ChannelLayout(), c.mask);
  }
}

// Widening by way of an unsigned type would turn -1 into 4294967295. The INT_MIN and INT_MAX
// values check both ends of the 32-bit range.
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

// The expected values are spelled as numbers to pin that no type is remapped, clamped or rejected,
// including unknown (-1) and the data and attachment types.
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
  // From here on the fields default to 0, so a row names only what its kind of stream has. A field
  // left out is still compared: a video row also demands zero channels and a zero sample rate.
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
  // Ends only this helper, before the empty optional would be dereferenced. The caller's loop then
  // goes on with the next row.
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
  // Time bases belong to the container, not to the sample rate: 44100 Hz audio has 1/90000 in the
  // .ts file and 1/14112000 (320 * 44100) in the .mp3. The two 5.1 files both count 6 channels and
  // differ only in their mask, back against side, so count and layout are checked separately.
  const StreamCase cases[] = {
      {.file = "h264_aac.mp4",
       .index = 0,
       .type = kVideo,
       .codec_id = AV_CODEC_ID_H264,
       .time_base = {1, 12800},
       .format = AV_PIX_FMT_YUV420P,
       .width = 64,
       .height = 48},
      {.file = "h264_aac.mp4",
       .index = 1,
       .type = kAudio,
       .codec_id = AV_CODEC_ID_AAC,
       .time_base = {1, 44100},
       .format = AV_SAMPLE_FMT_FLTP,
       .sample_rate = 44100,
       .channels = 2,
       .layout = AV_CH_LAYOUT_STEREO,
       .frame_size = 1024},
      {.file = "three_streams.mkv",
       .index = 2,
       .type = CodecTypeSubtitle,
       .codec_id = AV_CODEC_ID_SUBRIP,
       .time_base = {1, 1000},
       .format = kNone},
      {.file = "mpeg2_mp2.ts",
       .index = 0,
       .type = kVideo,
       .codec_id = AV_CODEC_ID_MPEG2VIDEO,
       .time_base = {1, 90000},
       .format = AV_PIX_FMT_YUV420P,
       .width = 64,
       .height = 48},
      {.file = "mpeg2_mp2.ts",
       .index = 1,
       .type = kAudio,
       .codec_id = AV_CODEC_ID_MP2,
       .time_base = {1, 90000},
       .format = AV_SAMPLE_FMT_FLTP,
       .sample_rate = 44100,
       .channels = 2,
       .layout = AV_CH_LAYOUT_STEREO,
       .frame_size = 1152},
      {.file = "mjpeg.avi",
       .index = 0,
       .type = kVideo,
       .codec_id = AV_CODEC_ID_MJPEG,
       .time_base = {1, 25},
       .format = AV_PIX_FMT_YUVJ420P,
       .width = 64,
       .height = 48},
      {.file = "vp9.webm",
       .index = 0,
       .type = kVideo,
       .codec_id = AV_CODEC_ID_VP9,
       .time_base = {1, 1000},
       .format = AV_PIX_FMT_YUV420P,
       .width = 64,
       .height = 48},
      {.file = "data_stream.mp4",
       .index = 1,
       .type = AVMEDIA_TYPE_DATA,
       .codec_id = AV_CODEC_ID_NONE,
       .time_base = {1, 12800},
       .format = kNone},
      {.file = "attachment.mkv",
       .index = 1,
       .type = AVMEDIA_TYPE_ATTACHMENT,
       .codec_id = AV_CODEC_ID_NONE,
       .time_base = {1, 90000},
       .format = kNone},
      // A channel count without a mask: the layout order is unspecified.
      {.file = "audio_mono.wav",
       .index = 0,
       .type = kAudio,
       .codec_id = AV_CODEC_ID_PCM_S16LE,
       .time_base = {1, 8000},
       .format = AV_SAMPLE_FMT_S16,
       .sample_rate = 8000,
       .channels = 1},
      {.file = "audio_51_back.m4a",
       .index = 0,
       .type = kAudio,
       .codec_id = AV_CODEC_ID_AAC,
       .time_base = {1, 48000},
       .format = AV_SAMPLE_FMT_FLTP,
       .sample_rate = 48000,
       .channels = 6,
       .layout = AV_CH_LAYOUT_5POINT1_BACK,
       .frame_size = 1024},
      {.file = "audio_51_side.flac",
       .index = 0,
       .type = kAudio,
       .codec_id = AV_CODEC_ID_FLAC,
       .time_base = {1, 16000},
       .format = AV_SAMPLE_FMT_S16,
       .sample_rate = 16000,
       .channels = 6,
       .layout = AV_CH_LAYOUT_5POINT1},
      {.file = "audio_71.flac",
       .index = 0,
       .type = kAudio,
       .codec_id = AV_CODEC_ID_FLAC,
       .time_base = {1, 16000},
       .format = AV_SAMPLE_FMT_S16,
       .sample_rate = 16000,
       .channels = 8,
       .layout = AV_CH_LAYOUT_7POINT1},
      {.file = "audio_quad.flac",
       .index = 0,
       .type = kAudio,
       .codec_id = AV_CODEC_ID_FLAC,
       .time_base = {1, 16000},
       .format = AV_SAMPLE_FMT_S16,
       .sample_rate = 16000,
       .channels = 4,
       .layout = AV_CH_LAYOUT_QUAD},
      {.file = "audio_stereo.mp3",
       .index = 0,
       .type = kAudio,
       .codec_id = AV_CODEC_ID_MP3,
       .time_base = {1, 14112000},
       .format = AV_SAMPLE_FMT_FLTP,
       .sample_rate = 44100,
       .channels = 2,
       .layout = AV_CH_LAYOUT_STEREO,
       .frame_size = 1152},
      {.file = "audio_opus.ogg",
       .index = 0,
       .type = kAudio,
       .codec_id = AV_CODEC_ID_OPUS,
       .time_base = {1, 48000},
       .format = AV_SAMPLE_FMT_FLTP,
       .sample_rate = 48000,
       .channels = 2,
       .layout = AV_CH_LAYOUT_STEREO},
      {.file = "audio_vorbis.ogg",
       .index = 0,
       .type = kAudio,
       .codec_id = AV_CODEC_ID_VORBIS,
       .time_base = {1, 44100},
       .format = AV_SAMPLE_FMT_FLTP,
       .sample_rate = 44100,
       .channels = 2,
       .layout = AV_CH_LAYOUT_STEREO},
  };
  for (const StreamCase& c : cases) {
    // Names the row, since failures inside ExpectStream report the same source lines for every
    // stream.
    SCOPED_TRACE(::testing::Message() << c.file << " stream " << c.index);
    // Each row opens its file afresh, even when it shares the file with another row. The context
    // is declared before the streams taken from it, so it outlives them.
    FormatContext ctx = AllocFormatContext();
    ASSERT_FALSE(ctx.OpenInput(FixturePath(c.file)));
    // Has to come after OpenInput and before the streams are read, because the table holds the
    // values known after probing.
    ASSERT_FALSE(ctx.FindStreamInfo());
    std::vector<Stream> streams = ctx.Streams();
    // Guards the indexing below. Being fatal in the test body, it ends the whole test, so the rows
    // after it do not run.
    ASSERT_LT(c.index, static_cast<int>(streams.size()));
    ExpectStream(streams[c.index], c);
  }
}

}  // namespace
}  // namespace reelsift::ffmpeg
