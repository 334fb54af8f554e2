/*
 * Checks how ProbeInput and DescribeInput turn what FFmpeg knows of an input into a Probe, and
 * which error, byte count or frame facts come with it. The ProbeInput tests open files, playlists
 * and odd names; the DescribeInput tests fill an FFmpeg context by hand, mostly through
 * StreamSetup and DescribeOne. FirstFields and LaterFields split a stream's description in two, so
 * a table names just the fields it is about. CountingListener shows whether a probe touched the
 * network: a test builds a URL from its port, probes, then reads the connection count.
 */
#include "reelsift/stream/probe.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/base64.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/dovi_meta.h>
#include <libavutil/error.h>
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/pixfmt.h>
#include <libavutil/replaygain.h>
#include <libavutil/samplefmt.h>
#include <libavutil/spherical.h>
#include <libavutil/stereo3d.h>
}

#include "reelsift/ffmpeg/errors.h"
#include "reelsift/ffmpeg/version_compat.h"
#include "reelsift/scan/record.h"
#include "tests/support/file_contents.h"
#include "tests/support/fixture_path.h"
#include "tests/support/record_schema.h"
#include "tests/support/temp_dir.h"

// Expected descriptions name only the fields that are set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace reelsift::stream {
using scan::ScanRecord;
using scan::ScanRecordJsonLine;

// A failed comparison shows both descriptions as scan lines.
void PrintTo(const Probe& probe, std::ostream* os) {
  // GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the
  // namespace of Probe and outside the unnamed one. The whole Probe goes into the record's outcome
  // and is printed by the same function that writes scan lines.
  ScanRecord record;
  record.Outcome = probe;
  *os << ScanRecordJsonLine(record);
}

// A lone stream is wrapped in a Probe with nothing else set, so that it takes the same path to
// JSON as a full description.
void PrintTo(const ProbedStream& stream, std::ostream* os) {
  PrintTo(Probe{.Streams = {stream}}, os);
}

namespace {

using reelsift::testing::FixturePath;
using reelsift::testing::TempDir;
using reelsift::testing::WriteFile;
using R = ffmpeg::Rational;

// A TCP listener on 127.0.0.1 that counts the connections it is offered and
// drops each at once, so a client that reaches it fails fast instead of
// waiting for an answer.
class CountingListener {
 public:
  // Binds to port 0, as the address is zeroed, so the kernel picks a free port and tests running
  // side by side do not collide. A constructor cannot use ASSERT, so a failed step just returns:
  // port() then stays 0, no thread runs, and the tests check for that before they rely on the
  // count.
  CountingListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // getsockname reads this as the room it has and writes back the length it used, so it must be
    // set before the call.
    socklen_t len = sizeof addr;
    // The order matters: getsockname can tell the chosen port only after bind, and the steps stop
    // at the first failure. A descriptor that was opened before a later step failed is left to the
    // destructor.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd_, 8) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    // The thread works on this object's members through `this`, which is why copying is deleted
    // and why the destructor joins before anything goes away.
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The wait is cut into 20 ms slices, so a stop request is seen within about one slice even
        // if nobody ever connects. A timeout (0) and a failed poll (-1) both just go round again
        // and look at the stop flag.
        if (poll(&p, 1, 20) <= 0) continue;
        const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          // Counted before the close, so a client that has seen its connection drop finds it
          // already in the count.
          ++connections_;
          close(c);
        }
      }
    });
  }
  CountingListener(const CountingListener&) = delete;
  CountingListener& operator=(const CountingListener&) = delete;
  ~CountingListener() {
    // Stop, join, close, in that order. Closing the descriptor first would leave the thread
    // polling a number the process might already have reused for another file. After a failed
    // constructor there is no thread to join, and perhaps no descriptor to close.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }

  int port() const { return port_; }
  // Connections so far, after giving one in flight time to arrive.
  int Connections() const {
    // The kernel completes a connection before the thread accepts it, so a client may be done
    // while its connection is still uncounted. The pause covers that gap, and makes each call cost
    // 100 ms. The count is a running total and is not reset by reading it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return connections_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  // The flag is set by the test's thread and read by the listener's, and the count goes the other
  // way; being atomic, neither needs a lock.
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  // Declared last, so that the members the thread uses are set up before it can start.
  std::thread thread_;
};

// Writes a Matroska file of one mono PCM stream with the given tags, through
// FFmpeg's muxer: PCM needs no encoder, so this works with any build. (Matroska
// keeps a channel count but no layout.)
bool WriteTaggedMatroska(const std::string& path, const char* title, const char* language) {
  // Returns false if some step failed, but runs the clean-up below in that case too. Only the
  // first failure returns directly, since at that point there is no context to free.
  AVFormatContext* oc = nullptr;
  if (avformat_alloc_output_context2(&oc, nullptr, "matroska", path.c_str()) < 0) return false;
  bool ok = false;
  AVPacket* pkt = av_packet_alloc();
  AVStream* st = avformat_new_stream(oc, nullptr);
  // Both allocations are tried before either is checked. That is fine for the clean-up:
  // av_packet_free takes a null packet, and the stream belongs to the context.
  if (pkt != nullptr && st != nullptr) {
    st->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    st->codecpar->codec_id = AV_CODEC_ID_PCM_S16LE;
    st->codecpar->format = AV_SAMPLE_FMT_S16;
    st->codecpar->sample_rate = 8000;
    // One channel gives FFmpeg's default layout for that count, mono.
    av_channel_layout_default(&st->codecpar->ch_layout, 1);
    st->time_base = AVRational{1, 8000};
    // With flags 0 the dictionary stores its own copies of key and value, so the caller's strings
    // need not outlive the call. The bytes are handed over as they are, with no check that they
    // are UTF-8.
    av_dict_set(&st->metadata, "title", title, 0);
    av_dict_set(&st->metadata, "language", language, 0);
    // The file has to be open before the header is written into it, and the packet is filled only
    // after the header succeeded. Opening for writing also empties an existing file, so a test can
    // write one path several times.
    if (avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 &&
        avformat_write_header(oc, nullptr) >= 0 && av_new_packet(pkt, 1600) >= 0) {
      // av_new_packet leaves the payload uninitialised. Zeros are silence in signed PCM, and make
      // the file the same on each run. The 1600 bytes are 800 mono samples of 16 bits.
      std::fill(pkt->data, pkt->data + pkt->size, 0);
      pkt->stream_index = st->index;
      pkt->pts = pkt->dts = 0;
      pkt->duration = 800;
      // The write takes over the packet's data and leaves the packet blank; the packet structure
      // itself is still ours to free. The trailer must come before the file is closed, as it
      // completes what the header left open.
      ok = av_interleaved_write_frame(oc, pkt) >= 0 && av_write_trailer(oc) >= 0;
    }
  }
  av_packet_free(&pkt);
  // The file handle is reached through the context, so it is closed before the context is freed.
  // It is null when the file was never opened, which avio_closep accepts.
  avio_closep(&oc->pb);
  avformat_free_context(oc);
  return ok;
}

// The fields the first records had; the others are pinned by the tests
// further down and compared with ffprobe by ffprobe_parity_test.cc.
ProbedStream FirstFields(const ProbedStream& s) {
  // Copies by name, and whatever is not listed keeps its default. A field added to ProbedStream
  // therefore leaves the tables that compare through this function untouched until it is named
  // here.
  return {.Index = s.Index,
          .Type = s.Type,
          .CodecName = s.CodecName,
          .CodecLongName = s.CodecLongName,
          .Profile = s.Profile,
          .Width = s.Width,
          .Height = s.Height,
          .PixelFormat = s.PixelFormat,
          .FrameRate = s.FrameRate,
          .TimeBase = s.TimeBase,
          .SampleRate = s.SampleRate,
          .Channels = s.Channels,
          .ChannelLayout = s.ChannelLayout,
          .BitRate = s.BitRate,
          .Language = s.Language,
          .Title = s.Title};
}

// The container's part of the same cut: chapters, programs, tags, the byte count and the like are
// dropped, and the streams go through the overload above one by one, in order.
Probe FirstFields(const Probe& p) {
  Probe out{.FormatName = p.FormatName,
            .FormatLongName = p.FormatLongName,
            .DurationMicroseconds = p.DurationMicroseconds,
            .StartTimeMicroseconds = p.StartTimeMicroseconds,
            .BitRate = p.BitRate};
  for (const ProbedStream& s : p.Streams) out.Streams.push_back(FirstFields(s));
  return out;
}

// What Debian's FFmpeg 5.1 reports for the fixtures (ffprobe -show_format
// -show_streams agrees on every value, durations and start times converted
// to microseconds). Absent fields are the ones FFmpeg does not know.
TEST(ProbeInputTest, DescribesFixturesWithFFmpegNames) {
  // The part the H.264 fixtures have in common. Time base, bit rate and language depend on the
  // container, so each row adds its own.
  const ProbedStream h264{.Index = 0,
                          .Type = "video",
                          .CodecName = "h264",
                          .CodecLongName = "H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10",
                          .Profile = "High",
                          .Width = 64,
                          .Height = 48,
                          .PixelFormat = "yuv420p",
                          .FrameRate = R{25, 1}};
  // Takes the stream by value, so each row changes its own copy and the shared h264 stays as it is
  // for the next row.
  auto with = [](ProbedStream s, auto&& change) {
    change(s);
    return s;
  };
  const struct {
    const char* file;
    Probe want;
  } cases[] = {
      {"h264_aac.mp4",
       {.FormatName = "mov,mp4,m4a,3gp,3g2,mj2",
        .FormatLongName = "QuickTime / MOV",
        .DurationMicroseconds = 1000000,
        .StartTimeMicroseconds = 0,
        .BitRate = 99472,
        .Streams = {with(h264,
                         [](ProbedStream& s) {
                           // At 25 frames a second, one frame lasts 12800 / 25 = 512 ticks of this
                           // time base.
                           s.TimeBase = R{1, 12800};
                           s.BitRate = 16072;
                           s.Language = "und";
                         }),
                    {.Index = 1,
                     .Type = "audio",
                     .CodecName = "aac",
                     .CodecLongName = "AAC (Advanced Audio Coding)",
                     .Profile = "LC",
                     .TimeBase = R{1, 44100},
                     .SampleRate = 44100,
                     .Channels = 2,
                     .ChannelLayout = "stereo",
                     .BitRate = 64025,
                     .Language = "und"}}}},
      {"three_streams.mkv",
       {.FormatName = "matroska,webm",
        .FormatLongName = "Matroska / WebM",
        .DurationMicroseconds = 1023000,
        .StartTimeMicroseconds = 0,
        .BitRate = 90353,
        .Streams = {with(h264,
                         [](ProbedStream& s) {
                           // Only the time base is added: for the same kind of video, no bit rate
                           // and no language are expected from this Matroska file. "und" in the
                           // MP4 rows is a stored language code and is not treated as absent.
                           s.TimeBase = R{1, 1000};
                         }),
                    {.Index = 1,
                     .Type = "audio",
                     .CodecName = "aac",
                     .CodecLongName = "AAC (Advanced Audio Coding)",
                     .Profile = "LC",
                     .TimeBase = R{1, 1000},
                     .SampleRate = 44100,
                     .Channels = 2,
                     .ChannelLayout = "stereo"},
                    {.Index = 2,
                     .Type = "subtitle",
                     .CodecName = "subrip",
                     .CodecLongName = "SubRip subtitle",
                     .TimeBase = R{1, 1000}}}}},
      {"mpeg2_mp2.ts",
       {.FormatName = "mpegts",
        .FormatLongName = "MPEG-TS (MPEG-2 Transport Stream)",
        .DurationMicroseconds = 1010911,
        .StartTimeMicroseconds = 1429089,
        .BitRate = 206799,
        .Streams = {{.Index = 0,
                     .Type = "video",
                     .CodecName = "mpeg2video",
                     .CodecLongName = "MPEG-2 video",
                     .Profile = "Main",
                     .Width = 64,
                     .Height = 48,
                     .PixelFormat = "yuv420p",
                     .FrameRate = R{25, 1},
                     .TimeBase = R{1, 90000}},
                    {.Index = 1,
                     .Type = "audio",
                     .CodecName = "mp2",
                     .CodecLongName = "MP2 (MPEG audio layer 2)",
                     .TimeBase = R{1, 90000},
                     .SampleRate = 44100,
                     .Channels = 2,
                     .ChannelLayout = "stereo",
                     .BitRate = 64000}}}},
      // A full-range pixel format; no stream bit rate.
      {"mjpeg.avi",
       {.FormatName = "avi",
        .FormatLongName = "AVI (Audio Video Interleaved)",
        .DurationMicroseconds = 1000000,
        .StartTimeMicroseconds = 0,
        .BitRate = 234368,
        .Streams = {{.Index = 0,
                     .Type = "video",
                     .CodecName = "mjpeg",
                     .CodecLongName = "Motion JPEG",
                     .Profile = "Baseline",
                     .Width = 64,
                     .Height = 48,
                     .PixelFormat = "yuvj420p",
                     .FrameRate = R{25, 1},
                     .TimeBase = R{1, 25}}}}},
      // A timecode track: media type data with no codec FFmpeg names.
      {"data_stream.mp4",
       {.FormatName = "mov,mp4,m4a,3gp,3g2,mj2",
        .FormatLongName = "QuickTime / MOV",
        .DurationMicroseconds = 1000000,
        .StartTimeMicroseconds = 0,
        .BitRate = 28800,
        .Streams = {with(h264,
                         [](ProbedStream& s) {
                           // The video track is expected to read just as in h264_aac.mp4; what
                           // differs is the second track, which has a rate, a time base and a
                           // language but no codec name at all. Its frame rate is expected in the
                           // terms 12800/512, which is 25 a second.
                           s.TimeBase = R{1, 12800};
                           s.BitRate = 16072;
                           s.Language = "und";
                         }),
                    {.Index = 1,
                     .Type = "data",
                     .FrameRate = R{12800, 512},
                     .TimeBase = R{1, 12800},
                     .BitRate = 32,
                     .Language = "eng"}}}},
      {"attachment.mkv",
       {.FormatName = "matroska,webm",
        .FormatLongName = "Matroska / WebM",
        .DurationMicroseconds = 1000000,
        .StartTimeMicroseconds = 0,
        .BitRate = 22232,
        .Streams = {with(h264,
                         [](ProbedStream& s) {
                           // The attachment after this stream has neither codec nor size. Its time
                           // base is the one FFmpeg gives a new stream by default.
                           s.TimeBase = R{1, 1000};
                         }),
                    {.Index = 1, .Type = "attachment", .TimeBase = R{1, 90000}}}}},
      // A channel count without a layout, and no start time.
      {"audio_mono.wav",
       {.FormatName = "wav",
        .FormatLongName = "WAV / WAVE (Waveform Audio)",
        .DurationMicroseconds = 1000000,
        .BitRate = 128352,
        .Streams = {{.Index = 0,
                     .Type = "audio",
                     .CodecName = "pcm_s16le",
                     .CodecLongName = "PCM signed 16-bit little-endian",
                     .TimeBase = R{1, 8000},
                     .SampleRate = 8000,
                     .Channels = 1,
                     .BitRate = 128000}}}},
      // The encoder delay as start time, in an unusual time base.
      {"audio_stereo.mp3",
       {.FormatName = "mp3",
        .FormatLongName = "MP2/3 (MPEG audio layer 2/3)",
        .DurationMicroseconds = 1044898,
        .StartTimeMicroseconds = 25057,
        .BitRate = 65744,
        .Streams = {{.Index = 0,
                     .Type = "audio",
                     .CodecName = "mp3",
                     .CodecLongName = "MP3 (MPEG audio layer 3)",
                     .TimeBase = R{1, 14112000},
                     .SampleRate = 44100,
                     .Channels = 2,
                     .ChannelLayout = "stereo",
                     .BitRate = 64000}}}},
      {"vp9.webm",
       {.FormatName = "matroska,webm",
        .FormatLongName = "Matroska / WebM",
        .DurationMicroseconds = 1000000,
        .StartTimeMicroseconds = 0,
        .BitRate = 45816,
        .Streams = {{.Index = 0,
                     .Type = "video",
                     .CodecName = "vp9",
                     .CodecLongName = "Google VP9",
                     .Profile = "Profile 0",
                     .Width = 64,
                     .Height = 48,
                     .PixelFormat = "yuv420p",
                     .FrameRate = R{25, 1},
                     .TimeBase = R{1, 1000}}}}},
      // Opens with no streams: no duration and no bit rate.
      {"no_streams.ffmeta",
       {.FormatName = "ffmetadata",
        .FormatLongName = "FFmpeg metadata in text",
        .StartTimeMicroseconds = 0}},
  };
  // Each fixture is probed twice. The first answer is compared with the table through FirstFields;
  // the second, without LocalOnly, is compared with the first in full, so a difference in a field
  // the table does not name still shows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto got = ProbeInput(FixturePath(c.file), ProbeOptions{.LocalOnly = true});
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(FirstFields(*got), c.want);
    // Without LocalOnly the same path gives the same description.
    auto open = ProbeInput(FixturePath(c.file), ProbeOptions{});
    ASSERT_TRUE(open.ok()) << open.error().Text();
    EXPECT_EQ(*open, *got);
  }
}

