/*
 * Checks how an FFmpeg format context is turned into a MediaInfo description, and how microsecond
 * counts become nanosecond ones. Some tests build a context in memory with InMemoryInput: they add
 * streams, set their parameters, and only then pass the handle to NewMediaInfo, since the
 * description is taken from the context as it stands at that call. The last test opens fixture
 * files through OpenFixture instead. Expected results are written as StreamInfo and MediaInfo
 * values, and whole descriptions are compared through InfoText, so a mismatch prints both sides as
 * text.
 */
#include "reelsift/stream/media_info.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/pixfmt.h>
#include <libavutil/samplefmt.h>
}

#include "reelsift/ffmpeg/format_context.h"
#include "tests/ffmpeg/version_compat_testing.h"
#include "tests/stream/reader_harness.h"
#include "tests/support/fixture_path.h"

// Expected descriptions name only the fields that are set; the others keep
// their zero defaults, which GCC would otherwise flag.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace reelsift::stream {
namespace {

using ::reelsift::testing::FixturePath;
using test::InfoText;

// Pins the arithmetic as multiplication by 1000 modulo 2^64, with no saturation and no special
// result for overflow. For example, 9'223'372'036'854'776 times 1000 is 193 above INT64_MAX, so it
// lands on INT64_MIN + 192. INT64_MAX is 2^63 - 1; times 1000, the 2^63 part is 500 times 2^64 and
// vanishes, which leaves -1000.
TEST(TimeSpanTest, MicrosecondsBecomeNanosecondsWithWrapping) {
  const struct {
    int64_t us;
    int64_t ns;
  } cases[] = {
      {0, 0},
      {1, 1000},
      {10'500'000, 10'500'000'000},
      {-5, -5000},
      // FFmpeg's "no timestamp" is -2^63; times 1000 it is a multiple of 2^64.
      {AV_NOPTS_VALUE, 0},
      // The largest counts that still fit.
      {9'223'372'036'854'775, 9'223'372'036'854'775'000},
      {-9'223'372'036'854'775, -9'223'372'036'854'775'000},
      // One more wraps around, modulo 2^64, in either direction.
      {9'223'372'036'854'776, INT64_MIN + 192},
      {-9'223'372'036'854'776, INT64_MAX - 191},
      {INT64_MAX, -1000},
      {INT64_MIN + 1, 1000},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since the check below is the same line for each of them.
    SCOPED_TRACE(::testing::Message() << c.us << " us");
    EXPECT_EQ(TimeSpanFromMicroseconds(c.us), c.ns);
  }
}

// A null handle is told apart from a handle without a context: this one gives no description at
// all, while the next test expects an empty one.
TEST(NewMediaInfoTest, NullContextGivesNull) { EXPECT_EQ(NewMediaInfo(nullptr), nullptr); }

// A handle that was never given a context still yields a description, equal to a default
// MediaInfo. Callers therefore can't take a non-null result as proof that an input was open.
TEST(NewMediaInfoTest, AbsentContextGivesZerosAndNoStreams) {
  ffmpeg::FormatContext absent;
  std::shared_ptr<const MediaInfo> info = NewMediaInfo(&absent);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(InfoText(*info), InfoText(MediaInfo{}));
  EXPECT_TRUE(info->Streams.empty());
}

// An input built in memory, for values and stream kinds that no fixture
// shows. Owned by the handle, which frees it.
class InMemoryInput {
 public:
  // The context comes from avformat_alloc_context and no input is opened on it, so a test sees
  // just the values it sets itself on top of FFmpeg's defaults.
  InMemoryInput() : fc_(avformat_alloc_context()) {}

  // Gives tests write access to the context for setting up values. Ownership stays with fc_, so
  // the pointer must not be freed or used after this object is gone.
  AVFormatContext* raw() const { return fc_.CPtr(); }
  const ffmpeg::FormatContext* handle() const { return &fc_; }

  // Appends a stream and returns its codec parameters for the caller to fill in further.
  // avformat_new_stream numbers streams by their position, so the first call makes index 0, the
  // second index 1, and the order of calls decides the Index values the tests expect. The
  // parameters belong to the stream and die with the context.
  AVCodecParameters* AddStream(AVMediaType type, AVCodecID id, AVRational time_base) {
    AVStream* st = avformat_new_stream(raw(), nullptr);
    st->time_base = time_base;
    st->codecpar->codec_type = type;
    st->codecpar->codec_id = id;
    return st->codecpar;
  }

 private:
  ffmpeg::FormatContext fc_;
};

// Sets the channels the way a demuxer of this FFmpeg release would: a
// native-order layout from a mask, a bare count without one.
void SetChannels(AVCodecParameters* par, uint64_t mask, int count) {
  if (mask != 0) {
    ASSERT_TRUE(ffmpeg::compat::testing::SetNativeLayout(*par, mask));
  } else {
    ffmpeg::compat::testing::SetUnspecifiedLayout(*par, count);
  }
}

// Fills every picture and sound field, so that a description taking a field
// that does not belong to the stream's type shows it.
void FillEverything(AVCodecParameters* par) {
  par->width = 320;
  par->height = 240;
  par->format = AV_PIX_FMT_GRAY8;
  par->sample_rate = 22050;
  SetChannels(par, AV_CH_LAYOUT_STEREO, 2);
  par->frame_size = 160;
  par->bit_rate = 4242;
}

// Duration and start time go through the same wrapping conversion as in the first test, each on
// its own: a missing duration next to a start of 1 gives 0 and 1000. The bit rate is not a time
// and must come through unscaled, which the INT64_MAX row would show at once.
TEST(NewMediaInfoTest, ContainerValuesUseTheTimeSpanRule) {
  const struct {
    int64_t duration, start_time, bit_rate;
    int64_t want_duration, want_start;
  } cases[] = {
      {10'500'000, -5, 123'456, 10'500'000'000, -5000},
      {-5, 10'500'000, 0, -5000, 10'500'000'000},
      {AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0, 0, 0},
      {AV_NOPTS_VALUE, 1, 7, 0, 1000},
      {INT64_MAX, 9'223'372'036'854'776, INT64_MAX, -1000, INT64_MIN + 192},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "duration " << c.duration << " start " << c.start_time);
    InMemoryInput input;
    input.raw()->duration = c.duration;
    input.raw()->start_time = c.start_time;
    input.raw()->bit_rate = c.bit_rate;
    auto info = NewMediaInfo(input.handle());
    // The lines below dereference info, so a null ends the whole test here, remaining rows
    // included.
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->Duration, c.want_duration);
    EXPECT_EQ(info->StartTime, c.want_start);
    EXPECT_EQ(info->BitRate, c.bit_rate);
    // No input was opened on this context, and both format texts are expected to be empty rather
    // than "unknown", unlike the codec names of a stream.
    EXPECT_EQ(info->Format, "");
    EXPECT_EQ(info->FormatLong, "");
    EXPECT_TRUE(info->Streams.empty());
  }
}

// Builds one input with a stream of each kind and compares the whole description at once. Each
// stream is first filled with picture and sound values alike, then given its own, and the matching
// entry in want lists only what may appear. Index in each entry must match the order of the
// AddStream calls.
TEST(NewMediaInfoTest, EachStreamTypeGetsOnlyItsOwnProperties) {
  InMemoryInput input;
  std::vector<StreamInfo> want;

  // Video: picture properties, never sound ones.
  AVCodecParameters* par = input.AddStream(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264, {1, 90000});
  // The sample rate of 22050 and the stereo layout set here stay on the stream, so the entry
  // below, which leaves SampleRate and Channels at zero, fails if sound values reach a video
  // stream.
  FillEverything(par);
  par->width = 640;
  par->height = 360;
  par->format = AV_PIX_FMT_YUV420P;
  // Undoes the 160 from FillEverything, because the expected entry leaves FrameSize at zero.
  par->frame_size = 0;
  par->bit_rate = 1'500'000;
  want.push_back({.Index = 0,
                  .Type = 0,
                  .CodecName = "h264",
                  .CodecLongName = "H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10",
                  .Width = 640,
                  .Height = 360,
                  .PixelFormat = "yuv420p",
                  .TimeBase = {1, 90000},
                  .BitRate = 1'500'000});

  // Audio: sound properties. Its sample format (FLTP, 8) is not a pixel
  // format, though read as one it would be "gray".
  par = input.AddStream(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC, {1, 48000});
  // Width 320 and height 240 stay set and must not show up in the audio entry, whose Width and
  // Height are zero.
  FillEverything(par);
  par->format = AV_SAMPLE_FMT_FLTP;
  par->sample_rate = 48000;
  // Replaces the stereo layout from FillEverything. The back variant of 5.1 is the one expected to
  // be called "5.1"; the side variant is "unknown" in the next test.
  SetChannels(par, AV_CH_LAYOUT_5POINT1_BACK, 6);
  par->frame_size = 1024;
  par->bit_rate = 384'000;
  want.push_back({.Index = 1,
                  .Type = 1,
                  .CodecName = "aac",
                  .CodecLongName = "AAC (Advanced Audio Coding)",
                  .SampleRate = 48000,
                  .Channels = 6,
                  .ChannelLayout = "5.1",
                  .FrameSize = 1024,
                  .TimeBase = {1, 48000},
                  .BitRate = 384'000});

  // Subtitle: names, frame size, bit rate and time base only, even with a
  // picture size and sound fields set.
  par = input.AddStream(AVMEDIA_TYPE_SUBTITLE, AV_CODEC_ID_SUBRIP, {1, 1000});
  // Nothing is overridden after this call, so the 160 and 4242 in the expected entry are the
  // filler values themselves. This shows that frame size and bit rate are taken over for types
  // other than audio and video.
  FillEverything(par);
  want.push_back({.Index = 2,
                  .Type = 3,
                  .CodecName = "unknown",
                  .CodecLongName = "Unknown codec",
                  .FrameSize = 160,
                  .TimeBase = {1, 1000},
                  .BitRate = 4242});

  // Data and attachment streams have numeric types without a name.
  par = input.AddStream(AVMEDIA_TYPE_DATA, AV_CODEC_ID_NONE, {1, 12800});
  FillEverything(par);
  want.push_back({.Index = 3,
                  .Type = 2,
                  .CodecName = "unknown",
                  .CodecLongName = "Unknown codec",
                  .FrameSize = 160,
                  .TimeBase = {1, 12800},
                  .BitRate = 4242});

  // The type number 4 is passed through as it is, and the codec id has no name in the description
  // even though FFmpeg defines it.
  par = input.AddStream(AVMEDIA_TYPE_ATTACHMENT, AV_CODEC_ID_TTF, {1, 90000});
  FillEverything(par);
  want.push_back({.Index = 4,
                  .Type = 4,
                  .CodecName = "unknown",
                  .CodecLongName = "Unknown codec",
                  .FrameSize = 160,
                  .TimeBase = {1, 90000},
                  .BitRate = 4242});

  // FFmpeg's "no media type".
  par = input.AddStream(AVMEDIA_TYPE_UNKNOWN, AV_CODEC_ID_FLAC, {0, 1});
  // The codec is still named although the media type is unknown, so naming depends on the codec id
  // and not on the type. The time base 0/1 is kept as it is, neither reduced nor rejected.
  FillEverything(par);
  want.push_back({.Index = 5,
                  .Type = -1,
                  .CodecName = "flac",
                  .CodecLongName = "FLAC (Free Lossless Audio Codec)",
                  .FrameSize = 160,
                  .TimeBase = {0, 1},
                  .BitRate = 4242});

  // Duration and start time were not set on the input. Whether FFmpeg leaves them at zero or at
  // its "no timestamp" value, both convert to 0, so the defaults here match.
  MediaInfo want_info{.Streams = want};
  auto info = NewMediaInfo(input.handle());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(InfoText(*info), InfoText(want_info));
}

// Codec, pixel-format and layout values that the fixtures do not all show;
// each row is one stream of one input.
TEST(NewMediaInfoTest, NamesOfUnusualStreams) {
  // A row holds the inputs and only those expected fields that vary; the loop fills in the rest.
  // Short and long names are found separately, so mjpeg has the first but not the second. FFmpeg
  // itself calls AV1 "av1", so "unknown" there pins that names are not simply passed on from
  // FFmpeg. For layouts, 5.1 with side speakers has no name while 5.0 with side speakers has one.
  const struct {
    const char* what;
    AVMediaType type;
    AVCodecID codec;
    int format;
    uint64_t mask;
    int channels;
    StreamInfo want;
  } cases[] = {
      {"mjpeg in jpeg-range yuv",
       AVMEDIA_TYPE_VIDEO,
       AV_CODEC_ID_MJPEG,
       AV_PIX_FMT_YUVJ420P,
       0,
       0,
       {.CodecName = "mjpeg", .CodecLongName = "Unknown codec", .PixelFormat = "unknown"}},
      {"jpeg 2000",
       AVMEDIA_TYPE_VIDEO,
       AV_CODEC_ID_JPEG2000,
       AV_PIX_FMT_RGB24,
       0,
       0,
       {.CodecName = "jpeg2000", .CodecLongName = "Unknown codec", .PixelFormat = "rgb24"}},
      {"av1 without a pixel format",
       AVMEDIA_TYPE_VIDEO,
       AV_CODEC_ID_AV1,
       AV_PIX_FMT_NONE,
       0,
       0,
       {.CodecName = "unknown", .CodecLongName = "Unknown codec", .PixelFormat = "unknown"}},
      {"hevc 10 bit",
       AVMEDIA_TYPE_VIDEO,
       AV_CODEC_ID_HEVC,
       AV_PIX_FMT_YUV420P10LE,
       0,
       0,
       {.CodecName = "hevc", .CodecLongName = "H.265 / HEVC", .PixelFormat = "yuv420p10le"}},
      {"dts 5.1 side",
       AVMEDIA_TYPE_AUDIO,
       AV_CODEC_ID_DTS,
       AV_SAMPLE_FMT_FLTP,
       AV_CH_LAYOUT_5POINT1,
       6,
       {.CodecName = "dca",
        .CodecLongName = "DCA (DTS Coherent Acoustics)",
        .Channels = 6,
        .ChannelLayout = "unknown"}},
      {"pcm without a layout",
       AVMEDIA_TYPE_AUDIO,
       AV_CODEC_ID_PCM_S16LE,
       AV_SAMPLE_FMT_S16,
       0,
       2,
       {.CodecName = "unknown",
        .CodecLongName = "Unknown codec",
        .Channels = 2,
        .ChannelLayout = "unknown"}},
      {"ac3 5.0 side",
       AVMEDIA_TYPE_AUDIO,
       AV_CODEC_ID_AC3,
       AV_SAMPLE_FMT_FLTP,
       AV_CH_LAYOUT_5POINT0,
       5,
       {.CodecName = "ac3",
        .CodecLongName = "ATSC A/52A (AC-3)",
        .Channels = 5,
        .ChannelLayout = "5.0(side)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InMemoryInput input;
    AVCodecParameters* par = input.AddStream(c.type, c.codec, {1, 1000});
    par->format = c.format;
    StreamInfo want = c.want;
    // Type carries FFmpeg's own media type number, 0 for video and 1 for audio, so the input value
    // serves as the expected one. Index stays 0 because each row gets a fresh input with a single
    // stream.
    want.Type = c.type;
    want.TimeBase = {1, 1000};
    // Picks the fields by type. The mask and channel columns are not used for video rows, and a
    // row of any other type would be treated as audio.
    if (c.type == AVMEDIA_TYPE_VIDEO) {
      par->width = 64;
      par->height = 48;
      want.Width = 64;
      want.Height = 48;
    } else {
      par->sample_rate = 44100;
      SetChannels(par, c.mask, c.channels);
      want.SampleRate = 44100;
    }
    auto info = NewMediaInfo(input.handle());
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(InfoText(*info), InfoText(MediaInfo{.Streams = {want}}));
  }
}

// An ambisonic layout has no mask, so no name, though the union beside its
// order holds a mask: that of its non-diegetic channels, here a stereo pair.
TEST(NewMediaInfoTest, AmbisonicLayoutHasNoName) {
  InMemoryInput input;
  AVCodecParameters* par = input.AddStream(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_OPUS, {1, 48000});
  // Order 1 means (1 + 1) squared = 4 ambisonic channels, and the stereo pair adds 2, which gives
  // the 6 expected below. Reading the pair's mask as the layout would wrongly give "stereo".
  ffmpeg::compat::testing::SetAmbisonicLayout(*par, 1, AV_CH_LAYOUT_STEREO);

  auto info = NewMediaInfo(input.handle());
  ASSERT_NE(info, nullptr);
  ASSERT_EQ(info->Streams.size(), 1u);
  EXPECT_EQ(info->Streams[0].Channels, 6);
  EXPECT_EQ(info->Streams[0].ChannelLayout, "unknown");
}

TEST(NewMediaInfoTest, EntriesFollowTheStreamsArray) {
  InMemoryInput input;
  input.AddStream(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_VP9, {1, 1000});
  input.AddStream(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_OPUS, {1, 48000});
  input.AddStream(AVMEDIA_TYPE_SUBTITLE, AV_CODEC_ID_WEBVTT, {1, 1000});
  // The array order is what counts, and each entry's index is the stream's
  // own: swap the first two.
  std::swap(input.raw()->streams[0], input.raw()->streams[1]);

  auto info = NewMediaInfo(input.handle());
  ASSERT_NE(info, nullptr);
  ASSERT_EQ(info->Streams.size(), 3u);
  // After the swap, slot 0 holds the Opus stream that was added second, so its index is 1. An
  // index counted from the array position would give 0 here.
  EXPECT_EQ(info->Streams[0].Index, 1);
  EXPECT_EQ(info->Streams[0].CodecName, "opus");
  EXPECT_EQ(info->Streams[1].Index, 0);
  EXPECT_EQ(info->Streams[1].CodecName, "vp9");
  EXPECT_EQ(info->Streams[2].Index, 2);
  EXPECT_EQ(info->Streams[2].Type, 3);
}

// A null slot in the streams array keeps its place in the description, so later entries don't
// shift and the count stays equal to the context's, here 2. The hidden stream was filled too, so
// nothing of it may show.
TEST(NewMediaInfoTest, MissingStreamObjectGivesABareEntry) {
  InMemoryInput input;
  FillEverything(input.AddStream(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_MP3, {1, 44100}));
  FillEverything(input.AddStream(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_MP3, {1, 44100}));
  AVStream* hidden = input.raw()->streams[1];
  input.raw()->streams[1] = nullptr;
  auto info = NewMediaInfo(input.handle());
  // Done before the assertions, because a failing ASSERT returns from the test at once and would
  // skip it.
  input.raw()->streams[1] = hidden;  // so that the context frees it

  ASSERT_NE(info, nullptr);
  ASSERT_EQ(info->Streams.size(), 2u);
  EXPECT_EQ(info->Streams[0].CodecName, "mp3");
  StreamInfo bare;
  // Marks the entry as having no stream, since 0 would be a valid index. The other fields keep
  // their defaults, including Type 0, which is also the number for video; only the index tells the
  // two apart.
  bare.Index = -1;
  EXPECT_EQ(InfoText(MediaInfo{.Streams = {info->Streams[1]}}),
            InfoText(MediaInfo{.Streams = {bare}}));
}

// The inner scope destroys the input, and with it the context and its streams, before anything is
// checked. The description must therefore hold its own values and text and not point into the
// context.
TEST(NewMediaInfoTest, DescriptionOutlivesTheContext) {
  std::shared_ptr<const MediaInfo> info;
  {
    InMemoryInput input;
    input.raw()->duration = 2'000'000;
    AVCodecParameters* par = input.AddStream(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_VP8, {1, 30});
    par->format = AV_PIX_FMT_YUV420P;
    info = NewMediaInfo(input.handle());
  }
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->Duration, 2'000'000'000);
  ASSERT_EQ(info->Streams.size(), 1u);
  EXPECT_EQ(info->Streams[0].CodecLongName, "On2 VP8");
  EXPECT_EQ(info->Streams[0].PixelFormat, "yuv420p");
}

// Opens and probes a fixture with the binding layer alone.
ffmpeg::FormatContext OpenFixture(const std::string& name) {
  ffmpeg::FormatContext fc = ffmpeg::AllocFormatContext();
  base::Error err = fc.OpenInput(reelsift::testing::FixturePath(name));
  EXPECT_FALSE(err) << name << ": " << err.Text();
  if (!err) err = fc.FindStreamInfo();
  EXPECT_FALSE(err) << name << ": " << err.Text();
  return fc;
}

// The numbers of AVMEDIA_TYPE_DATA and AVMEDIA_TYPE_ATTACHMENT, which the expected entries below
// need as a CodecType.
constexpr ffmpeg::CodecType kData = 2;
constexpr ffmpeg::CodecType kAttachment = 4;

// Expected entry for the H.264 stream of a fixture. Size and pixel format are fixed at 64x48 and
// yuv420p, so a fixture with another picture needs its own entry, as the MPEG-2 and VP9 ones have.
StreamInfo H264(int64_t index, ffmpeg::Rational tb, int64_t bit_rate) {
  return {.Index = index,
          .Type = ffmpeg::CodecTypeVideo,
          .CodecName = "h264",
          .CodecLongName = "H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10",
          .Width = 64,
          .Height = 48,
          .PixelFormat = "yuv420p",
          .TimeBase = tb,
          .BitRate = bit_rate};
}

// Expected entry for an audio stream. Several neighbouring parameters share a type, so the
// compiler won't notice a swapped rate and channel count or a swapped name and layout; keep to the
// order index, names, rate, channels, layout, frame size, time base, bit rate.
StreamInfo Audio(int64_t index, const char* name, const char* long_name, int64_t rate,
                 int64_t channels, const char* layout, int64_t frame_size, ffmpeg::Rational tb,
                 int64_t bit_rate) {
  return {.Index = index,
          .Type = ffmpeg::CodecTypeAudio,
          .CodecName = name,
          .CodecLongName = long_name,
          .SampleRate = rate,
          .Channels = channels,
          .ChannelLayout = layout,
          .FrameSize = frame_size,
          .TimeBase = tb,
          .BitRate = bit_rate};
}

// Expected entry for a stream that is neither video nor audio. Both names are fixed as unknown and
// the frame size is left at zero.
StreamInfo Other(int64_t index, ffmpeg::CodecType type, ffmpeg::Rational tb, int64_t bit_rate) {
  return {.Index = index,
          .Type = type,
          .CodecName = "unknown",
          .CodecLongName = "Unknown codec",
          .TimeBase = tb,
          .BitRate = bit_rate};
}

constexpr const char* kAAC = "AAC (Advanced Audio Coding)";
constexpr const char* kFLAC = "FLAC (Free Lossless Audio Codec)";

// The committed fixtures as FFmpeg describes them (values read with
// libavformat directly when the files were made).
TEST(NewMediaInfoTest, DescribesFixtures) {
  // A field left out of a row is still expected, as zero or empty: the MP4 rows demand a start
  // time of 0, and a stream whose bit rate the container doesn't give must report 0. Times are in
  // nanoseconds, so the MP3's start of 25'057'000 stands for 25,057 microseconds in FFmpeg. The
  // last row expects a description equal to a default MediaInfo.
  const struct {
    const char* file;
    MediaInfo want;
  } cases[] = {
      {"h264_aac.mp4",
       {.Duration = 1'000'000'000,
        .BitRate = 99472,
        .Streams = {H264(0, {1, 12800}, 16072),
                    Audio(1, "aac", kAAC, 44100, 2, "stereo", 1024, {1, 44100}, 64025)}}},
      {"h264_aac_faststart.mp4",
       {.Duration = 1'000'000'000,
        .BitRate = 99472,
        .Streams = {H264(0, {1, 12800}, 16072),
                    Audio(1, "aac", kAAC, 44100, 2, "stereo", 1024, {1, 44100}, 64025)}}},
      {"three_streams.mkv",
       {.Duration = 1'023'000'000,
        .BitRate = 90353,
        .Streams = {H264(0, {1, 1000}, 0),
                    Audio(1, "aac", kAAC, 44100, 2, "stereo", 1024, {1, 1000}, 0),
                    Other(2, ffmpeg::CodecTypeSubtitle, {1, 1000}, 0)}}},
      {"mpeg2_mp2.ts",
       {.Duration = 1'010'911'000,
        .StartTime = 1'429'089'000,
        .BitRate = 206799,
        .Streams = {{.Index = 0,
                     .Type = ffmpeg::CodecTypeVideo,
                     .CodecName = "mpeg2video",
                     .CodecLongName = "MPEG-2 video",
                     .Width = 64,
                     .Height = 48,
                     .PixelFormat = "yuv420p",
                     .TimeBase = {1, 90000}},
                    // MP2 is not in the codec table.
                    Audio(1, "unknown", "Unknown codec", 44100, 2, "stereo", 1152, {1, 90000},
                          64000)}}},
      {"mjpeg.avi",
       {.Duration = 1'000'000'000,
        .BitRate = 234368,
        .Streams = {{.Index = 0,
                     .Type = ffmpeg::CodecTypeVideo,
                     .CodecName = "mjpeg",
                     .CodecLongName = "Unknown codec",
                     .Width = 64,
                     .Height = 48,
                     .PixelFormat = "unknown",  // yuvj420p
                     .TimeBase = {1, 25}}}}},
      // No start time in a WAV file, and no channel mask for its mono.
      {"audio_mono.wav",
       {.Duration = 1'000'000'000,
        .BitRate = 128352,
        .Streams = {Audio(0, "unknown", "Unknown codec", 8000, 1, "unknown", 0, {1, 8000},
                          128000)}}},
      {"vp9.webm",
       {.Duration = 1'000'000'000,
        .BitRate = 45816,
        .Streams = {{.Index = 0,
                     .Type = ffmpeg::CodecTypeVideo,
                     .CodecName = "vp9",
                     .CodecLongName = "Google VP9",
                     .Width = 64,
                     .Height = 48,
                     .PixelFormat = "yuv420p",
                     .TimeBase = {1, 1000}}}}},
      {"audio_51_back.m4a",
       {.Duration = 1'000'000'000,
        .BitRate = 48224,
        .Streams = {Audio(0, "aac", kAAC, 48000, 6, "5.1", 1024, {1, 48000}, 39681)}}},
      {"audio_51_side.flac",
       {.Duration = 1'000'000'000,
        .BitRate = 114176,
        .Streams = {Audio(0, "flac", kFLAC, 16000, 6, "unknown", 0, {1, 16000}, 0)}}},
      {"audio_71.flac",
       {.Duration = 1'000'000'000,
        .BitRate = 114848,
        .Streams = {Audio(0, "flac", kFLAC, 16000, 8, "7.1", 0, {1, 16000}, 0)}}},
      {"audio_quad.flac",
       {.Duration = 1'000'000'000,
        .BitRate = 159848,
        .Streams = {Audio(0, "flac", kFLAC, 16000, 4, "unknown", 0, {1, 16000}, 0)}}},
      {"audio_stereo.mp3",
       {.Duration = 1'044'898'000,
        .StartTime = 25'057'000,
        .BitRate = 65744,
        .Streams = {Audio(0, "mp3", "MP3 (MPEG audio layer 3)", 44100, 2, "stereo", 1152,
                          {1, 14112000}, 64000)}}},
      {"audio_opus.ogg",
       {.Duration = 1'006'500'000,
        .BitRate = 41100,
        .Streams = {Audio(0, "opus", "Opus", 48000, 2, "stereo", 0, {1, 48000}, 0)}}},
      {"audio_vorbis.ogg",
       {.Duration = 1'000'000'000,
        .BitRate = 50472,
        .Streams = {Audio(0, "vorbis", "Vorbis", 44100, 2, "stereo", 0, {1, 44100}, 64000)}}},
      {"data_stream.mp4",
       {.Duration = 1'000'000'000,
        .BitRate = 28800,
        .Streams = {H264(0, {1, 12800}, 16072), Other(1, kData, {1, 12800}, 32)}}},
      {"attachment.mkv",
       {.Duration = 1'000'000'000,
        .BitRate = 22232,
        .Streams = {H264(0, {1, 1000}, 0), Other(1, kAttachment, {1, 90000}, 0)}}},
      // Opens, holds no streams, and has no duration.
      {"no_streams.ffmeta", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Opened anew for each row, and closed at the end of the pass when fc goes out of scope.
    ffmpeg::FormatContext fc = OpenFixture(c.file);
    auto info = NewMediaInfo(&fc);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(InfoText(*info), InfoText(c.want));
  }
}

}  // namespace
}  // namespace reelsift::stream