TEST(ProbeInputTest, ChannelLayoutsAreFFmpegsDescriptions) {
  const struct {
    const char* file;
    int64_t channels;
    // Optional, because a count can be known without a layout: the mono WAV file has one channel
    // and no layout, and a made-up "mono" would fail its row.
    std::optional<std::string> layout;
  } cases[] = {
      {"audio_51_back.m4a", 6, "5.1"}, {"audio_51_side.flac", 6, "5.1(side)"},
      {"audio_71.flac", 8, "7.1"},     {"audio_quad.flac", 4, "quad"},
      {"audio_opus.ogg", 2, "stereo"}, {"audio_mono.wav", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto got = ProbeInput(FixturePath(c.file), ProbeOptions{.LocalOnly = true});
    ASSERT_TRUE(got.ok()) << got.error().Text();
    // Fatal, as the lines below index the first stream.
    ASSERT_EQ(got->Streams.size(), 1u);
    EXPECT_EQ(got->Streams[0].Channels, c.channels);
    EXPECT_EQ(got->Streams[0].ChannelLayout, c.layout);
  }
}

// Writes each pair of tags with FFmpeg's muxer and reads it back, so the expected text is just
// what went in. Neither step may escape, trim or replace bytes: a title with quotes, a backslash,
// control characters or bytes that are no valid UTF-8 must come back identical.
TEST(ProbeInputTest, ReadsLanguageAndTitleTagsAsTheyAre) {
  TempDir dir;
  // TempDir reports a failure as an empty path. Going on would put the files wherever an empty
  // directory name leads.
  ASSERT_FALSE(dir.path().empty());
  const struct {
    const char* what;
    const char* title;
    const char* language;
  } cases[] = {
      {"plain", "Commentary", "fre"},
      {"quotes and control characters", "say \"hi\"\\\t\x01\x1f\x7f end", "eng"},
      {"not UTF-8", "caf\xe9 \xff\xfe", "ger"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One name for each row: the file is rewritten, so no row leaves anything for the next.
    const std::string path = dir.Join("tagged.mkv");
    ASSERT_TRUE(WriteTaggedMatroska(path, c.title, c.language));
    auto got = ProbeInput(path, ProbeOptions{.LocalOnly = true});
    ASSERT_TRUE(got.ok()) << got.error().Text();
    ASSERT_EQ(got->Streams.size(), 1u);
    EXPECT_EQ(got->Streams[0].Title, std::string(c.title));
    EXPECT_EQ(got->Streams[0].Language, std::string(c.language));
  }
}

// For each way an open can fail, the error must be an FFmpegError that names the operation and
// keeps FFmpeg's numeric status, since callers tell the cases apart by that number. The rows run
// from the file system (missing, a directory) through the demuxer (garbage, a cut file) to the
// protocol lookup and a name that is refused.
TEST(ProbeInputTest, FailuresCarryTheOperationAndFFmpegsStatus) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::filesystem::create_directory(dir.Join("folder"));
  const struct {
    const char* what;
    // A std::string and not a C string, because one row has a zero byte inside its name. As a C
    // string that name would end at "h264_aac.mp4", which exists, and the probe would succeed.
    std::string url;
    ProbeOptions options;
    int64_t code;
  } cases[] = {
      {"missing file", FixturePath("no-such-file.mp4"), {.LocalOnly = true}, AVERROR(ENOENT)},
      {"no demuxer accepts it",
       FixturePath("garbage.bin"),
       {.LocalOnly = true},
       AVERROR_INVALIDDATA},
      {"cut before its index",
       FixturePath("truncated.mp4"),
       {.LocalOnly = true},
       AVERROR_INVALIDDATA},
      {"a directory", dir.Join("folder"), {.LocalOnly = true}, AVERROR(EISDIR)},
      {"unknown protocol", "no-such-protocol://host/x.mp4", {}, AVERROR_PROTOCOL_NOT_FOUND},
      // The zero would end the name early and open another file.
      {"zero byte in the name",
       FixturePath("h264_aac.mp4") + std::string(1, '\0') + "x",
       {.LocalOnly = true},
       AVERROR(EINVAL)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = ProbeInput(c.url, c.options);
    ASSERT_FALSE(got.ok());
    const auto* ff = got.error().As<ffmpeg::FFmpegError>();
    // As gives null for an error of another kind. Checked first, so that such an error is reported
    // with its text and not dereferenced.
    ASSERT_NE(ff, nullptr) << got.error().Text();
    EXPECT_EQ(ff->Op(), "OpenInput");
    EXPECT_EQ(ff->Code(), c.code);
  }
}

// What FFmpeg read of an input it gave up on is told too; nothing is told
// when nothing was opened.
TEST(ProbeInputTest, FailuresTellTheBytesReadBeforeTheyFailed) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string empty = dir.Join("empty.ts");
  // An empty file is opened and then found to hold nothing, so its expected byte count is 0. That
  // is not the same as the missing file, where nothing was opened and no count is given at all.
  ASSERT_TRUE(WriteFile(empty, ""));
  const struct {
    const char* what;
    std::string path;
    // The two flags give three outcomes: a failure after the whole file was read, a failure before
    // anything was opened, and a success, for which `whole` is not looked at.
    bool fails;
    // Expected bytes: the file's size (read whole before the demuxer gave
    // up), or none.
    bool whole;
  } cases[] = {
      {.what = "garbage", .path = FixturePath("garbage.bin"), .fails = true, .whole = true},
      {.what = "cut before its index",
       .path = FixturePath("truncated.mp4"),
       .fails = true,
       .whole = true},
      {.what = "empty", .path = empty, .fails = true, .whole = true},
      {.what = "missing", .path = dir.Join("no-such-file.mp4"), .fails = true, .whole = false},
      {.what = "described", .path = FixturePath("h264_aac.mp4"), .fails = false, .whole = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<int64_t> bytes_read = -1;  // must be overwritten either way
    auto got = ProbeInput(c.path, ProbeOptions{.LocalOnly = true}, bytes_read);
    // Fatal, because the branches below read the description on success and must not do so on
    // failure.
    ASSERT_EQ(got.ok(), !c.fails);
    if (!c.fails) {
      ASSERT_TRUE(got->BytesRead.has_value());
      EXPECT_GT(*got->BytesRead, 0);
      // On success the count is given twice, in the description and through the third argument,
      // and the two must agree.
      EXPECT_EQ(bytes_read, got->BytesRead);
    } else if (c.whole) {
      // Compared with the size on disk and not with a fixed number, so a rebuilt fixture does not
      // break the row. For empty.ts this asks for 0, which an absent value would not match.
      EXPECT_EQ(bytes_read, static_cast<int64_t>(std::filesystem::file_size(c.path)));
    } else {
      EXPECT_EQ(bytes_read, std::nullopt);
    }
  }
}

TEST(ProbeInputTest, LocalOnlyTakesTheNameAsAPath) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // A colon would otherwise make "clip" the protocol.
  const std::string colon = dir.Join("clip:1.wav");
  // The copy has a colon in its last part only. Given with its full path it starts with a slash;
  // the relative form further down is the one where "clip" stands at the front like a protocol.
  std::filesystem::copy_file(FixturePath("audio_mono.wav"), colon);
  auto local = ProbeInput(colon, ProbeOptions{.LocalOnly = true});
  ASSERT_TRUE(local.ok()) << local.error().Text();
  EXPECT_EQ(local->FormatName, "wav");

  // A relative name too: "clip:1.wav" is also how a walk would name it.
  const auto cwd = std::filesystem::current_path();
  // The working directory belongs to the whole process. Both relative probes run inside this short
  // stretch and the old directory is restored before any result is checked: an ASSERT returns from
  // the test at once and would leave later tests in a directory that is about to be removed.
  std::filesystem::current_path(dir.path());
  auto relative = ProbeInput("clip:1.wav", ProbeOptions{.LocalOnly = true});
  // Probed while the file is there under that very name, so the failure below comes from how the
  // name is read and not from a missing file.
  auto as_url = ProbeInput("clip:1.wav", ProbeOptions{});
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(relative.ok()) << relative.error().Text();
  ASSERT_FALSE(as_url.ok());
  ASSERT_NE(as_url.error().As<ffmpeg::FFmpegError>(), nullptr);
  // FFmpeg took "clip" for a protocol, found none of that name and never looked for the file.
  EXPECT_EQ(as_url.error().As<ffmpeg::FFmpegError>()->Code(), AVERROR_PROTOCOL_NOT_FOUND);

  // A name that looks like a URL is a (missing) file, and nothing connects.
  CountingListener listener;
  ASSERT_NE(listener.port(), 0);
  // The address is this process's own listener, so even a probe that does connect stays on this
  // machine.
  const std::string url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/clip.ts";
  auto refused = ProbeInput(url, ProbeOptions{.LocalOnly = true});
  ASSERT_FALSE(refused.ok());
  // "No such file" shows that the whole URL was looked up as a path. A refused or dropped
  // connection would give another status.
  EXPECT_EQ(refused.error().As<ffmpeg::FFmpegError>()->Code(), AVERROR(ENOENT));
  EXPECT_EQ(listener.Connections(), 0);
  // The same name as a URL does reach the listener, which shows it listens.
  auto reached = ProbeInput(url, ProbeOptions{});
  EXPECT_FALSE(reached.ok());
  // The count runs on from the check above, so 1 means that the LocalOnly probe added none and the
  // plain one connected exactly once.
  EXPECT_EQ(listener.Connections(), 1);
}

// LocalOnly has to hold for what a file makes FFmpeg open as well as for the file itself. Each
// list is probed with and without the option: the local playlist must work both ways, the data:
// one only without it, and the two that lead to the network in neither case.
TEST(ProbeInputTest, LocalOnlyKeepsNestedOpensLocal) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // The segment lies beside the playlists, so a plain "seg.ts" in one of them resolves to it. The
  // data: variant has no directory of its own and therefore names the full path.
  std::filesystem::copy_file(FixturePath("mpeg2_mp2.ts"), dir.Join("seg.ts"));
  // A local segment stays reachable.
  dir.Write("local.m3u8",
            "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:1.0,\nseg.ts\n#EXT-X-ENDLIST\n");
  // A master playlist whose variant is a data: URL naming the local segment.
  // FFmpeg's own default from a local file allows data:, so this one shows
  // the whitelist reaching the nested opens.
  const std::string variant =
      "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:1.0,\nfile:" + dir.Join("seg.ts") +
      "\n#EXT-X-ENDLIST\n";
  // AV_BASE64_SIZE counts four characters for each three bytes begun, plus the closing zero: 100
  // bytes need 34 * 4 + 1 = 137.
  std::string encoded(AV_BASE64_SIZE(variant.size()), '\0');
  // Null means the buffer was too small. Checked here, since an empty encoding would make
  // master.m3u8 fail for the wrong reason.
  ASSERT_NE(av_base64_encode(encoded.data(), static_cast<int>(encoded.size()),
                             reinterpret_cast<const uint8_t*>(variant.data()),
                             static_cast<int>(variant.size())),
            nullptr);
  // Drops the closing zero the encoder wrote, which would otherwise land in the playlist in the
  // middle of a line.
  encoded.resize(encoded.find('\0'));
  dir.Write("master.m3u8",
            "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=200000\n"
            "data:application/vnd.apple.mpegurl;base64," +
                encoded + "\n");
  // Lists that name the network, directly and two levels down (the concat
  // list names a playlist, which names the network).
  CountingListener listener;
  ASSERT_NE(listener.port(), 0);
  const std::string remote = "http://127.0.0.1:" + std::to_string(listener.port()) + "/seg.ts";
  dir.Write("remote.m3u8",
            "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n" + remote + "\n#EXT-X-ENDLIST\n");
  // The list names the playlist by a relative name, so it is found in the same directory; only the
  // playlist's segment leads to the network. The refusal must therefore reach two opens down.
  dir.Write("list.ffconcat", "ffconcat version 1.0\nfile 'remote.m3u8'\n");

  const struct {
    const char* name;
    // Tells LocalOnly's effect from FFmpeg's own. For master.m3u8 this is true while the LocalOnly
    // probe must fail, so that row would catch an option that does nothing for nested opens.
    bool described_without;  // whether FFmpeg's defaults alone describe it
  } cases[] = {
      {"local.m3u8", true},
      {"master.m3u8", true},
      {"remote.m3u8", false},
      {"list.ffconcat", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto open = ProbeInput(dir.Join(c.name), ProbeOptions{});
    EXPECT_EQ(open.ok(), c.described_without);
    auto local = ProbeInput(dir.Join(c.name), ProbeOptions{.LocalOnly = true});
    // Compared as a string_view because == on two C strings would compare their addresses.
    if (std::string_view(c.name) == "local.m3u8") {
      ASSERT_TRUE(local.ok()) << local.error().Text();
      EXPECT_EQ(local->FormatName, "hls");
      // The segment's video and audio, which shows that the nested file was really read.
      EXPECT_EQ(local->Streams.size(), 2u);
    } else {
      ASSERT_FALSE(local.ok());
      EXPECT_EQ(local.error().As<ffmpeg::FFmpegError>()->Op(), "OpenInput");
    }
  }
  // Covers both probes of each row: FFmpeg's defaults for a local playlist do not follow it to
  // http either, so not one connection is allowed.
  EXPECT_EQ(listener.Connections(), 0);
}

// A wrapper without an FFmpeg context is valid input: the result is equal to a default Probe, with
// no streams and no format name.
TEST(DescribeInputTest, AbsentContextGivesAnEmptyDescription) {
  EXPECT_EQ(DescribeInput(ffmpeg::FormatContext()), Probe{});
}

// A context built in memory, for values no fixture shows. The stream starts
// with every field unknown, as FFmpeg leaves a new one.
struct StreamSetup {
  // Rows set these by designated initialiser, which C++20 accepts in declaration order only, so
  // moving a field can break rows that name it. The default type is video, which is why rows that
  // give none expect "video".
  AVMediaType type = AVMEDIA_TYPE_VIDEO;
  AVCodecID codec = AV_CODEC_ID_NONE;
  int profile = -99;  // FFmpeg's "unknown"
  int width = 0;
  int height = 0;
  int format = -1;  // pixel or sample format; -1 is "none"
  AVRational avg_frame_rate{0, 0};
  AVRational r_frame_rate{0, 0};
  AVRational time_base{0, 0};
  int sample_rate = 0;
  // The two channel fields exclude each other: DescribeOne reads unspec_count only when the mask
  // is 0. With both 0 the stream has no channels.
  uint64_t mask = 0;     // a native channel layout, when not 0
  int unspec_count = 0;  // else a count without a layout
  int64_t bit_rate = 0;
  const char* title = nullptr;
  // Only the key varies, to test how it is matched; DescribeOne stores the value "jpn" under it.
  // Null leaves the tag out.
  const char* language_key = nullptr;  // the key the language is stored under
  uint32_t codec_tag = 0;
  int level = -99;  // FFmpeg's "unknown"
  int bits_per_raw_sample = 0;
  // 0/1 is how FFmpeg says that the aspect ratio is not known.
  AVRational sample_aspect_ratio{0, 1};
  AVColorRange color_range = AVCOL_RANGE_UNSPECIFIED;
  AVColorPrimaries color_primaries = AVCOL_PRI_UNSPECIFIED;
  AVChromaLocation chroma_location = AVCHROMA_LOC_UNSPECIFIED;
  AVFieldOrder field_order = AV_FIELD_UNKNOWN;
  // AV_NOPTS_VALUE marks a missing time. Zero would not do as a default here, as it is a real
  // start time.
  int64_t start_time = AV_NOPTS_VALUE;
  int64_t duration = AV_NOPTS_VALUE;
  int64_t nb_frames = 0;
  // One side data entry of this type and these bytes, when `side_data` is set.
  std::optional<AVPacketSideDataType> side_data;
  // Used only when side_data is set. Too few bytes are allowed, and one row uses that to test an
  // entry that cannot be decoded.
  std::vector<uint8_t> side_data_bytes;
  // The stream's id, in a context whose demuxer shows ids (MOV's), when set.
  std::optional<int> id;
};

// Adds a side data entry where this FFmpeg keeps a stream's.
bool AddSideData(AVStream* st, AVPacketSideDataType type, const std::vector<uint8_t>& bytes) {
#if REELSIFT_SIDE_DATA_IN_CODECPAR
  // Here a stream's side data lives in its codec parameters. The call adds an entry to that array
  // and returns it with its buffer allocated, and the entry is freed along with the stream.
  AVPacketSideData* sd = av_packet_side_data_new(
      &st->codecpar->coded_side_data, &st->codecpar->nb_coded_side_data, type, bytes.size(), 0);
  if (sd == nullptr) return false;
  // An empty vector may hand out a null pointer, which memcpy must not be given even for a length
  // of 0.
  if (!bytes.empty()) std::memcpy(sd->data, bytes.data(), bytes.size());
  return true;
#else
  // The older place: the entry hangs on the stream itself, and the call returns its buffer
  // directly. Both branches must leave the same bytes behind, as the tests expect one result from
  // either.
  uint8_t* data = av_stream_new_side_data(st, type, bytes.size());
  if (data == nullptr) return false;
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  return true;
#endif
}

// The bytes of a C struct, for side data built in memory.
template <typename T>
std::vector<uint8_t> BytesOf(const T& value) {
  // Copies the object's memory as it stands, padding included, so it suits plain C structs and
  // arrays only. T can be an array type: for int32_t[9] the size is 36 bytes, and not that of a
  // pointer.
  const auto* p = reinterpret_cast<const uint8_t*>(&value);
  return std::vector<uint8_t>(p, p + sizeof value);
}

// Builds a context with one stream from the setup, describes it and returns that stream. ASSERT
// works only in functions returning void, so a step that fails gives an empty description instead,
// and the caller's comparison reports it.
ProbedStream DescribeOne(const StreamSetup& setup) {
  ffmpeg::FormatContext fc = ffmpeg::AllocFormatContext();
  // The context owns the stream and frees it, so the early returns below leak nothing.
  AVStream* st = avformat_new_stream(fc.CPtr(), nullptr);
  if (st == nullptr) return {};
  AVCodecParameters* par = st->codecpar;
  par->codec_type = setup.type;
  par->codec_id = setup.codec;
  par->profile = setup.profile;
  par->width = setup.width;
  par->height = setup.height;
  par->format = setup.format;
  par->sample_rate = setup.sample_rate;
  par->bit_rate = setup.bit_rate;
  // Releases and clears whatever layout the new stream came with, so that the fields set next are
  // the only ones that count.
  av_channel_layout_uninit(&par->ch_layout);
  if (setup.mask != 0) {
    // Sets the native order and counts the channels from the mask: AV_CH_LAYOUT_5POINT1_BACK has
    // six bits set and gives 6.
    av_channel_layout_from_mask(&par->ch_layout, setup.mask);
  } else {
    par->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
    par->ch_layout.nb_channels = setup.unspec_count;
  }
  st->avg_frame_rate = setup.avg_frame_rate;
  st->r_frame_rate = setup.r_frame_rate;
  st->time_base = setup.time_base;
  // Null means no tag, but "" is stored as a tag with an empty value. One row needs that
  // difference, to show that an empty tag is reported as absent.
  if (setup.title) av_dict_set(&st->metadata, "title", setup.title, 0);
  if (setup.language_key) av_dict_set(&st->metadata, setup.language_key, "jpn", 0);
  par->codec_tag = setup.codec_tag;
  par->level = setup.level;
  par->bits_per_raw_sample = setup.bits_per_raw_sample;
  par->sample_aspect_ratio = setup.sample_aspect_ratio;
  par->color_range = setup.color_range;
  par->color_primaries = setup.color_primaries;
  par->chroma_location = setup.chroma_location;
  par->field_order = setup.field_order;
  st->start_time = setup.start_time;
  st->duration = setup.duration;
  st->nb_frames = setup.nb_frames;
  if (setup.side_data && !AddSideData(st, *setup.side_data, setup.side_data_bytes)) return {};
  if (setup.id) {
    // An id alone would not be reported: the demuxer's description says whether ids mean
    // something, and MOV's says they do. Only the lookup entry is borrowed here; no file is opened
    // with it.
    st->id = *setup.id;
    fc.CPtr()->iformat = av_find_input_format("mov");
  }
  Probe probe = DescribeInput(fc);
  // Never opened: closing must not ask the demuxer to free its state.
  fc.CPtr()->iformat = nullptr;
  // A count other than one means the description does not match what was built. It is reported as
  // an empty stream, and nothing is indexed that may not exist.
  return probe.Streams.size() == 1 ? probe.Streams[0] : ProbedStream{};
}

// Most rows set one or two fields and expect just those back. For frame rates the average is taken
// first, then the real rate, and a rate needs both terms above zero: an average of 0/1 with a real
// rate of 24/1 gives 24/1, while 25/0 for both gives none. Profiles without a name appear as their
// number, 12345 as "12345", and only FFmpeg's unknown value leaves the field out.
TEST(DescribeInputTest, UnknownValuesAreAbsentAndKnownOnesNamed) {
  const struct {
    const char* what;
    // What a field means depends on the stream's type. The same `format` number is a pixel format
    // on video and a sample format on audio, so the audio row must not report a pixel format, and
    // a sample rate set on video must not be reported.
    StreamSetup setup;
    ProbedStream want;
  } cases[] = {
      {"everything unknown", {}, {.Type = "video"}},
      {"unknown media type", {.type = AVMEDIA_TYPE_UNKNOWN}, {.Type = "unknown"}},
      {"media type out of range", {.type = AVMEDIA_TYPE_NB}, {.Type = "unknown"}},
      {"subtitle with a size",
       {.type = AVMEDIA_TYPE_SUBTITLE,
        .codec = AV_CODEC_ID_DVD_SUBTITLE,
        .width = 720,
        .height = 576},
       {.Type = "subtitle",
        .CodecName = "dvd_subtitle",
        .CodecLongName = "DVD subtitles",
        .Width = 720,
        .Height = 576}},
      {"profile by number",
       {.codec = AV_CODEC_ID_H264, .profile = 100},
       {.Type = "video",
        .CodecName = "h264",
        .CodecLongName = "H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10",
        .Profile = "High"}},
      {"profile number FFmpeg has no name for, as ffprobe prints it",
       {.codec = AV_CODEC_ID_H264, .profile = 12345},
       {.Type = "video",
        .CodecName = "h264",
        .CodecLongName = "H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10",
        .Profile = "12345"}},
      {"a codec whose profiles have no names",
       {.codec = AV_CODEC_ID_VP8, .profile = 0},
       {.Type = "video", .CodecName = "vp8", .CodecLongName = "On2 VP8", .Profile = "0"}},
      {"profile without a codec", {.profile = 1}, {.Type = "video", .Profile = "1"}},
      {"pixel format",
       {.format = AV_PIX_FMT_YUV420P10LE},
       {.Type = "video", .PixelFormat = "yuv420p10le"}},
      {"a sample format is no pixel format",
       {.type = AVMEDIA_TYPE_AUDIO, .format = AV_SAMPLE_FMT_S16, .sample_rate = 48000},
       {.Type = "audio", .SampleRate = 48000}},
      {"audio fields stay off video",
       {.sample_rate = 48000, .mask = AV_CH_LAYOUT_STEREO},
       {.Type = "video"}},
      {"average frame rate first",
       {.avg_frame_rate = {25, 1}, .r_frame_rate = {50, 1}},
       {.Type = "video", .FrameRate = R{25, 1}}},
      {"real frame rate when no average",
       {.r_frame_rate = {30000, 1001}},
       {.Type = "video", .FrameRate = R{30000, 1001}}},
      {"0/1 is no rate",
       {.avg_frame_rate = {0, 1}, .r_frame_rate = {24, 1}},
       {.Type = "video", .FrameRate = R{24, 1}}},
      {"a zero denominator is no rate",
       {.avg_frame_rate = {25, 0}, .r_frame_rate = {25, 0}},
       {.Type = "video"}},
      {"negative terms are no rate",
       {.avg_frame_rate = {-25, 1}, .time_base = {1, -90000}},
       {.Type = "video"}},
      {"time base", {.time_base = {1, 90000}}, {.Type = "video", .TimeBase = R{1, 90000}}},
      {"native layout",
       {.type = AVMEDIA_TYPE_AUDIO, .sample_rate = 44100, .mask = AV_CH_LAYOUT_5POINT1_BACK},
       {.Type = "audio", .SampleRate = 44100, .Channels = 6, .ChannelLayout = "5.1"}},
      {"a count without a layout",
       {.type = AVMEDIA_TYPE_AUDIO, .unspec_count = 3},
       {.Type = "audio", .Channels = 3}},
      {"a mask FFmpeg has no name for",
       {.type = AVMEDIA_TYPE_AUDIO, .mask = AV_CH_LOW_FREQUENCY | AV_CH_TOP_CENTER},
       {.Type = "audio", .Channels = 2, .ChannelLayout = "2 channels (LFE+TC)"}},
      {"bit rate", {.bit_rate = 1}, {.Type = "video", .BitRate = 1}},
      {"tags, whatever the case of their key",
       {.title = "Intro", .language_key = "LANGUAGE"},
       {.Type = "video", .Language = "jpn", .Title = "Intro"}},
      {"an empty tag is absent", {.title = ""}, {.Type = "video"}},
  };
  // Compared through FirstFields, so values such as the B-frame count, which are not the subject
  // here, need not be repeated in each row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FirstFields(DescribeOne(c.setup)), c.want);
  }
}

// A layout text can be longer than a buffer of fixed size, and must then not be cut. (1 << 36) - 1
// sets bits 0 to 35, so the count is 36.
TEST(DescribeInputTest, LongLayoutDescriptionsAreWhole) {
  // Every channel of the native order: FFmpeg names each one, far past any
  // small buffer.
  const ProbedStream got =
      DescribeOne({.type = AVMEDIA_TYPE_AUDIO, .mask = (uint64_t{1} << 36) - 1});
  ASSERT_TRUE(got.ChannelLayout.has_value());
  EXPECT_EQ(got.Channels, 36);
  // More than 128 characters, so a description cut to a buffer of that size fails here.
  EXPECT_GT(got.ChannelLayout->size(), 128u);
  // rfind with position 0 can match only at the start, so this tests for a prefix. Together with
  // the closing bracket below it shows that both ends of the text are there.
  EXPECT_EQ(got.ChannelLayout->rfind("36 channels (FL+FR+FC+LFE+", 0), 0u) << *got.ChannelLayout;
  EXPECT_EQ(got.ChannelLayout->back(), ')') << *got.ChannelLayout;
}

// The three numbers mark "unknown" in different ways. For the times it is AV_NOPTS_VALUE alone: 0
// is a real duration, a start may be negative, and even the value next to the marker is kept. For
// the bit rate, 0 and negative numbers are both unknown.
TEST(DescribeInputTest, ContainerTimesAndRateAreAbsentWhenUnknown) {
  const struct {
    int64_t duration;
    int64_t start;
    int64_t bit_rate;
    std::optional<int64_t> want_duration;
    std::optional<int64_t> want_start;
    std::optional<int64_t> want_bit_rate;
  } cases[] = {
      {AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0, std::nullopt, std::nullopt, std::nullopt},
      {0, 0, 1, 0, 0, 1},
      {1044898, -25057, 65744, 1044898, -25057, 65744},
      {INT64_MAX, AV_NOPTS_VALUE + 1, -1, INT64_MAX, AV_NOPTS_VALUE + 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.duration << " " << c.start << " " << c.bit_rate);
    // A new context for each row, so nothing set by one row is seen by the next.
    ffmpeg::FormatContext fc = ffmpeg::AllocFormatContext();
    ASSERT_NE(fc.CPtr(), nullptr);
    fc.CPtr()->duration = c.duration;
    fc.CPtr()->start_time = c.start;
    fc.CPtr()->bit_rate = c.bit_rate;
    // Lets the format's names be read without opening a file. They must be there even when the
    // duration, start and bit rate are all unknown.
    fc.CPtr()->iformat = av_find_input_format("wav");
    const Probe got = DescribeInput(fc);
    fc.CPtr()->iformat = nullptr;  // it never opened: nothing for the demuxer to close
    EXPECT_EQ(got.FormatName, "wav");
    EXPECT_EQ(got.FormatLongName, "WAV / WAVE (Waveform Audio)");
    EXPECT_EQ(got.DurationMicroseconds, c.want_duration);
    EXPECT_EQ(got.StartTimeMicroseconds, c.want_start);
    EXPECT_EQ(got.BitRate, c.want_bit_rate);
    EXPECT_TRUE(got.Streams.empty());
  }
}

// The fields beyond the first records' ones, for comparing them alone.
ProbedStream LaterFields(ProbedStream s) {
  // Works the other way round from FirstFields: it takes a copy and clears the fields that
  // function keeps. What is not cleared stays, so a field added to ProbedStream takes part in
  // these comparisons by default.
  s.Index = 0;
  s.Type.clear();
  s.CodecName = s.CodecLongName = s.Profile = s.PixelFormat = s.ChannelLayout = s.Language =
      s.Title = std::nullopt;
  s.Width = s.Height = s.SampleRate = s.Channels = s.BitRate = std::nullopt;
  s.FrameRate = s.TimeBase = std::nullopt;
  // Dispositions and tags are compared in tests that name them one by one. Left in, they would
  // have to be repeated in each row.
  s.Dispositions.clear();
  s.Tags.clear();
  // The header facts have tests of their own.
  s.Headers = {};
  return s;
}

TEST(DescribeInputTest, LaterFieldsAreAbsentWhenUnknownAndSentinelsAreNoValues) {
  // What a phone writes for a portrait video; ffprobe says -90 too.
  const int32_t rotated[9] = {0, 65536, 0, -65536, 0, 0, 0, 0, 1 << 30};
  // With an empty first row there is no angle to compute. The matrix itself is still expected in
  // the result; only the rotation is left out.
  const int32_t no_rotation[9] = {};  // all zeros: no rotation FFmpeg can read
  // 150 degrees are 150.0004 in the 16.16 matrix, and a vertical flip -0.
  int32_t rotated_150[9];
  // The setter counts clockwise and the reported rotation counter-clockwise, so -150 here is
  // expected back as 150. The fraction from the fixed-point matrix is dropped.
  av_display_rotation_set(rotated_150, -150);  // clockwise: -150 counter-clockwise
  int32_t flipped[9];
  // The array starts uninitialised, so it is first made the matrix of no rotation. The flip then
  // changes its columns; the arguments are horizontal and vertical, in that order.
  av_display_rotation_set(flipped, 0);
  av_display_matrix_flip(flipped, 0, 1);
  // Starts from zeros, and its other rates stay 0. Those and the unknown delay must be left out,
  // so that buffer_size is the only field of the expected entry.
  AVCPBProperties cpb{};
  cpb.buffer_size = 1835008;
  cpb.vbv_delay = UINT64_MAX;  // "unknown"
  // FFmpeg stores gain and peak in units of 1/100000. -650000 becomes -6.5 dB, and a peak of 98765
  // becomes 0.98765 of full scale.
  AVReplayGain gain{};
  gain.track_gain = -650000;  // -6.5 dB
  gain.track_peak = 98765;
  gain.album_gain = INT32_MIN;  // "unknown"
  gain.album_peak = 0;          // "unknown"
  // A zero is a value in this record: the minor version, left at 0, is expected as 0, and the
  // enhancement layer flag, also left at 0, as false. Neither is dropped as unknown.
  AVDOVIDecoderConfigurationRecord dovi{};
  dovi.dv_version_major = 1;
  dovi.dv_profile = 8;
  dovi.dv_level = 6;
  dovi.rpu_present_flag = 1;
  dovi.bl_present_flag = 1;
  dovi.dv_bl_signal_compatibility_id = 1;
  // Angles are 16.16 fixed point. 45 << 16 is 2949120, half of it 1474560, and that over 65536 is
  // 22.5. The roll is left at 0 and is expected as 0.0.
  AVSphericalMapping sphere{};
  sphere.projection = AV_SPHERICAL_EQUIRECTANGULAR;
  sphere.yaw = 90 << 16;
  sphere.pitch = -(45 << 16) / 2;  // -22.5 degrees
  AVStereo3D stereo{};
  stereo.type = AV_STEREO3D_TOPBOTTOM;
  stereo.flags = AV_STEREO3D_FLAG_INVERT;
  // Built outside the table because its length depends on the FFmpeg release: later fields are
  // appended below only where the struct has them.
  std::vector<SideDataField> stereo_fields = {{"type", std::string("top and bottom")},
                                              {"inverted", true}};
#if REELSIFT_HAS_STEREO3D_EYES
  // The newer fields; an unset disparity adjustment (0/0) is none.
  stereo.view = AV_STEREO3D_VIEW_LEFT;
  stereo.primary_eye = AV_PRIMARY_EYE_RIGHT;
  stereo.baseline = 63000;
  stereo.horizontal_field_of_view = AVRational{90, 1};
  stereo_fields.insert(stereo_fields.end(), {{"view", std::string("left")},
                                             {"primary_eye", std::string("right")},
                                             {"baseline", int64_t{63000}},
                                             {"horizontal_field_of_view", R{90, 1}}});
#endif
  // The flag for the primaries stays 0, so no colour coordinates may appear, although their
  // members exist in the struct. The luminance flag makes both limits count, and so 0/10000 is a
  // real minimum of zero.
  AVMasteringDisplayMetadata luminance_only{};
  luminance_only.has_luminance = 1;
  luminance_only.min_luminance = AVRational{0, 10000};
  luminance_only.max_luminance = AVRational{1000, 1};
  const struct {
    const char* what;
    // Aspect ratios: 720 * 16 by 576 * 15 is 11520 by 8640, or 4:3. Times: at 1/90000 a start of
    // 129600 ticks is 1.44 s and a duration of 45045 ticks is 0.5005 s. Codec tags are read from
    // the lowest byte up, so 2 becomes "[2][0][0][0]".
    StreamSetup setup;
    // Video rows expect a B-frame count of 0 even when nothing is set, because 0 is reported as a
    // value there. The audio rows expect none, as the field belongs to video.
    ProbedStream want;
  } cases[] = {
      {"everything unknown", {}, {.HasBFrames = 0}},
      {"sentinels for unknown",
       {.level = -99, .sample_aspect_ratio = {0, 1}, .field_order = AV_FIELD_UNKNOWN},
       {.HasBFrames = 0}},
      {"a codec tag, with its text",
       {.codec_tag = MKTAG('a', 'v', 'c', '1')},
       {.CodecTag = MKTAG('a', 'v', 'c', '1'), .CodecTagString = "avc1", .HasBFrames = 0}},
      {"an unprintable codec tag",
       {.codec_tag = 2},
       {.CodecTag = 2, .CodecTagString = "[2][0][0][0]", .HasBFrames = 0}},
      {"level 0 is a level", {.level = 0}, {.HasBFrames = 0, .Level = 0}},
      {"aspect ratios from the codec's",
       {.width = 720, .height = 576, .sample_aspect_ratio = {16, 15}},
       {.SampleAspectRatio = R{16, 15}, .DisplayAspectRatio = R{4, 3}, .HasBFrames = 0}},
      {"colour names, unspecified ones absent",
       {.color_range = AVCOL_RANGE_JPEG,
        .color_primaries = AVCOL_PRI_BT2020,
        .chroma_location = AVCHROMA_LOC_TOPLEFT,
        .field_order = AV_FIELD_BT},
       {.ColorRange = "pc",
        .ColorPrimaries = "bt2020",
        .ChromaLocation = "topleft",
        .FieldOrder = "bt",
        .HasBFrames = 0}},
      {"times in the time base and in microseconds",
       {.time_base = {1, 90000}, .start_time = 129600, .duration = 45045, .nb_frames = 12},
       {.HasBFrames = 0,
        .StartPts = 129600,
        .StartTimeMicroseconds = 1440000,
        .DurationTs = 45045,
        .DurationMicroseconds = 500500,
        .NbFrames = 12}},
      {"times without a time base have no microseconds",
       {.start_time = 5, .duration = 7},
       {.HasBFrames = 0, .StartPts = 5, .DurationTs = 7}},
      {"audio: no video fields, bits of the codec",
       {.type = AVMEDIA_TYPE_AUDIO,
        .codec = AV_CODEC_ID_PCM_S24LE,
        .format = AV_SAMPLE_FMT_S32,
        .bits_per_raw_sample = 24},
       {.SampleFormat = "s32", .BitsPerRawSample = 24, .BitsPerSample = 24}},
      {"display matrix",
       {.side_data = AV_PKT_DATA_DISPLAYMATRIX, .side_data_bytes = BytesOf(rotated)},
       {.HasBFrames = 0,
        .SideData = {{"Display Matrix",
                      {{"displaymatrix",
                        std::vector<int64_t>(std::begin(rotated), std::end(rotated))},
                       {"rotation", int64_t{-90}}}}}}},
      {"rotation in whole degrees, as ffprobe prints it",
       {.side_data = AV_PKT_DATA_DISPLAYMATRIX, .side_data_bytes = BytesOf(rotated_150)},
       {.HasBFrames = 0,
        .SideData = {{"Display Matrix",
                      {{"displaymatrix",
                        std::vector<int64_t>(std::begin(rotated_150), std::end(rotated_150))},
                       {"rotation", int64_t{150}}}}}}},
      {"a flip's rotation is 0, not -0",
       {.side_data = AV_PKT_DATA_DISPLAYMATRIX, .side_data_bytes = BytesOf(flipped)},
       {.HasBFrames = 0,
        .SideData = {{"Display Matrix",
                      {{"displaymatrix",
                        std::vector<int64_t>(std::begin(flipped), std::end(flipped))},
                       {"rotation", int64_t{0}}}}}}},
      {"a track ID of 0xffffffff, unsigned as ffprobe prints it",
       {.id = -1},
       {.HasBFrames = 0, .Id = int64_t{0xffffffff}}},
      {"a matrix that is no rotation has none",
       {.side_data = AV_PKT_DATA_DISPLAYMATRIX, .side_data_bytes = BytesOf(no_rotation)},
       {.HasBFrames = 0,
        .SideData = {{"Display Matrix", {{"displaymatrix", std::vector<int64_t>(9, 0)}}}}}},
      {"side data too short to read keeps only its type",
       {.side_data = AV_PKT_DATA_DISPLAYMATRIX, .side_data_bytes = {1, 2, 3}},
       {.HasBFrames = 0, .SideData = {{"Display Matrix", {}}}}},
      {"CPB properties without their unknowns",
       {.side_data = AV_PKT_DATA_CPB_PROPERTIES, .side_data_bytes = BytesOf(cpb)},
       {.HasBFrames = 0, .SideData = {{"CPB properties", {{"buffer_size", int64_t{1835008}}}}}}},
      {"replay gain in decibels and full scale",
       {.type = AVMEDIA_TYPE_AUDIO,
        .side_data = AV_PKT_DATA_REPLAYGAIN,
        .side_data_bytes = BytesOf(gain)},
       {.SideData = {{"Replay Gain", {{"track_gain", -6.5}, {"track_peak", 0.98765}}}}}},
      {"Dolby Vision configuration, flags as booleans",
       {.side_data = AV_PKT_DATA_DOVI_CONF, .side_data_bytes = BytesOf(dovi)},
       {.HasBFrames = 0,
        .SideData = {{"DOVI configuration record",
                      {
                          {"dv_version_major", int64_t{1}},
                          {"dv_version_minor", int64_t{0}},
                          {"dv_profile", int64_t{8}},
                          {"dv_level", int64_t{6}},
                          {"rpu_present_flag", true},
                          {"el_present_flag", false},
                          {"bl_present_flag", true},
                          {"dv_bl_signal_compatibility_id", int64_t{1}},
#if REELSIFT_HAS_DOVI_MD_COMPRESSION
                          {"dv_md_compression", std::string("none")},
#endif
                      }}}}},
      {"spherical angles in degrees",
       {.side_data = AV_PKT_DATA_SPHERICAL, .side_data_bytes = BytesOf(sphere)},
       {.HasBFrames = 0,
        .SideData = {{"Spherical Mapping",
                      {{"projection", std::string("equirectangular")},
                       {"yaw", 90.0},
                       {"pitch", -22.5},
                       {"roll", 0.0}}}}}},
      {"stereo 3D, inverted",
       {.side_data = AV_PKT_DATA_STEREO3D, .side_data_bytes = BytesOf(stereo)},
       {.HasBFrames = 0, .SideData = {{"Stereo 3D", stereo_fields}}}},
      {"mastering luminance alone, a minimum of 0 kept",
       {.side_data = AV_PKT_DATA_MASTERING_DISPLAY_METADATA,
        .side_data_bytes = BytesOf(luminance_only)},
       {.HasBFrames = 0,
        .SideData = {{"Mastering display metadata",
                      {{"min_luminance", R{0, 10000}}, {"max_luminance", R{1000, 1}}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // LaterFields leaves out type, codec names, sizes and the other first fields, so a row may set
    // a width or a codec just to get at the field it tests.
    EXPECT_EQ(LaterFields(DescribeOne(c.setup)), c.want);
  }
}

#if REELSIFT_HAS_STREAM_GROUPS
TEST(DescribeInputTest, StreamGroupsListTheirStreams) {
  ffmpeg::FormatContext fc = ffmpeg::AllocFormatContext();
  AVFormatContext* ctx = fc.CPtr();
  // This stream is in no group. It shifts the grouped ones to indexes 1 and 2, so that a list of
  // positions within the group, 0 and 1, would not pass for a list of stream indexes.
  ASSERT_NE(avformat_new_stream(ctx, nullptr), nullptr);
  AVStream* first = avformat_new_stream(ctx, nullptr);
  AVStream* second = avformat_new_stream(ctx, nullptr);
  ASSERT_TRUE(first != nullptr && second != nullptr);
  // The group belongs to the context, as the streams do, and is freed with it.
  AVStreamGroup* group =
      avformat_stream_group_create(ctx, AV_STREAM_GROUP_PARAMS_TILE_GRID, nullptr);
  ASSERT_NE(group, nullptr);
  ASSERT_EQ(avformat_stream_group_add_stream(group, first), 0);
  ASSERT_EQ(avformat_stream_group_add_stream(group, second), 0);
  group->disposition = AV_DISPOSITION_DEFAULT;
  av_dict_set(&group->metadata, "title", "Tiles", 0);
  Probe probe = DescribeInput(fc);
  ASSERT_EQ(probe.StreamGroups.size(), 1u);
  // A reference into `probe`, which is changed again further down; the group list itself is not
  // touched, so it stays valid.
  const ProbedStreamGroup& got = probe.StreamGroups[0];
  EXPECT_EQ(got.Index, 0);
  EXPECT_EQ(got.Id, std::nullopt);  // a context without ids
  EXPECT_EQ(got.Type, "Tile Grid");
  EXPECT_EQ(got.StreamIndexes, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(got.Tags, (ProbedTags{{"title", "Tiles"}}));
  ASSERT_FALSE(got.Dispositions.empty());
  // The flags are a list in a fixed order, and "default" comes first in it.
  EXPECT_EQ(got.Dispositions[0], (ProbedDisposition{"default", true}));
  // And in the record, as the schema describes it.
  probe.FormatName = "mov,mp4,m4a,3gp,3g2,mj2";
  // The description was built without a demuxer and has no format name, so it is given one before
  // it becomes a record.
  const std::string line = scan::ScanRecordJsonLine(scan::ScanRecord{.Outcome = probe});
  // Looks for text with "type" directly after "index", which also shows that the unknown id is
  // left out of the JSON and not written as null.
  EXPECT_NE(
      line.find(R"("stream_groups":[{"index":0,"type":"Tile Grid","disposition":{"default":true,)"),
      std::string::npos)
      << line;
  EXPECT_NE(line.find(R"("tags":{"title":"Tiles"},"stream_indexes":[1,2]}])"), std::string::npos)
      << line;
  EXPECT_EQ(reelsift::testing::RecordSchemaProblems(line), "");
}
#endif

// Flags that are not set are listed too, so a reader can tell "not set" from "not known to this
// FFmpeg".
TEST(DescribeInputTest, EveryDispositionFlagIsNamedSetOrNot) {
  ffmpeg::FormatContext fc = ffmpeg::AllocFormatContext();
  AVStream* st = avformat_new_stream(fc.CPtr(), nullptr);
  ASSERT_NE(st, nullptr);
  st->disposition = AV_DISPOSITION_DEFAULT | AV_DISPOSITION_ATTACHED_PIC;
  const Probe probe = DescribeInput(fc);
  ASSERT_EQ(probe.Streams.size(), 1u);
  std::vector<std::string> set;
  for (const ProbedDisposition& d : probe.Streams[0].Dispositions) {
    // Keeps the order of the description, so the comparison below also pins that "default" comes
    // before "attached_pic".
    if (d.Set) set.push_back(d.Name);
  }
  EXPECT_EQ(set, (std::vector<std::string>{"default", "attached_pic"}));
  // A lower limit and not an exact count, as newer FFmpeg releases define more flags.
  EXPECT_GE(probe.Streams[0].Dispositions.size(), 17u);
}

// The source says how far a duration can be relied on: one from the bit rate is an estimate. The
// last row has a method but no duration, and the source must then be absent as well.
TEST(DescribeInputTest, DurationSourceTellsAnEstimate) {
  const struct {
    AVDurationEstimationMethod method;
    // 64 bits wide: 9237000000 does not fit into 32.
    int64_t duration;
    std::optional<DurationSource> want;
  } cases[] = {
      {AVFMT_DURATION_FROM_PTS, 1000, DurationSource::kPts},
      {AVFMT_DURATION_FROM_STREAM, 1000, DurationSource::kStream},
      {AVFMT_DURATION_FROM_BITRATE, 9237000000, DurationSource::kBitrate},
      // No duration, no source.
      {AVFMT_DURATION_FROM_BITRATE, AV_NOPTS_VALUE, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    ffmpeg::FormatContext fc = ffmpeg::AllocFormatContext();
    ASSERT_NE(fc.CPtr(), nullptr);
    fc.CPtr()->duration = c.duration;
    fc.CPtr()->duration_estimation_method = c.method;
    EXPECT_EQ(DescribeInput(fc).DurationFrom, c.want);
  }
}

// The record fixtures, made for these fields (tests/data/README.md).
TEST(ProbeInputTest, SideDataOfARotatedHdrMp4IsDecoded) {
  auto got = ProbeInput(FixturePath("side_data.mp4"), ProbeOptions{.LocalOnly = true});
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_EQ(got->Streams.size(), 2u);
  // Vectors compare in order, so both the order of the entries and that of the fields within them
  // are pinned. Chromaticities are in units of 1/50000 and luminance in 1/10000: 34000/50000 is
  // 0.68, and 10000000/10000 is 1000.
  const std::vector<ProbedSideData> want = {
      {"Display Matrix",
       {{"displaymatrix", std::vector<int64_t>{0, 65536, 0, -65536, 0, 0, 0, 0, 1073741824}},
        {"rotation", int64_t{-90}}}},
      {"Stereo 3D",
       {
           {"type", std::string("side by side")},
           {"inverted", false},
#if REELSIFT_HAS_STEREO3D_EYES
           {"view", std::string("packed")},
           {"primary_eye", std::string("none")},
           {"baseline", int64_t{0}},
           {"horizontal_disparity_adjustment", R{0, 1}},
           {"horizontal_field_of_view", R{0, 1}},
#endif
       }},
      {"Mastering display metadata",
       {{"red_x", R{34000, 50000}},
        {"red_y", R{16000, 50000}},
        {"green_x", R{13250, 50000}},
        {"green_y", R{34500, 50000}},
        {"blue_x", R{7500, 50000}},
        {"blue_y", R{3000, 50000}},
        {"white_point_x", R{15635, 50000}},
        {"white_point_y", R{16450, 50000}},
        {"min_luminance", R{50, 10000}},
        {"max_luminance", R{10000000, 10000}}}},
      {"Content light level metadata",
       {{"max_content", int64_t{1000}}, {"max_average", int64_t{400}}}},
  };
  EXPECT_EQ(got->Streams[0].SideData, want);
  // Side data belongs to one stream and must not show up on its neighbour.
  EXPECT_TRUE(got->Streams[1].SideData.empty());
  EXPECT_EQ(got->Streams[0].CodecTagString, "avc1");
  EXPECT_EQ(got->Streams[0].NbFrames, 25);
  // The track ID stored in the file, not the stream's index, which is 0.
  EXPECT_EQ(got->Streams[0].Id, 1);
}

TEST(ProbeInputTest, ChaptersProgramsAndTagsAreWhole) {
  auto chapters = ProbeInput(FixturePath("chapters.mkv"), ProbeOptions{.LocalOnly = true});
  ASSERT_TRUE(chapters.ok()) << chapters.error().Text();
  // These chapters count in nanoseconds, so 400000000 ticks become 400000 microseconds. The raw
  // ticks are kept beside the converted times.
  const R ns{1, 1000000000};
  // The first chapter ends at the tick where the second starts, and both descriptions carry that
  // number.
  EXPECT_EQ(chapters->Chapters, (std::vector<ProbedChapter>{{.Id = 1,
                                                             .TimeBase = ns,
                                                             .Start = 0,
                                                             .End = 400000000,
                                                             .StartTimeMicroseconds = 0,
                                                             .EndTimeMicroseconds = 400000,
                                                             .Tags = {{"title", "Opening"}}},
                                                            {.Id = 2,
                                                             .TimeBase = ns,
                                                             .Start = 400000000,
                                                             .End = 1000000000,
                                                             .StartTimeMicroseconds = 400000,
                                                             .EndTimeMicroseconds = 1000000,
                                                             .Tags = {{"title", "Close"}}}}));
  // The Latin-1 byte as it is in the file.
  EXPECT_EQ(
      chapters->Tags,
      (ProbedTags{{"title", "Chaptered"}, {"encoder", "Lavf"}, {"COMMENT", "caf\xe9 latin-1"}}));
  ASSERT_EQ(chapters->Streams.size(), 2u);
  // Tag keys keep the case they have in the file: this stream has "ENCODER" while the container
  // has "encoder".
  EXPECT_EQ(chapters->Streams[1].Tags, (ProbedTags{{"language", "fre"},
                                                   {"title", "Voice"},
                                                   {"ENCODER", "Lavc flac"},
                                                   {"DURATION", "00:00:01.000000000"}}));

  auto ts = ProbeInput(FixturePath("two_programs.ts"), ProbeOptions{.LocalOnly = true});
  ASSERT_TRUE(ts.ok()) << ts.error().Text();
  // A program lists its streams by index, while its PMT and PCR are given as packet identifiers.
  // The two meet in the stream ids checked below: PCR 256 is 0x100, the id of stream 0, and 258 is
  // 0x102, the id of stream 2.
  EXPECT_EQ(ts->Programs,
            (std::vector<ProbedProgram>{
                {.ProgramId = 1,
                 .ProgramNum = 1,
                 .PmtPid = 4096,
                 .PcrPid = 256,
                 .StreamIndexes = {0, 1},
                 .Tags = {{"service_name", "First"}, {"service_provider", "FFmpeg"}}},
                {.ProgramId = 2,
                 .ProgramNum = 2,
                 .PmtPid = 4097,
                 .PcrPid = 258,
                 .StreamIndexes = {2},
                 .Tags = {{"service_name", "Second"}, {"service_provider", "FFmpeg"}}}}));
  ASSERT_EQ(ts->Streams.size(), 3u);
  EXPECT_EQ(ts->Streams[0].Id, 0x100);
  EXPECT_EQ(ts->Streams[2].Id, 0x102);
  EXPECT_EQ(ts->ProbeScore, 50);
}

// Reads real files for fields the in-memory tests set by hand, so the values have passed through
// FFmpeg's demuxers and probing. The set flags are compared by name and the remaining later fields
// as one value.
TEST(ProbeInputTest, PictureFieldsAndDispositionsOfTheFixtures) {
  auto flags = [](const ProbedStream& s) {
    std::vector<std::string> set;
    for (const ProbedDisposition& d : s.Dispositions) {
      if (d.Set) set.push_back(d.Name);
    }
    return set;
  };
  const struct {
    const char* file;
    // The index of the stream under test, as the interesting one need not be the first: the cover
    // picture comes after the sound.
    size_t stream;
    std::vector<std::string> dispositions;
    // Microseconds are rounded to the nearest: the cover's start of 2255 ticks at 1/90000 is
    // 25055.6 and is expected as 25056. For the anamorphic file, pixels of 4:3 in a picture of 4:3
    // give a display ratio of 16:9.
    ProbedStream want;  // the later fields that matter here
    // Whether the colour space depends on the FFmpeg release: the PNG
    // decoder of 7.x names it ("gbr") while probing, 5.1's does not.
    bool colour_space_varies = false;
  } cases[] = {
      // Cover art is a video stream marked attached_pic.
      {"cover_art.mp3",
       1,
       {"attached_pic"},
       {.SampleAspectRatio = R{1, 1},
        .DisplayAspectRatio = R{4, 3},
        .ColorRange = "pc",
        .HasBFrames = 0,
        .RFrameRate = R{90000, 1},
        .StartPts = 2255,
        .StartTimeMicroseconds = 25056,
        .DurationTs = 94041,
        .DurationMicroseconds = 1044900},
       true},
      {"interlaced_anamorphic.mkv",
       0,
       {},
       {.SampleAspectRatio = R{4, 3},
        .DisplayAspectRatio = R{16, 9},
        .ColorRange = "tv",
        .ColorSpace = "bt2020nc",
        .ColorTransfer = "smpte2084",
        .ColorPrimaries = "bt2020",
        .ChromaLocation = "left",
        .FieldOrder = "tt",
        .HasBFrames = 1,
        .Level = 8,
        .RFrameRate = R{25, 1},
        .AvgFrameRate = R{25, 1},
        .StartPts = 0,
        .StartTimeMicroseconds = 0,
        .ExtradataSize = 34,
        .SideData = {{"CPB properties", {{"buffer_size", int64_t{49152}}}}}}},
      {"chapters.mkv",
       1,
       {"default", "comment"},
       {.SampleFormat = "s16",
        .BitsPerRawSample = 16,
        .StartPts = 0,
        .StartTimeMicroseconds = 0,
        .ExtradataSize = 34}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto got = ProbeInput(FixturePath(c.file), ProbeOptions{.LocalOnly = true});
    ASSERT_TRUE(got.ok()) << got.error().Text();
    // Fatal, as the stream is indexed right after.
    ASSERT_LT(c.stream, got->Streams.size());
    EXPECT_EQ(flags(got->Streams[c.stream]), c.dispositions);
    ProbedStream later = LaterFields(got->Streams[c.stream]);
    // Cleared in the answer and left unset in the wanted value, so either FFmpeg release passes.
    // The other fields of that stream are still compared.
    if (c.colour_space_varies) later.ColorSpace.reset();
    EXPECT_EQ(later, c.want);
  }
}

// What the frame facts count, on fixtures that show each rule: the sample
// an MP4 edit list leaves out (AAC priming, pts -1024) is a packet but no
// timestamp, so the span is the second the edit list keeps; a fragmented
// MP4 whose header indexes no sample is counted from its fragments, one GOP
// of 5 each; a raw ADTS file spans the 3.04 s of its packets, not the
// 1.38 s FFmpeg estimates from its bit rate. An MP4's facts come from its
// index, which cannot tell whether durations vary; with Keyframes they come
// from the packets, whose last AAC frame is shorter. An open GOP's leading
// pictures, decoded after its keyframe, count in its GOP (9, 12, 12, 12
// and 5: the first has none, the last is cut short); a variable frame rate shows in
// the packets' durations. Without Frames none is there, and the bytes read
// are known either way.
TEST(ProbeInputTest, FrameFactsCountByTheirDocumentedRules) {
  // One stream of one fixture per row, so a file appears several times when more than one of its
  // streams, or more than one way of probing it, matters. Unset optionals are expectations too:
  // they say that the fact must be absent.
  struct Case {
    const char* file;
    size_t stream;
    int64_t packets;
    int64_t keyframes;
    int64_t discarded;
    // Absent for the cover picture, whose single packet has no time; its span is then absent as
    // well.
    std::optional<int64_t> first_pts;
    // In ticks of the stream's own time base. For the ADTS file, 131 packets of 655360 ticks give
    // 85852160; for mid_gop.ts, 34 pictures of 3600 ticks give 122400.
    std::optional<int64_t> span_ts;
    // The shortest group, in packets. open_gop.mp4 has 9 + 12 + 12 + 12 + 5 = 50 packets, so this
    // is 5 and gop_max is 12. Sound has no groups, and its rows leave it unset.
    std::optional<int64_t> gop = std::nullopt;
    std::optional<int64_t> gop_max = std::nullopt;  // gop when none
    // Left unset in the rows whose facts come from the index. Where the packets are the source,
    // true and false are both definite answers.
    std::optional<bool> variable = std::nullopt;
    FrameFactsSource source = FrameFactsSource::kIndex;
    // Asks for the keyframes as well. The rows that set it keep the same source and the same
    // counts as they would have without it; only the number of bytes that may be read grows.
    bool with_keyframes = false;
  };
  const Case cases[] = {
      {.file = "h264_aac.mp4",
       .stream = 1,
       .packets = 45,
       .keyframes = 45,
       .discarded = 1,
       .first_pts = 0,
       .span_ts = 44100},
      {.file = "h264_aac.mp4",
       .stream = 1,
       .packets = 45,
       .keyframes = 45,
       .discarded = 1,
       .first_pts = 0,
       .span_ts = 44100,
       .with_keyframes = true},
      {.file = "h264_aac.mp4",
       .stream = 0,
       .packets = 25,
       .keyframes = 1,
       .discarded = 0,
       .first_pts = 0,
       .span_ts = 12800,
       .gop = 25},
      {.file = "fragmented.mp4",
       .stream = 0,
       .packets = 25,
       .keyframes = 5,
       .discarded = 0,
       .first_pts = 1024,
       .span_ts = 12800,
       .gop = 5},
      {.file = "adts_estimated.aac",
       .stream = 0,
       .packets = 131,
       .keyframes = 131,
       .discarded = 0,
       .first_pts = 0,
       .span_ts = 85852160,
       .variable = false,
       .source = FrameFactsSource::kPackets},
      {.file = "open_gop.mp4",
       .stream = 0,
       .packets = 50,
       .keyframes = 5,
       .discarded = 0,
       .first_pts = 0,
       .span_ts = 25600,
       .gop = 5,
       .gop_max = 12},
      {.file = "vfr.mp4",
       .stream = 0,
       .packets = 25,
       .keyframes = 1,
       .discarded = 0,
       .first_pts = 0,
       .span_ts = 18944,
       .gop = 25,
       .with_keyframes = true},
      // A cover picture: its one packet, without a time, and the index
      // still used for the sound.
      {.file = "cover_art.m4a",
       .stream = 1,
       .packets = 1,
       .keyframes = 1,
       .discarded = 0,
       .gop = 1},
      {.file = "cover_art.m4a",
       .stream = 1,
       .packets = 1,
       .keyframes = 1,
       .discarded = 0,
       .gop = 1,
       .with_keyframes = true},
      {.file = "cover_art.m4a",
       .stream = 0,
       .packets = 45,
       .keyframes = 45,
       .discarded = 1,
       .first_pts = 0,
       .span_ts = 44100},
      // Durations only the pass tells: the last frame is shorter.
      {.file = "audio_51_side.flac",
       .stream = 0,
       .packets = 14,
       .keyframes = 14,
       .discarded = 0,
       .first_pts = 0,
       .span_ts = 16000,
       .variable = true,
       .source = FrameFactsSource::kPackets},
      // Its first packet is shown after the next ones.
      {.file = "mid_gop.ts",
       .stream = 0,
       .packets = 34,
       .keyframes = 3,
       .discarded = 0,
       .first_pts = 187200,
       .span_ts = 122400,
       .gop = 4,
       .gop_max = 12,
       .variable = false,
       .source = FrameFactsSource::kPackets},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " stream " + std::to_string(c.stream));
    const std::string path = FixturePath(c.file);
    auto plain = ProbeInput(path, ProbeOptions{.LocalOnly = true});
    ASSERT_TRUE(plain.ok()) << plain.error().Text();
    EXPECT_TRUE(plain->BytesRead.has_value());
    // Frame facts have to be asked for: without the option not one stream may carry them.
    for (const ProbedStream& s : plain->Streams) EXPECT_FALSE(s.Frames.has_value());

    auto probe = ProbeInput(
        path, ProbeOptions{.LocalOnly = true, .Frames = true, .Keyframes = c.with_keyframes});
    ASSERT_TRUE(probe.ok()) << probe.error().Text();
    // Taken from the file system, so that the limits below follow the fixture's real size.
    const auto size = static_cast<int64_t>(std::filesystem::file_size(path));
    // A pass reads the file once; the index, no more of it, and the
    // keyframes read on their own at most once more.
    int64_t again = 0;
    for (const ProbedStream& s : probe->Streams) {
      // Counts the bytes of whole video streams as the room for reading keyframes again. That is
      // generous, as keyframes are a part of those bytes at most. Streams of other types add
      // nothing.
      if (c.with_keyframes && s.Type == "video" && s.Frames) again += s.Frames->Bytes;
    }
    if (c.source == FrameFactsSource::kPackets) {
      // Exactly the size: reading less would mean packets were missed, and reading more would mean
      // the file was gone through again.
      EXPECT_EQ(probe->BytesRead, size);
    } else {
      // Only an upper limit here, since a file with an index need not be read to its end.
      EXPECT_LE(probe->BytesRead, size + again);
    }
    ASSERT_LT(c.stream, probe->Streams.size());
    // The reference points into `probe`, which lives until the end of this round of the loop.
    const std::optional<FrameFacts>& f = probe->Streams[c.stream].Frames;
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->Source, c.source);
    // The counts below mean the whole stream only if the facts are complete, so this is asked of
    // each row.
    EXPECT_TRUE(f->Complete);
    EXPECT_EQ(f->Packets, c.packets);
    EXPECT_EQ(f->Keyframes, c.keyframes);
    EXPECT_EQ(f->DiscardedPackets, c.discarded);
    EXPECT_EQ(f->EmptyPackets, 0);
    EXPECT_EQ(f->FirstPts, c.first_pts);
    EXPECT_EQ(f->SpanTs, c.span_ts);
    EXPECT_EQ(f->GopMin, c.gop);
    // Rows with groups of one length give it once; the longest is then expected to equal the
    // shortest. With neither set, both must be absent.
    EXPECT_EQ(f->GopMax, c.gop_max ? c.gop_max : c.gop);
    // Compares optionals, so an absent answer matches only an absent expectation, and false does
    // not pass for "not known".
    EXPECT_EQ(f->VariableDurations, c.variable);
  }
}

}  // namespace
}  // namespace reelsift::stream
